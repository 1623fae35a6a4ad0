// Monitor: the server's operation and connection counters.
//
// Every counter changes by atomic addition and is read by atomic load, so a
// Monitor needs no lock; GetMetrics reads the counters one by one and may mix
// values from slightly different moments. The request counters live in one
// cache line per operation, so that connections busy with different
// operations do not contend for one line.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane {

// A copy of the counters, in the order (and with the JSON keys) of the
// statistics reply.
struct Metrics {
  int64_t op_count = 0;          // "op_count"
  int64_t op_count_insert = 0;   // "op_count_insert"
  int64_t op_count_query = 0;    // "op_count_query"
  int64_t op_count_update = 0;   // "op_count_update"
  int64_t op_count_delete = 0;   // "op_count_delete"
  int32_t connection_count = 0;  // "connection_count"
  int64_t start_time = 0;        // "start_time": seconds since the Unix epoch
};

// Requests of one operation, by outcome.
struct RequestCount {
  std::string_view op;  // "insert", "query", …; "unknown" for other codes
  uint64_t ok = 0;
  uint64_t error = 0;
};

// Failures outside any request's reply.
enum class ServerError {
  kRead,     // a malformed frame or a read failure ended a connection
  kWrite,    // a reply could not be written
  kLogSync,  // a wait for the log failed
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

  // Counts one request with operation code `op_code` and its outcome.
  void RecordRequest(int32_t op_code, bool ok);
  void AddBytesIn(uint64_t n) { bytes_in_.fetch_add(n, std::memory_order_relaxed); }
  void AddBytesOut(uint64_t n) { bytes_out_.fetch_add(n, std::memory_order_relaxed); }
  void RecordError(ServerError kind) {
    errors_[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }

  // Every operation, known ones first, with its counts.
  std::vector<RequestCount> RequestCounts() const;
  uint64_t BytesIn() const { return bytes_in_.load(std::memory_order_relaxed); }
  uint64_t BytesOut() const { return bytes_out_.load(std::memory_order_relaxed); }
  uint64_t Errors(ServerError kind) const {
    return errors_[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }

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

  struct alignas(64) OpCounters {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> error{0};
  };
  static constexpr size_t kOpKinds = 15;  // the request operation codes and "unknown"
  std::array<OpCounters, kOpKinds> requests_;
  alignas(64) std::atomic<uint64_t> bytes_in_{0};
  alignas(64) std::atomic<uint64_t> bytes_out_{0};
  std::array<std::atomic<uint64_t>, 3> errors_{};
};

}  // namespace corvane
