// IdleConnections: the connections that wait for their clients, watched
// by one thread with epoll instead of a thread each.
//
// Park hands a connection over; once its socket is readable (bytes, end of
// stream or an error) the watching thread takes it out and passes it to the
// wake-up function given at construction, which runs on that thread and
// must not block for long. A connection is woken at most once per Park.
//
// Threads. Park may be called from any thread; the wake-up function runs
// on the watching thread only. Connections still parked when the object is
// destroyed are freed, their descriptors closed.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/server/connection.h"

namespace corvane {

class IdleConnections {
 public:
  using WakeUp = std::function<void(std::unique_ptr<Connection>)>;

  explicit IdleConnections(WakeUp wake_up) : wake_up_(std::move(wake_up)) {}
  ~IdleConnections();

  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  Status Start();

  // Takes `*connection` and watches it until its socket is readable. On
  // failure (the socket cannot be watched) `*connection` is left as it was.
  Status Park(std::unique_ptr<Connection>* connection);

 private:
  void Run();

  const WakeUp wake_up_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  Mutex mu_;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> parked_ GUARDED_BY(mu_);
};

}  // namespace corvane
