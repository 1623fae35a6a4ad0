/*
 * Parses the listen address, installs the only /metrics handler on a one-worker httplib server,
 * binds, and then runs the accept loop on thread_. Stop, which the destructor also calls, stops
 * the server and joins that thread.
 */
#include "metrics_endpoint.h"

#include <httplib.h>

#include <charconv>

#include "corvane/server/prometheus_text.h"

namespace corvane {

MetricsEndpoint::MetricsEndpoint() : http_(std::make_unique<httplib::Server>()) {}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

Status MetricsEndpoint::Start(const std::string& addr, std::function<std::string()> render) {
  // rfind takes the last colon, so "[::1]:9100" splits at the port. The port must be non-empty,
  // all parsed and at most 65535, or it stays -1; a negative number also ends below zero.
  const size_t colon = addr.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* first = addr.data() + colon + 1;
    const char* last = addr.data() + addr.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || first == last || port > 65535) port = -1;
  }
  if (port < 0) {
    return Status::InvalidArgument("metrics_addr: want host:port, got \"" + addr + "\"");
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // [::1]
  }

  // One worker: scrapes are rare, and each takes the server's locks only
  // briefly.
  http_->new_task_queue = [] { return new httplib::ThreadPool(1); };
  http_->Get("/metrics",
             [render = std::move(render)](const httplib::Request&, httplib::Response& res) {
               res.set_content(render(), std::string(kPrometheusContentType));
             });
  // Port 0 asks httplib for any free port and records the one it got; a failed bind leaves port_
  // at -1, which the next line turns into an IOError.
  port_ = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) return Status::IOError("metrics_addr: cannot listen on " + addr);
  // The thread starts only after a successful bind, so Stop's joinable check tells whether Start
  // succeeded.
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return Status::OK();
}

void MetricsEndpoint::Stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

}  // namespace corvane
