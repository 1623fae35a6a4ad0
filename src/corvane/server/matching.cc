/*
 * Finds a collection's records that match a filter, from an index when one can answer it and by a
 * full scan otherwise. FindMatchingByIndex takes the filter's top-level conjunctive predicates and
 * tries ByEquality, ByMembership and ByRange in that order, each giving the collection a predicate
 * that applies the whole filter, so any index answer is already filtered. FindMatchingRecords,
 * ScanMatchingData and FindMatchingData try that first and fall back to ScanDocuments; without a
 * filter they return every record.
 */
#include "corvane/server/matching.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_set>

namespace corvane {

namespace {

using Op = FieldPredicate::Op;

// The field a predicate names when it is a top-level field, else null.
const std::string* TopLevelField(const FieldPredicate& p) {
  // Only a one-segment path counts, so a dotted path never uses an index.
  const std::vector<std::string>& segments = p.path->segments();
  return segments.size() == 1 ? &segments.front() : nullptr;
}

std::optional<std::vector<DocumentRef>> ByEquality(const Collection& coll,
                                                   const std::vector<FieldPredicate>& preds,
                                                   const DocumentPredicate& matches) {
  for (const FieldPredicate& p : preds) {
    const std::string* field = TopLevelField(p);
    // Equality with null is skipped because it also matches records missing the field.
    if (p.op != Op::kEq || field == nullptr || p.operand->IsNull()) continue;
    // The first predicate whose lookup gives an answer wins; when the lookup gives none, the next
    // predicate is tried.
    if (auto found = coll.FindByIndexEqual(*field, *p.operand, matches)) return found;
  }
  return std::nullopt;
}

std::optional<std::vector<DocumentRef>> ByMembership(const Collection& coll,
                                                     const std::vector<FieldPredicate>& preds,
                                                     const DocumentPredicate& matches) {
  for (const FieldPredicate& p : preds) {
    const std::string* field = TopLevelField(p);
    if (p.op != Op::kIn || field == nullptr) continue;
    std::vector<DocumentRef> found;
    // Keyed by ID so a record found under two lookups is kept once, e.g. "$in":[5,5] looks up 5
    // twice but lists each record once.
    std::unordered_set<ObjectID, ObjectIDHash> seen;
    bool indexed = true;
    for (const Value& value : *p.values) {
      std::optional<std::vector<DocumentRef>> part = coll.FindByIndexEqual(*field, value, matches);
      // One value without an index answer abandons this predicate entirely, so a partial union is
      // never returned.
      if (!part) {
        indexed = false;
        break;
      }
      for (DocumentRef& record : *part) {
        if (seen.insert(record->ID).second) found.push_back(std::move(record));
      }
    }
    if (indexed) return found;
  }
  return std::nullopt;
}

std::optional<std::vector<DocumentRef>> ByRange(const Collection& coll,
                                                const std::vector<FieldPredicate>& preds,
                                                const DocumentPredicate& matches) {
  // One range per field from its first lower and first upper bound; any
  // further bound on the field is checked by the filter.
  std::map<std::string, KeyRange> ranges;
  for (const FieldPredicate& p : preds) {
    const std::string* field = TopLevelField(p);
    if (field == nullptr) continue;
    // Every top-level field gets an entry, equalities too; those stay without bounds and are
    // skipped below.
    KeyRange& range = ranges[*field];
    if ((p.op == Op::kGt || p.op == Op::kGte) && !range.lower) {
      // The operator picks inclusiveness: "$gte":2 with "$lt":9 gives lower 2 included, upper 9
      // excluded.
      range.lower = KeyBound{*p.operand, p.op == Op::kGte};
    } else if ((p.op == Op::kLt || p.op == Op::kLte) && !range.upper) {
      range.upper = KeyBound{*p.operand, p.op == Op::kLte};
    }
  }
  // Fields are tried in name order, so the first field by name whose range lookup answers is the
  // one used.
  for (const auto& [field, range] : ranges) {
    if (!range.lower && !range.upper) continue;
    if (auto found = coll.FindByIndexRange(field, range, matches)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<DocumentRef>> FindMatchingByIndex(const Collection& coll,
                                                            const Filter& filter) {
  const std::vector<FieldPredicate> preds = filter.ConjunctivePredicates();
  // With no conjunctive predicates there is nothing to look up, so the caller scans.
  if (preds.empty()) return std::nullopt;
  const DocumentPredicate matches = [&filter](const Document& record) {
    return filter.Matches(*record.Data);
  };
  if (auto found = ByEquality(coll, preds, matches)) return found;
  if (auto found = ByMembership(coll, preds, matches)) return found;
  return ByRange(coll, preds, matches);
}

std::vector<DocumentRef> FindMatchingRecords(const Collection& coll, const Filter* filter) {
  if (filter == nullptr) return coll.FindDocuments();
  if (auto found = FindMatchingByIndex(coll, *filter)) return std::move(*found);
  std::vector<DocumentRef> found;
  coll.ScanDocuments([&](const Collection::StoredRecord& stored) {
    if (filter->Matches(*stored.data)) found.push_back(stored.record);
  });
  return found;
}

void ScanMatchingData(const Collection& coll, const Filter* filter,
                      const std::function<void(const DocumentPtr& data)>& visit) {
  if (filter != nullptr) {
    if (auto found = FindMatchingByIndex(coll, *filter)) {
      for (const DocumentRef& record : *found) visit(record->Data);
      return;
    }
  }
  coll.ScanDocuments([&](const Collection::StoredRecord& stored) {
    if (filter == nullptr || filter->Matches(*stored.data)) visit(stored.data);
  });
}

std::vector<DocumentPtr> FindMatchingData(const Collection& coll, const Filter* filter) {
  std::vector<DocumentPtr> data;
  // Space is reserved only without a filter, since only then every record comes back.
  if (filter == nullptr) data.reserve(static_cast<size_t>(coll.DocumentCount()));
  ScanMatchingData(coll, filter, [&](const DocumentPtr& doc) { data.push_back(doc); });
  return data;
}

}  // namespace corvane
