// Reading the documents of a collection for a request.
//
// With a filter, the records come from an index when the filter's top-level
// conjunction holds a predicate an index can answer exactly; the whole
// filter is then applied to those candidates, so the result is the set a
// full scan would give. The predicates used, on a top-level field that an
// index covers:
//   - an equality with a value other than null (equality with null also
//     holds where the field is missing, and the index has no entry there);
//   - "$in", with a lookup per listed value (a missing field matches none);
//   - "$gt", "$gte", "$lt", "$lte", the bounds on one field combined into
//     one range (the tree applies the same comparison the filter does, and
//     a missing field or a failed comparison matches neither).
// Equality is tried first, then "$in", then ranges; every other filter is
// answered by the scan. An index answer comes from one lookup under the
// collection's read lock, like the scan; a "$in" makes one lookup per value
// and keeps each record once.
//
// A scan passes over the records whose summary (record_summary.h) shows
// that they hold none of the values an equality or "$in" on a top-level
// field of the filter's top-level conjunction asks for; they could not
// match. Records are kept in their stored form: a filter is tested on the
// top-level fields it reads, decoded into one scratch document per call,
// and what a caller gets back is stored data unless it asks for trees.
//
// A query sorted on one top-level field with a limit needs only the first
// few matches in sort order. When the filter bounds that field with a range
// (and holds no equality or "$in" an index answers, which are preferred), a
// single-field index over it is walked in key order and the walk stops once
// it has them, wherever that order is the sort's: within the range's class
// the sort compares values as the tree files them, no matching document
// lacks the field or holds null, and values that sort equal may come in any
// order, as a stable sort of the collection's unordered records allows.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "corvane/engine/collection.h"
#include "corvane/query/filter.h"
#include "corvane/query/sort_spec.h"
#include "corvane/types/document_value.h"

namespace corvane {

// Calls `visit` with the data of every live record that `filter` matches
// (every record when `filter` is null), in no particular order. With
// `fields` (ascending byte order), a scan hands over one reused document
// holding only those top-level fields of each record, valid during the
// call; otherwise each document is a fresh tree. Once `visit` returns
// false it is not called again. A scan calls `visit` under the collection's
// read lock: it must not call into the collection.
void ScanMatchingData(const Collection& coll, const Filter* filter,
                      const std::vector<std::string>* fields,
                      const std::function<bool(const DocumentPtr& data)>& visit);

// Tests stored records against a filter, decoding only the top-level
// fields the filter reads (all of them when that is not known). A null
// filter matches everything. One matcher serves one thread.
class StoredMatcher {
 public:
  explicit StoredMatcher(const Filter* filter);
  bool Matches(const StoredDocument& data);

 private:
  const Filter* filter_;
  std::optional<std::vector<std::string>> fields_;
  DocumentValue scratch_;
};

// The records `filter` matches (every record when `filter` is null): their
// IDs, times and stored data, nothing decoded but the fields the filter
// reads. An index answers where it can (above), else a scan does.
std::vector<Collection::StoredRecord> FindMatchingRecords(const Collection& coll,
                                                          const Filter* filter);

// The records an index gives for `filter`, all of which match it; no value
// when no index can answer the filter exactly (the caller then scans).
std::optional<std::vector<Collection::StoredRecord>> FindMatchingByIndex(const Collection& coll,
                                                                         const Filter& filter);

// What every record `filter` matches holds in its summary (see above).
SummaryProbe SummaryProbeOf(const Filter& filter);

// The first `count` of the documents `filter` matches, in the order of
// `sort` (what SortDocuments would put first), and the number of all
// matches; from an ordered index walk as above. No value when the walk
// cannot answer; the caller then sorts the matches itself.
struct SortedMatches {
  std::vector<Collection::StoredRecord> first;
  int64_t matched = 0;
};
std::optional<SortedMatches> FindFirstMatchesInOrder(const Collection& coll, const Filter& filter,
                                                     const SortSpec& sort, size_t count);

}  // namespace corvane
