// Appends per second of 300-byte log records, each synced before Append
// returns, beside the raw rate of the disk: write 300 bytes, fdatasync, repeat.
// The raw rate is the ceiling for one appender; several concurrent appenders
// can go above it only by sharing syncs.
//
// The files go to $CORVANE_BENCH_DIR, or the system's temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_writer.h"

namespace corvane {
namespace {

constexpr size_t kRecordSize = 300;

std::string MakeTempDir() {
  const char* base = std::getenv("CORVANE_BENCH_DIR");
  std::string pattern =
      (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "corvane-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

WALEntry RecordOf300Bytes() {
  WALEntry e;
  e.op = wal::kOpInsert;
  e.db_name = "bench";
  e.coll_name = "items";
  e.new_data.assign(kRecordSize - kWALRecordOverhead - e.db_name.size() - e.coll_name.size(), 'x');
  return e;
}

// Shared by the threads of one run.
std::string g_dir;
std::unique_ptr<WALWriter> g_writer;

void BM_WALAppendSynced(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = MakeTempDir();
    Result<std::unique_ptr<WALWriter>> writer = NewWALWriter(g_dir);
    if (!writer.Ok()) std::abort();
    g_writer = std::move(writer).Value();
  }
  const WALEntry entry = RecordOf300Bytes();
  for (auto _ : state) {
    if (!g_writer->Append(entry).Ok()) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRecordSize);
  if (state.thread_index() == 0) {
    g_writer.reset();
    std::filesystem::remove_all(g_dir);
  }
}
BENCHMARK(BM_WALAppendSynced)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

void BM_RawWriteFdatasync(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/raw.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string record(kRecordSize, 'x');
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRecordSize);
}
BENCHMARK(BM_RawWriteFdatasync)->UseRealTime();

}  // namespace
}  // namespace corvane
