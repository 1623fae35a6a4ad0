// Throughput of the document paths every request takes: JSON text into a
// DocumentValue, a DocumentValue into canonical JSON, the binary encoder and
// the size checks of an update's result and of an inserted document.
#include <benchmark/benchmark.h>

#include "corvane/encode/encoder.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane {
namespace {

// A typical small document, about 200 bytes of JSON.
constexpr std::string_view kDocumentJSON =
    R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"name":"Alice Example",)"
    R"("email":"alice@example.com","age":31,"active":true,"score":87.25,)"
    R"("tags":["admin","dev","ops"],"address":{"city":"Berlin","zip":"10115"},)"
    R"("visits":1024,"note":null})";

DocumentPtr SampleDocument() { return *ParseJSONDocument(kDocumentJSON); }

void BM_ParseJSONDocument(benchmark::State& state) {
  for (auto _ : state) {
    Result<DocumentPtr> doc = ParseJSONDocument(kDocumentJSON);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentJSON.size()));
}
BENCHMARK(BM_ParseJSONDocument);

void BM_ToJSON(benchmark::State& state) {
  DocumentPtr doc = SampleDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> json = ToJSON(*doc);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToJSON);

// The same into a reused buffer: what is left is the rendering itself.
void BM_AppendJSONReusedBuffer(benchmark::State& state) {
  DocumentPtr doc = SampleDocument();
  std::string out;
  for (auto _ : state) {
    out.clear();
    Status status = AppendJSON(*doc, &out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AppendJSONReusedBuffer);

void BM_Encode(benchmark::State& state) {
  DocumentPtr doc = SampleDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> encoded = Encode(*doc);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode);

// The size check every update makes of its result.
void BM_EncodedSize(benchmark::State& state) {
  DocumentPtr doc = SampleDocument();
  for (auto _ : state) benchmark::DoNotOptimize(EncodedSize(*doc));
}
BENCHMARK(BM_EncodedSize);

// The check every inserted document gets: size and nesting, nothing written.
void BM_CheckEncodable(benchmark::State& state) {
  DocumentPtr doc = SampleDocument();
  for (auto _ : state) benchmark::DoNotOptimize(CheckEncodable(*doc));
}
BENCHMARK(BM_CheckEncodable);

}  // namespace
}  // namespace corvane
