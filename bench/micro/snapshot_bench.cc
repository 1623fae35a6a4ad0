// Loading a snapshot of 1,000,000 documents shaped like the load tool's
// (about 190 bytes of JSON each, one collection): the part of a restart
// that grows with the live data.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "corvane/base/mix64.h"
#include "corvane/engine/stored_form.h"
#include "corvane/recovery/snapshot_load.h"

namespace corvane {
namespace {

constexpr int64_t kDocs = 1000000;

ObjectID IDOf(int64_t n) {
  std::array<uint8_t, ObjectID::kSize> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[11 - i] = static_cast<uint8_t>(n >> (8 * i));
  return ObjectID(bytes);
}

std::string Text(const char* prefix, int64_t n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

DocumentPtr Sample(int64_t i) {
  const uint64_t h = Mix64(static_cast<uint64_t>(i) + 0x9e3779b97f4a7c15ull);
  auto doc = DocumentValue::Make();
  doc->Put("_id", Value::ObjectId(IDOf(i)));
  doc->Put("name", Value::String(Text("user", i)));
  doc->Put("age", Value::Int32(static_cast<int32_t>(h % 95)));
  doc->Put("city", Value::String(Text("city", i % 50)));
  doc->Put("score", Value::Double(static_cast<double>(h % 1000000) / 100.0));
  doc->Put("tags", Value::Array(ArrayValue::Make(
                       {Value::String(Text("t", i % 7)), Value::String(Text("t", i % 11))})));
  doc->Put("active", Value::Boolean((h & 1) != 0));
  auto address = DocumentValue::Make();
  address->Put("zip", Value::String(std::to_string((h >> 8) % 100000)));
  address->Put("street",
               Value::String(std::to_string((h >> 24) % 9000 + 1000) + " Long Meadow Lane"));
  doc->Put("address", Value::Document(address));
  return doc;
}

// The snapshot file, written once per process.
const std::pair<std::string, Manifest>& SampleSnapshot() {
  static const std::pair<std::string, Manifest> kSample = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "corvane-snapshot-bench";
    std::filesystem::create_directories(dir);
    const std::string path = SnapshotFileName(dir, 1);
    Result<SnapshotWriter> writer = SnapshotWriter::Create(path, 1, 0);
    if (!writer.Ok()) std::abort();
    (void)writer->AddDatabase("bench");
    SnapshotCollection c;
    c.database = "bench";
    c.name = "docs";
    c.records = kDocs;
    (void)writer->AddCollection(c);
    std::string data;
    for (int64_t i = 0; i < kDocs; ++i) {
      data.clear();
      AppendStoredForm(*Sample(i), &data);
      if (!writer->AddRecord(SnapshotRecord{IDOf(i), i, i, 1, data}).Ok()) std::abort();
    }
    Result<SnapshotSummary> summary = writer->Finish();
    if (!summary.Ok()) std::abort();
    return std::pair{path, Manifest{1, summary->file_size, summary->footer_crc}};
  }();
  return kSample;
}

// CPU seconds of every thread of the process so far.
double ProcessCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Real time, and in "cpu_all_ms" the CPU time of all threads (the lanes
// and the storing thread) per load: steadier than the real time on a
// shared machine.
void BM_LoadSnapshot(benchmark::State& state) {
  const auto& [path, manifest] = SampleSnapshot();
  double cpu = 0;
  for (auto _ : state) {
    const double before = ProcessCPUSeconds();
    Result<LoadedSnapshot> loaded = LoadSnapshot(path, manifest);
    cpu += ProcessCPUSeconds() - before;
    if (!loaded.Ok() || loaded->documents != kDocs) state.SkipWithError("load failed");
    state.PauseTiming();
    loaded = Status::Error("dropped");  // freeing the records is not part of the load
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.counters["cpu_all_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane
