// The storage engine's kernels: the index tree and collection inserts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corvane/engine/collection.h"
#include "corvane/index/btree.h"

namespace corvane {
namespace {

// Inserts n random double keys into an order-64 tree, then deletes them all
// in another random order; 2n operations per iteration.
void BM_BTreeRandomInsertThenDelete(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(0, 1e9);
  std::vector<Value> keys;
  std::vector<ObjectID> ids;
  keys.reserve(n);
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(Value::Double(dist(rng)));
    ids.push_back(ObjectID::New());
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  for (auto _ : state) {
    BTree tree("bench", kDefaultOrder, false);
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(tree.Insert(keys[i], ids[i]));
    for (size_t i : order) benchmark::DoNotOptimize(tree.Delete(keys[i], ids[i]));
    if (tree.Size() != 0) state.SkipWithError("tree not empty");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_BTreeRandomInsertThenDelete)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ScanEqual of a random key among n string keys "user<i>" (inserted in
// order of i, as the name index of a loaded collection), stopping at the
// first entry: the descent and leaf search of an equality query.
void BM_BTreeScanEqualString(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BTree tree("bench", kDefaultOrder, false);
  std::vector<Value> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(Value::String("user" + std::to_string(i)));
    (void)tree.Insert(keys.back(), ObjectID::New());
  }
  std::mt19937_64 rng(3);
  int64_t found = 0;
  for (auto _ : state) {
    tree.ScanEqual(keys[rng() % n], [&found](const Value&, const ObjectID&) {
      ++found;
      return false;
    });
  }
  if (found != static_cast<int64_t>(state.iterations())) state.SkipWithError("a key was not found");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BTreeScanEqualString)->Arg(100000)->Arg(1000000);

// InsertDocument of n small documents into a collection with two indexes
// (a unique one on "email", a shared one on "age"). Building the records is
// not timed.
void BM_CollectionInsertIndexed(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(2);
  auto spec = [](const char* field) {
    auto doc = DocumentValue::Make();
    doc->Put(field, Value::Double(1));
    return doc;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DocumentRef> records;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto data = DocumentValue::Make();
      data->Put("name", Value::String("user" + std::to_string(i)));
      data->Put("email", Value::String("user" + std::to_string(i) + "@example.com"));
      data->Put("age", Value::Double(static_cast<double>(rng() % 90)));
      records.push_back(NewDocument(data));
    }
    auto coll = NewCollection("bench", "db", CollectionOptions{});
    (void)coll->CreateIndex("email", *spec("email"), true);
    (void)coll->CreateIndex("age", *spec("age"), false);
    state.ResumeTiming();

    for (DocumentRef& record : records) {
      if (!coll->InsertDocument(std::move(record)).Ok()) state.SkipWithError("insert failed");
    }

    state.PauseTiming();
    coll.reset();  // tearing down is not timed either
    records.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CollectionInsertIndexed)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
