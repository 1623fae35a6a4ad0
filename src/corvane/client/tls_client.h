// TLS for the client side of a connection: a ByteStream over OpenSSL on a
// connected socket.
//
// The server's certificate is checked against `ca_file` (the system's store
// when empty) and against the host the client dialled (an IP address must
// appear as one in the certificate). `insecure` checks nothing: anyone on
// the path can then read and change the session. A client certificate is
// sent when `cert_file` and `key_file` are given. Only TLS 1.2 and 1.3.
#pragma once

#include <memory>
#include <string>

#include "corvane/base/status.h"
#include "corvane/protocol/frame.h"

namespace corvane {

struct TlsOptions {
  bool enabled = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool insecure = false;
};

class TlsStream;

// Handshakes on the connected socket `fd` (which stays owned by the caller
// and must outlive the stream) as a client of `host`. Errors start with
// "tls: " and say what failed, e.g. "tls: certificate verify failed:
// certificate has expired".
Result<std::unique_ptr<protocol::ByteStream>> StartTls(int fd, const std::string& host,
                                                       const TlsOptions& options);

}  // namespace corvane
