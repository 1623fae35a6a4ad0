#include "corvane/engine/matching.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace corvane {

namespace {

using Op = FieldPredicate::Op;

// The field a predicate names when it is a top-level field, else null.
const std::string* TopLevelField(const FieldPredicate& p) {
  const std::vector<std::string>& segments = p.path->Segments();
  return segments.size() == 1 ? &segments.front() : nullptr;
}

using Predicate = Collection::RecordPredicate;
using Records = std::vector<Collection::StoredRecord>;

std::optional<Records> ByEquality(const Collection& coll, const std::vector<FieldPredicate>& preds,
                                  const Predicate& matches) {
  for (const FieldPredicate& p : preds) {
    const std::string* field = TopLevelField(p);
    if (p.op != Op::kEq || field == nullptr || p.operand->IsNull()) continue;
    if (auto found = coll.FindByIndexEqual(*field, *p.operand, matches)) return found;
  }
  return std::nullopt;
}

std::optional<Records> ByMembership(const Collection& coll,
                                    const std::vector<FieldPredicate>& preds,
                                    const Predicate& matches) {
  for (const FieldPredicate& p : preds) {
    const std::string* field = TopLevelField(p);
    if (p.op != Op::kIn || field == nullptr) continue;
    Records found;
    std::unordered_set<ObjectID, ObjectIDHash> seen;
    bool indexed = true;
    for (const Value& value : *p.values) {
      std::optional<Records> part = coll.FindByIndexEqual(*field, value, matches);
      if (!part) {
        indexed = false;
        break;
      }
      for (Collection::StoredRecord& record : *part) {
        if (seen.insert(record.id).second) found.push_back(std::move(record));
      }
    }
    if (indexed) return found;
  }
  return std::nullopt;
}

// The range of the top-level `field` from its first lower and first upper
// bound among `preds`; any further bound on the field is left to the
// filter. `*used` is the number of predicates taken into the range.
KeyRange RangeOf(const std::string& field, const std::vector<FieldPredicate>& preds, size_t* used) {
  KeyRange range;
  *used = 0;
  for (const FieldPredicate& p : preds) {
    const std::string* name = TopLevelField(p);
    if (name == nullptr || *name != field) continue;
    if ((p.op == Op::kGt || p.op == Op::kGte) && !range.lower) {
      range.lower = KeyBound{*p.operand, p.op == Op::kGte};
      ++*used;
    } else if ((p.op == Op::kLt || p.op == Op::kLte) && !range.upper) {
      range.upper = KeyBound{*p.operand, p.op == Op::kLte};
      ++*used;
    }
  }
  return range;
}

std::optional<Records> ByRange(const Collection& coll, const std::vector<FieldPredicate>& preds,
                               const Predicate& matches) {
  std::set<std::string> fields;
  for (const FieldPredicate& p : preds) {
    if (const std::string* field = TopLevelField(p)) fields.insert(*field);
  }
  for (const std::string& field : fields) {
    size_t used = 0;
    KeyRange range = RangeOf(field, preds, &used);
    if (used == 0) continue;
    if (auto found = coll.FindByIndexRange(field, range, matches)) return found;
  }
  return std::nullopt;
}

// Whether an index answers one of the equalities or "$in" lists.
bool HasIndexedEquality(const Collection& coll, const std::vector<FieldPredicate>& preds) {
  for (const FieldPredicate& p : preds) {
    const std::string* field = TopLevelField(p);
    if (field == nullptr) continue;
    bool equality = (p.op == Op::kEq && !p.operand->IsNull()) || p.op == Op::kIn;
    if (equality && coll.HasIndexOn(*field)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<Collection::StoredRecord>> FindMatchingByIndex(const Collection& coll,
                                                                         const Filter& filter) {
  bool complete = false;
  const std::vector<FieldPredicate> preds = filter.ConjunctivePredicates(&complete);
  if (preds.empty()) return std::nullopt;
  // A filter that is one equality needs no check per record: an index
  // gives only records whose field is Equal to the operand, which is what
  // the equality asks.
  if (complete && preds.size() == 1 && preds.front().op == Op::kEq) {
    return ByEquality(coll, preds, nullptr);
  }
  StoredMatcher matcher(&filter);
  const Predicate matches = [&matcher](const Collection::StoredRecord& record) {
    return matcher.Matches(record.data);
  };
  if (auto found = ByEquality(coll, preds, matches)) return found;
  if (auto found = ByMembership(coll, preds, matches)) return found;
  return ByRange(coll, preds, matches);
}

std::optional<SortedMatches> FindFirstMatchesInOrder(const Collection& coll, const Filter& filter,
                                                     const SortSpec& sort, size_t count) {
  if (sort.Keys().size() != 1) return std::nullopt;
  const SortSpec::Key& key = sort.Keys().front();
  if (key.path.Segments().size() != 1) return std::nullopt;
  const std::string& field = key.path.Segments().front();

  bool complete = false;
  const std::vector<FieldPredicate> preds = filter.ConjunctivePredicates(&complete);
  if (HasIndexedEquality(coll, preds)) return std::nullopt;
  size_t used = 0;
  KeyRange range = RangeOf(field, preds, &used);
  if (used == 0) return std::nullopt;
  // A filter that is just the range needs no check per record, nor a
  // matcher.
  std::optional<StoredMatcher> matcher;
  Predicate matches;
  if (!complete || used != preds.size()) {
    matcher.emplace(&filter);
    matches = [&matcher](const Collection::StoredRecord& record) {
      return matcher->Matches(record.data);
    };
  }
  std::optional<Collection::RangeWindow> window =
      coll.FindFirstByIndexRange(field, range, key.ascending, count, matches);
  if (!window) return std::nullopt;
  return SortedMatches{std::move(window->first), window->total};
}

// The pair of each equality on a top-level field, and one of the pairs of
// each "$in" over one. An equality with null (which also holds where the
// field is missing) or with a kind summaries leave out adds nothing; nor
// does a "$in" that lists one.
SummaryProbe SummaryProbeOf(const Filter& filter) {
  SummaryProbe probe;
  for (const FieldPredicate& p : filter.ConjunctivePredicates()) {
    const std::string* field = TopLevelField(p);
    if (field == nullptr) continue;
    if (p.op == Op::kEq) {
      if (std::optional<SummaryBits> bits = PairBits(*field, *p.operand)) probe.RequireAll(*bits);
    } else if (p.op == Op::kIn) {
      std::vector<SummaryBits> alternatives;
      alternatives.reserve(p.values->size());
      for (const Value& value : *p.values) {
        std::optional<SummaryBits> bits = PairBits(*field, value);
        if (!bits) break;
        alternatives.push_back(*bits);
      }
      if (alternatives.size() == p.values->size()) probe.RequireAnyOf(std::move(alternatives));
    }
  }
  return probe;
}

StoredMatcher::StoredMatcher(const Filter* filter) : filter_(filter) {
  if (filter_ != nullptr) fields_ = filter_->TopLevelFields();
}

bool StoredMatcher::Matches(const StoredDocument& data) {
  if (filter_ == nullptr) return true;
  if (!fields_) return filter_->Matches(*data.Decode());
  DecodeStoredFields(data.Bytes(), *fields_, &scratch_);
  return filter_->Matches(scratch_);
}

std::vector<Collection::StoredRecord> FindMatchingRecords(const Collection& coll,
                                                          const Filter* filter) {
  if (filter != nullptr) {
    if (auto indexed = FindMatchingByIndex(coll, *filter)) return std::move(*indexed);
  }
  std::vector<Collection::StoredRecord> found;
  if (filter == nullptr) found.reserve(static_cast<size_t>(coll.DocumentCount()));
  StoredMatcher matcher(filter);
  const SummaryProbe probe = filter ? SummaryProbeOf(*filter) : SummaryProbe();
  coll.ScanDocuments(probe, [&](const Collection::StoredRecord& stored) {
    if (matcher.Matches(stored.data)) found.push_back(stored);
  });
  return found;
}

void ScanMatchingData(const Collection& coll, const Filter* filter,
                      const std::vector<std::string>* fields,
                      const std::function<bool(const DocumentPtr& data)>& visit) {
  SummaryProbe probe;
  if (filter != nullptr) {
    if (auto found = FindMatchingByIndex(coll, *filter)) {
      for (const Collection::StoredRecord& record : *found) {
        if (!visit(record.data.Decode())) return;
      }
      return;
    }
    probe = SummaryProbeOf(*filter);
  }
  StoredMatcher matcher(filter);
  const DocumentPtr part = DocumentValue::Make();  // reused when `fields` is given
  bool wanted = true;  // the rest of the records are passed over once false
  coll.ScanDocuments(probe, [&](const Collection::StoredRecord& stored) {
    if (!wanted || !matcher.Matches(stored.data)) return;
    if (fields == nullptr) {
      wanted = visit(stored.data.Decode());
      return;
    }
    DecodeStoredFields(stored.data.Bytes(), *fields, part.get());
    wanted = visit(part);
  });
}

}  // namespace corvane
