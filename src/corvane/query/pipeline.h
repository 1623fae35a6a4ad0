// Pipeline: a compiled aggregation pipeline such as
// [{"$match": {"age": {"$gte": 18}}}, {"$sort": {"age": 1}}].
//
// Every element of the array is a document of stages; within one element
// the stages run in ascending byte order of their keys. Stage arguments are
// literal: field references are dotted paths without a leading "$".
//
// Compile errors (the key names the stage):
//   "invalid stage: not a document"
//   "stage %s: %s" around "$match requires a document", "invalid operator",
//   "$project requires a document", "$sort requires a document",
//   "$group requires a document", "$addFields requires a document",
//   "$limit must not be negative", "$skip must not be negative" and
//   "unknown stage: %s".
//
// Execute never changes the documents it is given (see stage.h), so callers
// need not copy stored data before running a pipeline, and must treat the
// result as read-only. Read-only after compiling; may be shared between
// threads. The pipeline shares stage arguments with the array it was
// compiled from, which must not be changed afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/query/stage.h"
#include "corvane/types/document_value.h"

namespace corvane {

// Pushes the input documents of a pipeline into the sink, in order, until
// a push returns false.
using DocumentSource = std::function<void(DocumentSink& first_stage)>;

class Pipeline {
 public:
  // Runs `input` through the stages in order; an empty pipeline returns it.
  // What the stages hold, their output list included, may come to
  // `memory_limit` bytes (memory_budget.h); past that the run fails with
  // "stage %s: exceeded memory limit of %d bytes" and frees it all.
  Result<std::vector<DocumentPtr>> Execute(
      std::vector<DocumentPtr> input, int64_t memory_limit = kDefaultPipelineMemoryLimit) const;
  // The same over the documents `source` pushes (stage.h): the stages take
  // them as they come, and the source stops once the stages want no more.
  Result<std::vector<DocumentPtr>> Execute(
      const DocumentSource& source, int64_t memory_limit = kDefaultPipelineMemoryLimit) const;

  size_t StageCount() const { return stages_.size(); }

  // The top-level fields of its input documents that the output depends on,
  // when the pipeline is zero or more leading "$match" stages followed by a
  // "$group" stage (and then any stages): the union of the matches' fields
  // and the fields the group's key and accumulator expressions read. Also
  // guarantees that the leading stages keep no reference to an input
  // document itself once Push returns (they copy the values they keep), so
  // a caller may push one reused document object for every input. No value
  // for any other pipeline.
  std::optional<std::vector<std::string>> InputFields() const { return input_fields_; }

 private:
  friend Result<Pipeline> CompilePipeline(const ArrayValue& stages);
  explicit Pipeline(std::vector<std::shared_ptr<const Stage>> stages);

  std::vector<std::shared_ptr<const Stage>> stages_;
  std::optional<std::vector<std::string>> input_fields_;
};

Result<Pipeline> CompilePipeline(const ArrayValue& stages);

}  // namespace corvane
