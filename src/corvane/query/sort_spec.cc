#include "corvane/query/sort_spec.h"

#include <cstdint>

#include "corvane/query/merge_sort.h"
#include "corvane/query/operand.h"
#include "corvane/query/value_order.h"

namespace corvane {

SortSpec ParseSortSpec(const DocumentValue& spec, SortSpec::NullOrder nulls) {
  std::vector<SortSpec::Key> keys;
  keys.reserve(spec.FieldCount());
  for (const auto& [name, direction] : spec.Fields()) {  // byte order = priority
    keys.push_back({FieldPath(name), !IsNegativeNumber(direction)});
  }
  return SortSpec(std::move(keys), nulls);
}

int SortSpec::CompareKey(const Value* a, const Value* b) const {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a == nullptr ? -1 : 1;  // missing first
  }
  if (const std::optional<int> c = TryCompare(*a, *b)) return *c;
  if (nulls_ == NullOrder::kBeforeValues) {
    if (a->IsNull()) return -1;
    if (b->IsNull()) return 1;
  }
  return 0;  // incomparable kinds tie
}

int SortSpec::Compare(const DocumentValue& a, const DocumentValue& b) const {
  for (const Key& key : keys_) {
    const int c = CompareKey(key.path.Lookup(a), key.path.Lookup(b));
    if (c != 0) return key.ascending ? c : -c;
  }
  return 0;
}

namespace {

// The element the merge sort moves: a document's position, with its primary
// key copied in when it is a double, so that the common numeric sort
// compares without reaching into the documents.
struct SortItem {
  double number;
  uint32_t index;
  bool is_double;
};

int CompareDoubles(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;  // also when a NaN is involved, as Compare
}

}  // namespace

void SortSpec::SortFirst(std::vector<DocumentPtr>& docs, size_t count) const {
  if (keys_.empty()) {
    if (docs.size() > count) docs.resize(count);
    return;
  }
  std::vector<DocumentPtr> kept;
  kept.reserve(count + 1);
  for (DocumentPtr& doc : docs) {
    const size_t at =
        PlaceAmong(*doc, kept, [](const DocumentPtr& d) -> const DocumentValue& { return *d; });
    if (at >= count) continue;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::move(doc));
    if (kept.size() > count) kept.pop_back();
  }
  docs.swap(kept);
}

void SortSpec::SortDocuments(std::vector<DocumentPtr>& docs) const {
  if (keys_.empty() || docs.size() < 2) return;
  // Look every key up once per document instead of once per comparison.
  const size_t width = keys_.size();
  std::vector<const Value*> values(docs.size() * width);
  std::vector<SortItem> items(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    for (size_t k = 0; k < width; ++k) values[i * width + k] = keys_[k].path.Lookup(*docs[i]);
    const Value* primary = values[i * width];
    const bool is_double = primary != nullptr && primary->IsDouble();
    items[i] = {is_double ? primary->AsDouble() : 0, static_cast<uint32_t>(i), is_double};
  }
  StableMergeSort(items, [&](const SortItem& x, const SortItem& y) {
    for (size_t k = 0; k < width; ++k) {
      const int c = k == 0 && x.is_double && y.is_double
                        ? CompareDoubles(x.number, y.number)
                        : CompareKey(values[x.index * width + k], values[y.index * width + k]);
      if (c != 0) return (keys_[k].ascending ? c : -c) < 0;
    }
    return false;
  });
  std::vector<DocumentPtr> sorted;
  sorted.reserve(docs.size());
  for (const SortItem& item : items) sorted.push_back(std::move(docs[item.index]));
  docs.swap(sorted);
}

}  // namespace corvane
