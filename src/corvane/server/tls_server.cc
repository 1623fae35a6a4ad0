#include "corvane/server/tls_server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

constexpr size_t kPumpBuffer = 16 * 1024;

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;
using LocalSocket = asio::local::stream_protocol::socket;

// Moves bytes both ways between the TLS stream and the bridge's end until
// either side ends; runs on the io_context's one thread. The parked
// connection's read timeouts never reach the client: they are the other
// end's.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(TlsSocket& tls, LocalSocket& local) : tls_(tls), local_(local) {}

  void Start() {
    FromClient();
    ToClient();
  }

 private:
  // Client → server: what the TLS stream decrypts goes to the bridge.
  void FromClient() {
    tls_.async_read_some(asio::buffer(in_),
                         [self = shared_from_this()](asio::error_code ec, size_t n) {
                           if (ec) return self->Stop();
                           asio::async_write(self->local_, asio::buffer(self->in_, n),
                                             [self](asio::error_code ec, size_t) {
                                               if (ec) return self->Stop();
                                               self->FromClient();
                                             });
                         });
  }
  // Server → client: replies from the bridge go out encrypted.
  void ToClient() {
    local_.async_read_some(asio::buffer(out_),
                           [self = shared_from_this()](asio::error_code ec, size_t n) {
                             if (ec) return self->Stop();
                             asio::async_write(self->tls_, asio::buffer(self->out_, n),
                                               [self](asio::error_code ec, size_t) {
                                                 if (ec) return self->Stop();
                                                 self->ToClient();
                                               });
                           });
  }
  // Either side ended: end both, so that the connection loop sees the end
  // of its stream and the client sees the connection close.
  void Stop() {
    asio::error_code ignored;
    local_.shutdown(asio::socket_base::shutdown_both, ignored);
    tls_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    local_.close(ignored);
    tls_.lowest_layer().close(ignored);
  }

  TlsSocket& tls_;
  LocalSocket& local_;
  std::array<char, kPumpBuffer> in_;
  std::array<char, kPumpBuffer> out_;
};

std::string Describe(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // "wrong version number" and the like, without OpenSSL's codes.
    std::string message = ec.message();
    if (size_t paren = message.find(" ("); paren != std::string::npos) message.resize(paren);
    return message;
  }
  return ec.message();
}

}  // namespace

Result<std::unique_ptr<TlsServer>> TlsServer::Make(const TlsServerSettings& settings) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  asio::error_code ec;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                      ec);
  auto fail = [](std::string_view what, const std::string& file, const asio::error_code& ec) {
    return Status::IOError(fmt::format("tls: cannot load {} {}: {}", what, file, Describe(ec)));
  };
  context.use_certificate_chain_file(settings.cert_file, ec);
  if (ec) {
    return fail("certificate", settings.cert_file, ec);
  }
  context.use_private_key_file(settings.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    return fail("key", settings.key_file, ec);
  }
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return Status::InvalidArgument(fmt::format("tls: key {} does not belong to certificate {}",
                                               settings.key_file, settings.cert_file));
  }
  if (!settings.ca_file.empty()) {
    context.load_verify_file(settings.ca_file, ec);
    if (ec) return fail("CA file", settings.ca_file, ec);
    context.set_verify_mode(asio::ssl::verify_peer | (settings.require_client_cert
                                                          ? asio::ssl::verify_fail_if_no_peer_cert
                                                          : asio::ssl::verify_none),
                            ec);
  } else if (settings.require_client_cert) {
    return Status::InvalidArgument("tls: tls_require_client_cert needs tls_ca_file");
  }
  return std::unique_ptr<TlsServer>(new TlsServer(std::move(context)));
}

Status TlsServer::Serve(asio::ip::tcp::socket socket,
                        const std::function<void(int fd)>& hand_over) {
  // The accepted socket belongs to the accept loop's io_context: this
  // connection's own takes its descriptor over.
  asio::error_code ec;
  const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
  const int native = socket.release(ec);
  if (ec) return Status::IOError(fmt::format("tls: {}", ec.message()));
  asio::io_context io;
  TlsSocket tls(asio::ip::tcp::socket(io, protocol, native), context_);

  // The handshake, bounded in time.
  asio::error_code handshake = asio::error::timed_out;
  asio::steady_timer limit(io, kHandshakeLimit);
  bool done = false;
  tls.async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& e) {
    done = true;
    handshake = e;
    limit.cancel();
  });
  limit.async_wait([&](const asio::error_code& e) {
    if (!e && !done) tls.lowest_layer().close(ec);
  });
  io.run();
  if (!done || handshake) {
    return done ? Status::IOError(Describe(handshake)) : Status::TimedOut("handshake timed out");
  }

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return Status::IOError(fmt::format("tls: socketpair: {}", std::strerror(errno)));
  }
  LocalSocket local(io, asio::local::stream_protocol(), ends[1]);
  hand_over(ends[0]);
  io.restart();
  std::make_shared<Pump>(tls, local)->Start();
  io.run();  // until either side closes
  return Status::OK();
}

}  // namespace corvane
