/*
 * Counts server operations and requests in atomics without a lock. RecordOp feeds the totals that
 * GetMetrics and GetQPS read. RecordRequest maps an operation code to a slot of per-outcome
 * counters, which RequestCounts lists under their names. The start time is fixed at construction
 * and is the base for QPS.
 */
#include "corvane/server/monitor.h"

#include <ctime>

#include "corvane/protocol/op_code.h"

namespace corvane {

namespace {

// Whole seconds since the Unix epoch, the unit both start_time_ and GetQPS use.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

struct OpName {
  int32_t code;
  std::string_view name;
};

// The request operations; their position is their counters' slot, and
// every other code counts in the last slot.
constexpr OpName kOpNames[] = {
    {protocol::kOpInsert, "insert"},       {protocol::kOpQuery, "query"},
    {protocol::kOpUpdate, "update"},       {protocol::kOpDelete, "delete"},
    {protocol::kOpCommand, "command"},     {protocol::kOpCreateIndex, "createIndex"},
    {protocol::kOpDropIndex, "dropIndex"}, {protocol::kOpAggregate, "aggregate"},
    {protocol::kOpBeginTx, "beginTx"},     {protocol::kOpCommitTx, "commitTx"},
    {protocol::kOpAbortTx, "abortTx"},     {protocol::kOpAuth, "auth"},
    {protocol::kOpStats, "stats"},         {protocol::kOpScan, "scan"},
};
constexpr size_t kKnownOps = std::size(kOpNames);
constexpr std::string_view kUnknownOp = "unknown";

// Linear search over the 14 known codes; any other code, negative ones included, gets kKnownOps,
// the extra slot reported as "unknown".
size_t OpSlot(int32_t op_code) {
  for (size_t i = 0; i < kKnownOps; ++i) {
    if (kOpNames[i].code == op_code) return i;
  }
  return kKnownOps;
}

}  // namespace

Monitor::Monitor() : start_time_(NowSeconds()) {}

void Monitor::RecordOp(std::string_view kind) {
  // Only these four kinds have a counter of their own, and the match is exact, so "Insert" counts
  // only in op_count_.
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

void Monitor::RecordRequest(int32_t op_code, bool ok) {
  // Ties the header's literal kOpKinds to the table: OpSlot can return kKnownOps, so requests_
  // needs exactly one slot more than kOpNames has entries.
  static_assert(kOpKinds == kKnownOps + 1);
  OpCounters& counters = requests_[OpSlot(op_code)];
  (ok ? counters.ok : counters.error).fetch_add(1, std::memory_order_relaxed);
}

std::vector<RequestCount> Monitor::RequestCounts() const {
  std::vector<RequestCount> counts;
  counts.reserve(kOpKinds);
  for (size_t i = 0; i < kOpKinds; ++i) {
    RequestCount count;
    // Slot order follows kOpNames, so the last entry, index 14, is the "unknown" one.
    count.op = i < kKnownOps ? kOpNames[i].name : kUnknownOp;
    count.ok = requests_[i].ok.load(std::memory_order_relaxed);
    count.error = requests_[i].error.load(std::memory_order_relaxed);
    counts.push_back(count);
  }
  return counts;
}

Metrics Monitor::GetMetrics() const {
  Metrics m;
  m.op_count = op_count_.load();
  m.op_count_insert = op_count_insert_.load();
  m.op_count_query = op_count_query_.load();
  m.op_count_update = op_count_update_.load();
  m.op_count_delete = op_count_delete_.load();
  m.connection_count = connection_count_.load();
  m.start_time = start_time_;
  return m;
}

double Monitor::GetQPS() const {
  // Example: 300 operations 120 seconds after start give 2.5; a clock set back before start_time_
  // makes elapsed negative, which also returns 0.
  int64_t elapsed = NowSeconds() - start_time_;
  if (elapsed <= 0) return 0;
  return static_cast<double>(op_count_.load()) / static_cast<double>(elapsed);
}

}  // namespace corvane
