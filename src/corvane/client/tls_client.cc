/*
 * Wraps a connected socket in an OpenSSL client session and exposes it as a ByteStream. StartTls
 * builds a context from TlsOptions (CA store, optional client certificate, host check) and runs
 * the handshake. It then hands the context and session to a TlsStream, which frees both when
 * destroyed. Each OpenSSL call here that may write to the socket runs under a SigPipeGuard, so a
 * closed peer shows up as an error rather than a SIGPIPE.
 */
#include "corvane/client/tls_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

namespace corvane {

namespace {

// The reason of the last OpenSSL error, and the queue emptied.
std::string LastError(std::string_view fallback) {
  // Takes the newest queued error, then empties the queue so stale entries cannot surface in a
  // later call.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : std::string(fallback);
}

Status TlsError(std::string_view what) { return Status::IOError(fmt::format("tls: {}", what)); }

// OpenSSL writes to the socket with write(2): a peer that has closed would
// raise SIGPIPE and end the process. While one lives, this thread holds
// SIGPIPE blocked, and a SIGPIPE it raised is taken away again, so the
// write fails with EPIPE instead.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending before the guard is not this guard's to consume, and the
    // destructor leaves it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigPipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      // The pending SIGPIPE is taken with a zero timeout while still blocked; restoring the mask
      // first would deliver it.
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        (void)sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // buf is sized for in6_addr, which is large enough for either family; only the return value
  // matters.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

class TlsStream : public protocol::ByteStream {
 public:
  TlsStream(SSL_CTX* ctx, SSL* ssl) : ctx_(ctx), ssl_(ssl) {}
  // The session is freed before the context it came from; the socket BIO made by SSL_set_fd does
  // not close fd.
  ~TlsStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  Result<size_t> ReadSome(char* buf, size_t n) override {
    SigPipeGuard guard;  // a read may write (a key update's answer)
    size_t read = 0;
    if (SSL_read_ex(ssl_, buf, n, &read) == 1) return read;
    const int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};  // close_notify
    // A peer that closes without close_notify ends the stream all the same.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
    return TlsError(LastError("read failed"));
  }

  Status WriteAll(std::string_view head, std::string_view body) override {
    SigPipeGuard guard;
    for (std::string_view part : {head, body}) {
      while (!part.empty()) {
        size_t written = 0;
        if (SSL_write_ex(ssl_, part.data(), part.size(), &written) != 1) {
          return TlsError(LastError("write failed"));
        }
        // Each pass advances by the bytes OpenSSL reports written, until both head and body are
        // sent.
        part.remove_prefix(written);
      }
    }
    return Status::OK();
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

Result<std::unique_ptr<protocol::ByteStream>> StartTls(int fd, const std::string& host,
                                                       const TlsOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return TlsError(LastError("no context"));
  // Frees only the context, so it is used only until the session exists; after that the TlsStream
  // owns both.
  auto fail = [&](Status status) -> Result<std::unique_ptr<protocol::ByteStream>> {
    SSL_CTX_free(ctx);
    return status;
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!options.insecure) {
    // With no callback, a certificate that fails verification aborts the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = options.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
    if (loaded != 1) {
      return fail(TlsError(
          fmt::format("cannot load CA file {}: {}", options.ca_file, LastError("unreadable"))));
    }
  }
  // If only one of cert_file and key_file is given, the other path is empty, so loading it fails
  // and StartTls returns that error.
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
      return fail(TlsError(fmt::format("cannot load certificate {}: {}", options.cert_file,
                                       LastError("unreadable"))));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return fail(TlsError(
          fmt::format("cannot load key {}: {}", options.key_file, LastError("unreadable"))));
    }
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail(TlsError(LastError("no session")));
  auto stream = std::make_unique<TlsStream>(ctx, ssl);  // frees both from here on
  const std::string name = host.empty() ? "localhost" : host;
  // An IP literal is matched against the certificate's IP entries and not sent as SNI, which RFC
  // 6066 allows only for host names; a name is both sent as SNI and checked against the
  // certificate.
  if (IsIPAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  SSL_set_fd(ssl, fd);
  SigPipeGuard guard;
  if (SSL_connect(ssl) != 1) {
    // The verify result is checked first, so a certificate failure gets its specific reason rather
    // than the generic handshake message.
    const long verified = SSL_get_verify_result(ssl);
    if (!options.insecure && verified != X509_V_OK) {
      ERR_clear_error();
      return TlsError(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified)));
    }
    return TlsError(fmt::format("handshake failed: {}", LastError("connection closed")));
  }
  return std::unique_ptr<protocol::ByteStream>(std::move(stream));
}

}  // namespace corvane
