// Query-language kernels over 100,000 in-memory documents: filter matching,
// sorting on one key, and grouping into 50 groups.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/query/filter.h"
#include "corvane/query/pipeline.h"
#include "corvane/query/sort_spec.h"
#include "corvane/types/document_value.h"

namespace corvane {
namespace {

// Serves both as the full-collection Arg of the filter benchmarks and as the items counted per
// iteration of the sort and group benchmarks.
constexpr int kDocuments = 100000;
constexpr int kCities = 50;

// Documents shaped like client data: every number a double.
const std::vector<DocumentPtr>& Documents() {
  // Built once on first use and shared by every benchmark; the fixed seed makes age, city, score,
  // active and zip repeat across runs as long as the order of the rng() calls stays the same,
  // while _id comes from ObjectID::New.
  static const std::vector<DocumentPtr> kDocs = [] {
    std::mt19937 rng(42);
    std::vector<DocumentPtr> out;
    out.reserve(kDocuments);
    for (int i = 0; i < kDocuments; ++i) {
      DocumentPtr doc = DocumentValue::Make();
      doc->Put("_id", Value::ObjectId(ObjectID::New()));
      doc->Put("name", Value::String("user" + std::to_string(i)));
      doc->Put("age", Value::Double(static_cast<double>(rng() % 90)));
      doc->Put("city", Value::String("city" + std::to_string(rng() % kCities)));
      // rng() % 10000 / 10 gives scores from 0.0 to 999.9 in steps of 0.1.
      doc->Put("score", Value::Double(static_cast<double>(rng() % 10000) / 10));
      doc->Put("active", Value::Boolean(rng() % 2 == 0));
      DocumentPtr address = DocumentValue::Make();
      address->Put("zip", Value::String(std::to_string(10000 + rng() % 90000)));
      doc->Put("address", Value::Document(address));
      out.push_back(doc);
    }
    return out;
  }();
  return kDocs;
}

DocumentPtr Parse(const char* json) { return *ParseJSONDocument(json); }

// state.range(0) documents: all 100,000, or a prefix small enough to stay
// in cache, which separates the matching work from memory latency.
void RunFilter(benchmark::State& state, const char* query) {
  // Copies the first state.range(0) entries, so Arg(1000) filters documents 0 to 999 of the same
  // data set.
  const std::vector<DocumentPtr> docs(Documents().begin(), Documents().begin() + state.range(0));
  Result<Filter> filter = CompileFilter(*Parse(query));
  if (!filter.Ok()) {
    state.SkipWithError(filter.GetStatus().Message().c_str());
    return;
  }
  int64_t matched = 0;
  for (auto _ : state) {
    // Reset per iteration so the matched counter reports one pass over docs, not a sum across
    // iterations; each Matches result adds 0 or 1.
    matched = 0;
    for (const DocumentPtr& doc : docs) matched += filter->Matches(*doc);
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}

void BM_FilterTopLevelEquality(benchmark::State& state) {
  // City is rng() % 50, so about one document in 50 matches, roughly 2,000 of 100,000.
  RunFilter(state, R"({"city": "city7"})");
}
BENCHMARK(BM_FilterTopLevelEquality)->Arg(kDocuments)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FilterThreePredicates(benchmark::State& state) {
  RunFilter(
      state,
      R"({"active": true, "age": {"$gte": 30}, "city": {"$in": ["city1", "city2", "city3"]}})");
}
BENCHMARK(BM_FilterThreePredicates)->Arg(kDocuments)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SortOneKey(benchmark::State& state) {
  const SortSpec spec = ParseSortSpec(*Parse(R"({"age": -1})"));
  for (auto _ : state) {
    // The copy happens inside the timed loop so that every iteration sorts the original generation
    // order rather than an already sorted vector; the copy's cost is included in the time.
    std::vector<DocumentPtr> docs = Documents();
    spec.SortDocuments(docs);
    benchmark::DoNotOptimize(docs.data());
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_SortOneKey)->Unit(benchmark::kMillisecond);

void BM_GroupSumAvg(benchmark::State& state) {
  Result<Value> stages = ParseJSON(
      R"([{"$group": {"_id": "city", "total": {"$sum": "score"}, "mean": {"$avg": "score"}}}])");
  // Parsing and compiling happen once outside the loop, so only Execute is timed; with 50 cities,
  // groups should end at 50.
  Result<Pipeline> pipeline = CompilePipeline(*stages->AsArray());
  size_t groups = 0;
  for (auto _ : state) {
    Result<std::vector<DocumentPtr>> out = pipeline->Execute(Documents());
    groups = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_GroupSumAvg)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
