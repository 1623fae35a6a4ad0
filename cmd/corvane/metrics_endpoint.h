// MetricsEndpoint: an HTTP listener that answers GET /metrics with the
// server's metrics in the Prometheus text format, on a thread of its own.
//
// Every other path is 404. Scrapes are answered one at a time: the text is
// rendered per request by the function given to Start, which must be
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "corvane/base/status.h"

namespace httplib {
class Server;
}

namespace corvane {

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  ~MetricsEndpoint();  // Stop
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds `addr` ("host:port"; port 0 picks a free one) and serves on a new
  // thread. Fails when the address does not parse or cannot be bound.
  Status Start(const std::string& addr, std::function<std::string()> render);
  // The bound port, after a successful Start.
  int Port() const { return port_; }
  // Stops listening and joins the thread; idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace corvane
