// The pieces of a replay at start: the checksum of a record (folding path
// and zlib alone), decoding a record as views or as copies, and the replay
// feed reading and parsing a log of 100,000 documents of about 200 bytes
// on one or two lanes.
//
// The log goes to $CORVANE_BENCH_DIR, or the system's temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/recovery/replay_feed.h"
#include "corvane/storage/checksum.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_files.h"

namespace corvane {
namespace {

// A document like the load tool's, "_id" first as the server logs it.
std::string DocumentText(int64_t i) {
  const ObjectID id = ObjectID::NewAt(1700000000 + i);
  return "{\"_id\":{\"$oid\":\"" + id.Hex() + "\"},\"name\":\"user" + std::to_string(i) +
         "\",\"age\":" + std::to_string(i % 100) + ",\"city\":\"city" + std::to_string(i % 50) +
         "\",\"score\":" + std::to_string(i * 0.37) + ",\"tags\":[\"t" + std::to_string(i % 7) +
         "\",\"t" + std::to_string(i % 11) + "\"],\"active\":" + (i % 2 ? "true" : "false") +
         ",\"address\":{\"zip\":\"" + std::to_string(10000 + i % 90000) + "\",\"street\":\"" +
         std::to_string(i) + " Long Example Street\"}}";
}

std::string InsertRecord(int64_t i) {
  WALEntry e;
  e.op = wal::kOpInsert;
  e.db_name = "bench";
  e.coll_name = "docs";
  e.doc_id = ObjectID::NewAt(1700000000 + i);
  e.new_data = DocumentText(i);
  std::string record;
  EncodeRecord(e, static_cast<uint64_t>(i + 1), &record);
  return record;
}

void BM_Crc32(benchmark::State& state) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Crc32(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(222)->Arg(1 << 20);

void BM_Crc32Portable(benchmark::State& state) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Crc32Portable(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32Portable)->Arg(222)->Arg(1 << 20);

void BM_DecodeRecordView(benchmark::State& state) {
  const std::string record = InsertRecord(12345);
  size_t size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRecordView(record, &size));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecordView);

void BM_DecodeRecordCopy(benchmark::State& state) {
  const std::string record = InsertRecord(12345);
  size_t size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRecord(record, &size));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecordCopy);

constexpr int64_t kFeedDocuments = 100000;

// Every record of the log through the feed, as replay takes them.
void BM_ReplayFeed(benchmark::State& state) {
  const char* base = std::getenv("CORVANE_BENCH_DIR");
  std::string dir = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                    "corvane-replay-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  {
    std::ofstream out(WALFileName(dir, 0), std::ios::binary);
    for (int64_t i = 0; i < kFeedDocuments; ++i) out << InsertRecord(i);
  }
  for (auto _ : state) {
    ReplayFeed feed(dir, static_cast<int>(state.range(0)));
    int64_t documents = 0;
    while (ReplayFeed::Item* item = feed.Next()) documents += item->data.Ok() ? 1 : 0;
    if (documents != kFeedDocuments) state.SkipWithError("documents missing");
  }
  state.SetItemsProcessed(state.iterations() * kFeedDocuments);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayFeed)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
