// The stage kinds of the aggregation pipeline other than "$group"
// (group_stage.h). Arguments are checked by CompilePipeline; these
// constructors take them already read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/query/filter.h"
#include "corvane/query/stage.h"

namespace corvane {

// "$match": the documents the filter matches, in input order.
std::unique_ptr<Stage> NewMatchStage(Filter filter);

// "$project": per document a new one holding, for every key of `spec` with
// a truthy value (byte order), the value at that dotted path stored under
// the key text itself; "_id" is always kept. No exclusion mode.
std::unique_ptr<Stage> NewProjectStage(const DocumentValue& spec);

// "$sort": a stable sort by the keys of `spec`; null has no special place.
std::unique_ptr<Stage> NewSortStage(const DocumentValue& spec);

// "$limit" and "$skip"; the count is not negative.
std::unique_ptr<Stage> NewLimitStage(int64_t limit);
std::unique_ptr<Stage> NewSkipStage(int64_t skip);

// "$unwind": one document per element of the array at `path` (none for an
// empty array); documents without the field are dropped, documents whose
// field is not an array pass unchanged.
std::unique_ptr<Stage> NewUnwindStage(const std::string& path);

// "$addFields": every key of `fields` (byte order) set as a dotted path to
// its literal value.
std::unique_ptr<Stage> NewAddFieldsStage(const DocumentValue& fields);

}  // namespace corvane
