#include "corvane/protocol/dial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Status::InvalidArgument(fmt::format("address {}: missing port", addr));
  }
  std::string host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return Status::InvalidArgument(fmt::format("address {}: missing ']'", addr));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Status::InvalidArgument(fmt::format("address {}: too many colons", addr));
  }
  return HostPort{host, addr.substr(colon + 1)};
}

Status ConnectError(int err) {
  return Status::IOError(fmt::format("connect: {}", std::strerror(err)));
}

// Waits for a non-blocking connect on `fd` to finish before `deadline`.
Status AwaitConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Status::TimedOut("connect: timed out");
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ConnectError(errno);
    if (r == 0) continue;  // the loop reports the time-out
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return ConnectError(errno);
    return err == 0 ? Status::OK() : ConnectError(err);
  }
}

// One attempt; returns the connected, blocking socket.
Result<int> ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return ConnectError(errno);
  Status status;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    status = errno == EINPROGRESS ? AwaitConnect(fd, deadline) : ConnectError(errno);
  }
  if (status.Ok()) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) status = ConnectError(errno);
  }
  if (!status.Ok()) {
    ::close(fd);
    return status;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one,
               sizeof one);  // latency only; failure is harmless
  return fd;
}

}  // namespace

Result<int> DialTCP(const std::string& addr, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.Ok()) return hp.GetStatus();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) {
    return Status::IOError(fmt::format("lookup {}: {}", hp->host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  Status last = Status::IOError("connect: no address found");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(*ai, deadline);
    if (fd.Ok()) return fd;
    last = fd.GetStatus();
  }
  return last;
}

}  // namespace corvane
