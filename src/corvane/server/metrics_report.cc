// The server's metrics in the Prometheus text format: the monitor's request
// and connection counters, the storage engine's log and checkpoint
// counters, and figures gathered at scrape time (documents, collections,
// checkpoint size, resident memory, uptime).

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "corvane/server/prometheus_text.h"
#include "corvane/server/server.h"

namespace corvane {

namespace {

// The process's resident set, from /proc/self/statm; 0 when unreadable.
uint64_t ResidentBytes() {
  // The first two numbers in statm are the total and resident sizes, both in pages.
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0;
  uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  // Pages times the page size: 5000 resident pages of 4096 bytes give 20,480,000 bytes.
  return resident_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The bytes of the files the checkpoints keep: everything under the data
// directory but the log.
uint64_t CheckpointBytes(const std::string& data_dir) {
  namespace fs = std::filesystem;
  // Any iteration error stops the walk, and the total so far is returned.
  std::error_code ec;
  uint64_t total = 0;
  for (fs::recursive_directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only the top-level entry named "wal" is passed over; disabling recursion keeps its contents
    // out of the sum, while a "wal" deeper down is counted.
    if (it.depth() == 0 && it->path().filename() == "wal") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code size_ec;
    // Directories and entries whose type or size cannot be read add nothing.
    if (it->is_regular_file(size_ec)) {
      const uintmax_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

}  // namespace

// Each family header is written before its samples, in a fixed order; the families that depend on
// the storage engine appear only when one exists.
std::string Server::MetricsText() {
  PrometheusText out;

  out.Family("corvane_requests_total", "counter", "Requests handled, by operation and outcome.");
  // Two samples per operation, one labelled ok and one error, so both counts of every operation
  // recorded are reported.
  for (const RequestCount& count : monitor_.RequestCounts()) {
    out.Sample("corvane_requests_total", fmt::format("op=\"{}\",outcome=\"ok\"", count.op),
               static_cast<double>(count.ok));
    out.Sample("corvane_requests_total", fmt::format("op=\"{}\",outcome=\"error\"", count.op),
               static_cast<double>(count.error));
  }
  out.Family("corvane_errors_total", "counter",
             "Failures outside a request's reply: unreadable frames, unwritable replies, "
             "failed log syncs.");
  out.Sample("corvane_errors_total", "kind=\"read\"",
             static_cast<double>(monitor_.Errors(ServerError::kRead)));
  out.Sample("corvane_errors_total", "kind=\"write\"",
             static_cast<double>(monitor_.Errors(ServerError::kWrite)));
  out.Sample("corvane_errors_total", "kind=\"log_sync\"",
             static_cast<double>(monitor_.Errors(ServerError::kLogSync)));

  // One snapshot serves both the connection count and the start time used for uptime.
  const Metrics metrics = monitor_.GetMetrics();
  out.Family("corvane_open_connections", "gauge", "Client connections open now.");
  out.Sample("corvane_open_connections", "", metrics.connection_count);
  out.Family("corvane_received_bytes_total", "counter", "Request frame bytes read.");
  out.Sample("corvane_received_bytes_total", "", static_cast<double>(monitor_.BytesIn()));
  out.Family("corvane_sent_bytes_total", "counter", "Reply frame bytes written.");
  out.Sample("corvane_sent_bytes_total", "", static_cast<double>(monitor_.BytesOut()));

  // Without an engine these families are left out of the text, not reported as zero.
  if (StorageEngine* engine = Storage(); engine != nullptr) {
    const WALStats wal = engine->WALStatistics();
    out.Family("corvane_log_appends_total", "counter", "Records written to the write-ahead log.");
    out.Sample("corvane_log_appends_total", "", static_cast<double>(wal.records));
    out.Family("corvane_log_syncs_total", "counter", "Write-and-sync steps of the log.");
    out.Sample("corvane_log_syncs_total", "", static_cast<double>(wal.syncs));
    out.Histogram("corvane_log_sync_duration_seconds", "Time of one write-and-sync step.",
                  wal.sync_seconds);
    out.Histogram("corvane_log_batch_records", "Records per group-commit batch.",
                  wal.batch_records);
    const StorageEngine::CheckpointStats checkpoints = engine->CheckpointStatistics();
    out.Family("corvane_checkpoints_total", "counter", "Checkpoints taken.");
    out.Sample("corvane_checkpoints_total", "", static_cast<double>(checkpoints.count));
    out.Family("corvane_checkpoint_duration_seconds_total", "counter",
               "Time spent taking checkpoints.");
    out.Sample("corvane_checkpoint_duration_seconds_total", "", checkpoints.total_seconds);
    out.Family("corvane_last_checkpoint_duration_seconds", "gauge",
               "Time the last checkpoint took.");
    out.Sample("corvane_last_checkpoint_duration_seconds", "", checkpoints.last_seconds);
    out.Family("corvane_snapshots_total", "counter", "Snapshots made current.");
    out.Sample("corvane_snapshots_total", "", static_cast<double>(checkpoints.snapshots));
    out.Family("corvane_snapshot_failures_total", "counter",
               "Snapshots that failed, leaving the previous one current.");
    out.Sample("corvane_snapshot_failures_total", "",
               static_cast<double>(checkpoints.snapshot_failures));
    out.Family("corvane_last_snapshot_pause_seconds", "gauge",
               "How long the last snapshot's capture held writes off.");
    out.Sample("corvane_last_snapshot_pause_seconds", "", checkpoints.last_capture_seconds);
  }
  // The checkpoint size is measured by walking the directory at every scrape, engine or not.
  out.Family("corvane_checkpoint_size_bytes", "gauge",
             "Bytes of the data directory outside the log.");
  out.Sample("corvane_checkpoint_size_bytes", "", static_cast<double>(CheckpointBytes(data_dir_)));

  // Pointers are copied under the read lock and counted after it is released; the system database
  // is left out, so stored users add nothing to the databases, collections or documents figures.
  std::vector<std::shared_ptr<Database>> databases;
  {
    ReaderLock lock(&mu_);
    databases.reserve(databases_.size());
    for (const auto& [name, db] : databases_) {
      if (name != kSystemDatabase) databases.push_back(db);
    }
  }
  int64_t collections = 0;
  int64_t documents = 0;
  for (const std::shared_ptr<Database>& db : databases) {
    for (const std::string& name : db->ListCollections()) {
      Result<std::shared_ptr<Collection>> coll = db->GetCollection(name);
      if (!coll.Ok()) continue;  // dropped meanwhile
      ++collections;
      documents += (*coll)->DocumentCount();
    }
  }
  out.Family("corvane_databases", "gauge", "Databases.");
  out.Sample("corvane_databases", "", static_cast<double>(databases.size()));
  out.Family("corvane_collections", "gauge", "Collections in all databases.");
  out.Sample("corvane_collections", "", static_cast<double>(collections));
  out.Family("corvane_documents", "gauge", "Documents in all collections.");
  out.Sample("corvane_documents", "", static_cast<double>(documents));

  out.Family("process_resident_memory_bytes", "gauge", "Resident memory of the server process.");
  out.Sample("process_resident_memory_bytes", "", static_cast<double>(ResidentBytes()));
  out.Family("corvane_uptime_seconds", "gauge", "Seconds since the server started.");
  // Whole seconds: start_time subtracted from the current time.
  out.Sample("corvane_uptime_seconds", "",
             static_cast<double>(std::time(nullptr) - metrics.start_time));
  return out.Text();
}

}  // namespace corvane
