// TlsServer: TLS on the server's port.
//
// Every accepted connection gets a thread of its own that first completes
// a TLS handshake (TLS 1.2 or 1.3, at most kHandshakeLimit); one that does
// not, a client speaking plain text among them, is closed without a reply,
// and the caller logs why. After the handshake the decrypted bytes are
// carried through a socket pair: the ordinary connection path (parking,
// connection threads, the reply sender) works on one end as on any socket,
// while the TLS connection's thread moves bytes between the other end and
// the TLS stream (an Asio SSL stream on an io_context of that thread
// alone, so OpenSSL's session is only ever used by one thread) until
// either side closes.
//
// With a CA file and require_client_cert, a client must present a
// certificate that CA signed.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvane/base/status.h"

namespace corvane {

struct TlsServerSettings {
  std::string cert_file;  // PEM, the chain
  std::string key_file;   // PEM
  std::string ca_file;    // PEM; empty: client certificates are not checked
  bool require_client_cert = false;
};

class TlsServer {
 public:
  static constexpr std::chrono::seconds kHandshakeLimit{10};

  // Loads the certificate, key and CA; errors name the file that failed.
  static Result<std::unique_ptr<TlsServer>> Make(const TlsServerSettings& settings);

  // Handshakes on `socket`; then hands the plain end of the bridge to
  // hand_over(fd), which owns it from then on and returns at once, and
  // carries bytes until the client or the owner of fd closes. Returns the
  // handshake's error, hand_over not called. Blocks: call on the TLS
  // connection's own thread.
  Status Serve(asio::ip::tcp::socket socket, const std::function<void(int fd)>& hand_over);

 private:
  explicit TlsServer(asio::ssl::context context) : context_(std::move(context)) {}
  asio::ssl::context context_;
};

}  // namespace corvane
