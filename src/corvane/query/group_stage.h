// The "$group" stage: partitions documents by a group key and emits one
// document per group, e.g. {"_id": "city", "n": {"$sum": 1}}.
//
// The group key is the text form (ValueString) of the value at the dotted
// path named by "_id" (a double 30 gives "30", a document its JSON); a
// missing field, a missing, empty or non-string "_id" all give the key
// "null". The output "_id" is that key as a string. Every other key whose
// value is a document names an output field (a dotted name nests) and holds
// accumulators, applied in byte order of (field, operator), so of two
// accumulators on one field the later operator wins. Accumulator arguments
// are dotted paths:
//   "$sum"      64-bit sum of the values truncated to integers (the count of
//               documents when the argument is not a string); a 32-bit
//               integer when it fits, else a 64-bit one. Wraps on overflow.
//   "$avg"      that sum as a double divided by the size of the group.
//   "$min"/"$max"  by Value::Compare; incomparable values are passed over.
//   "$first"/"$last"  the value in the group's first/last document, or null.
//   "$push"     the present values in document order.
//   "$addToSet" the first value of each distinct text form (ValueString).
//   any other   the 32-bit integer 0.
// Groups come out in the order in which their first document arrived.
// Values are copied into the groups as documents are folded in (embedded
// documents and arrays are shared, not deep-copied), so a run keeps no
// reference to an input document once Push returns. A group's state is made
// when its first document arrives, and it counts against the run's memory
// budget with everything the accumulators keep.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/query/stage.h"

namespace corvane {

// Never fails.
std::unique_ptr<Stage> NewGroupStage(const DocumentValue& spec);

}  // namespace corvane
