/*
 * Runs one epoll thread that watches parked connections and hands each back through wake_up_ once
 * its socket is readable. Start creates the epoll set and an eventfd, registered with a null
 * pointer as the stop signal, then starts Run. Park records the connection in parked_ under its
 * raw pointer and registers its socket one-shot, all under mu_. Run maps each event back through
 * parked_, removes the socket from the set and passes ownership on. The destructor signals the
 * eventfd, joins the thread, then closes what is still parked.
 */
#include "corvane/server/idle_connections.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/base/logger.h"

namespace corvane {

namespace {

constexpr int kMaxEvents = 256;

Status ErrnoStatus(std::string_view op, int err) {
  return Status::IOError(fmt::format("{}: {}", op, std::strerror(err)));
}

}  // namespace

IdleConnections::~IdleConnections() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Adding 1 makes the eventfd readable, so Run gets the event whose pointer is null and
    // returns; the join below then cannot wait forever.
    ssize_t ignored = ::write(stop_fd_, &one, sizeof(one));
    (void)ignored;
    thread_.join();
  }
  for (auto& [raw, connection] : parked_) ::close(connection->fd);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Status IdleConnections::Start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return ErrnoStatus("epoll_create1", errno);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return ErrnoStatus("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the stop descriptor; sockets carry their connection
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
    return ErrnoStatus("epoll_ctl", errno);
  }
  thread_ = std::thread([this] { Run(); });
  return Status::OK();
}

Status IdleConnections::Park(std::unique_ptr<Connection>* connection) {
  Connection* raw = connection->get();
  // mu_ is held across the epoll_ctl, so Run, which also takes mu_ before its lookup, cannot look
  // up raw before the parked_ entry exists.
  MutexLock lock(&mu_);
  // Listed before it is watched: it may be woken at once.
  parked_.emplace(raw, std::move(*connection));
  epoll_event ev{};
  // EPOLLONESHOT disables the socket after its first event, which is why one Park produces at most
  // one wake-up.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = raw;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, raw->fd, &ev) != 0) {
    const int err = errno;
    auto it = parked_.find(raw);
    *connection = std::move(it->second);
    parked_.erase(it);
    return ErrnoStatus("epoll_ctl", err);
  }
  return Status::OK();
}

void IdleConnections::Run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Log("[Server] epoll_wait: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      // Run returns at the stop event even if more events follow in the same batch; those
      // connections stay in parked_ and the destructor closes them.
      if (events[i].data.ptr == nullptr) return;  // stopping
      auto* raw = static_cast<Connection*>(events[i].data.ptr);
      std::unique_ptr<Connection> connection;
      {
        MutexLock lock(&mu_);
        auto it = parked_.find(raw);
        connection = std::move(it->second);
        parked_.erase(it);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, raw->fd, nullptr);
      }
      // Called after mu_ is released, so wake_up_ may call Park again without blocking on the lock
      // this thread holds.
      wake_up_(std::move(connection));
    }
  }
}

}  // namespace corvane
