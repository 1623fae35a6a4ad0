#include "corvane/server/monitor.h"

#include <ctime>

namespace corvane {

namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Monitor::Monitor() : start_time_(NowSeconds()) {}

void Monitor::RecordOp(std::string_view kind) {
  if (kind == "insert") {
    op_count_insert_.fetch_add(1);
  } else if (kind == "query") {
    op_count_query_.fetch_add(1);
  } else if (kind == "update") {
    op_count_update_.fetch_add(1);
  } else if (kind == "delete") {
    op_count_delete_.fetch_add(1);
  }
  op_count_.fetch_add(1);
}

Metrics Monitor::GetMetrics() const {
  Metrics m;
  m.OpCount = op_count_.load();
  m.OpCountInsert = op_count_insert_.load();
  m.OpCountQuery = op_count_query_.load();
  m.OpCountUpdate = op_count_update_.load();
  m.OpCountDelete = op_count_delete_.load();
  m.ConnectionCount = connection_count_.load();
  m.StartTime = start_time_;
  return m;
}

double Monitor::GetQPS() const {
  int64_t elapsed = NowSeconds() - start_time_;
  if (elapsed <= 0) return 0;
  return static_cast<double>(op_count_.load()) / static_cast<double>(elapsed);
}

}  // namespace corvane
