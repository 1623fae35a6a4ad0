// Reading the documents of a collection for a request.
#pragma once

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

// The records themselves, for handlers that change them. An equality on an
// indexed top-level field is answered from the index.
std::vector<DocumentRef> FindMatchingRecords(const Collection& coll, const Filter* filter);

}  // namespace corvane
