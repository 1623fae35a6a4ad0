// The server address a client program connects to, from its -host and
// -port options (the shell, corvane-dump, corvane-restore).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

// The address given by -host and -port: the host (default "localhost",
// bracketed when it holds a colon) and the port (0: the default 8080). A
// host holding commas lists the members of a cluster: the result lists them
// comma-separated, each "host:port" as given and a bare host with the port.
std::string ServerAddress(std::string_view host, int64_t port);

// Checks that `address` splits into a host and a port ("host:port",
// "[v6-host]:port"); the error gives the reason, such as
// "address localhost: missing port in address".
Status CheckHostPort(std::string_view address);
// CheckHostPort for each element of a comma-separated list.
Status CheckAddressList(std::string_view addresses);

}  // namespace corvane
