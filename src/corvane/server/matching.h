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
#pragma once

#include <functional>
#include <vector>

#include "corvane/engine/collection.h"
#include "corvane/query/filter.h"
#include "corvane/types/document_value.h"

namespace corvane {

// The data of every live record that `filter` matches (every record when
// `filter` is null), in no particular order. Stored data is never changed in
// place, so the documents are shared, not copied: a caller that changes one
// works on a Clone.
std::vector<DocumentPtr> FindMatchingData(const Collection& coll, const Filter* filter);

// Calls `visit` with the data of every live record that `filter` matches
// (every record when `filter` is null), in no particular order. A scan calls
// it under the collection's read lock: `visit` must not call into the
// collection, and copies the pointer if it keeps the document.
void ScanMatchingData(const Collection& coll, const Filter* filter,
                      const std::function<void(const DocumentPtr& data)>& visit);

// The records themselves, for handlers that change them. An equality on an
// indexed top-level field is answered from the index.
std::vector<DocumentRef> FindMatchingRecords(const Collection& coll, const Filter* filter);

// The records an index gives for `filter`, all of which match it; no value
// when no index can answer the filter exactly (the caller then scans).
std::optional<std::vector<DocumentRef>> FindMatchingByIndex(const Collection& coll,
                                                            const Filter& filter);

}  // namespace corvane
