// Monitor: the server's operation and connection counters.
//
// Every counter changes by atomic addition and is read by atomic load, so a
// Monitor needs no lock; GetMetrics reads the counters one by one and may mix
// values from slightly different moments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace corvane {

// A copy of the counters, in the order (and with the JSON keys) of the
// statistics reply.
struct Metrics {
  int64_t OpCount = 0;          // "op_count"
  int64_t OpCountInsert = 0;    // "op_count_insert"
  int64_t OpCountQuery = 0;     // "op_count_query"
  int64_t OpCountUpdate = 0;    // "op_count_update"
  int64_t OpCountDelete = 0;    // "op_count_delete"
  int32_t ConnectionCount = 0;  // "connection_count"
  int64_t StartTime = 0;        // "start_time": seconds since the Unix epoch
};

class Monitor {
 public:
  // StartTime is now, every counter 0.
  Monitor();

  void ConnectionOpened() { connection_count_.fetch_add(1); }
  void ConnectionClosed() { connection_count_.fetch_sub(1); }

  // Counts one operation of `kind` ("insert", "query", "update" or "delete")
  // and then one in OpCount. Another kind counts only in OpCount.
  void RecordOp(std::string_view kind);

  Metrics GetMetrics() const;
  // OpCount per whole second since StartTime; 0 while no second has passed.
  double GetQPS() const;

 private:
  std::atomic<int64_t> op_count_{0};
  std::atomic<int64_t> op_count_insert_{0};
  std::atomic<int64_t> op_count_query_{0};
  std::atomic<int64_t> op_count_update_{0};
  std::atomic<int64_t> op_count_delete_{0};
  std::atomic<int32_t> connection_count_{0};
  const int64_t start_time_;
};

}  // namespace corvane
