// DialTCP: a blocking TCP connection opened within a time limit.
#pragma once

#include <chrono>
#include <string>

#include "corvane/base/status.h"

namespace corvane {

// Connects to "host:port" ("[v6]:port" for IPv6 literals; an empty host
// means this machine), trying each resolved address until one answers or
// the time limit is spent. Returns a blocking socket with TCP_NODELAY set,
// owned by the caller. Errors name the failing step: "lookup <host>: …",
// "connect: <system message>", "connect: timed out".
Result<int> DialTCP(const std::string& addr, std::chrono::milliseconds limit);

}  // namespace corvane
