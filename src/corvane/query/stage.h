// Stage: one step of an aggregation pipeline.
//
// A run of a stage (Open) takes the documents the previous one produces,
// one at a time, and sends its own to the next stage's sink as it makes
// them, so that a pipeline fed by a collection scan neither gathers the
// collection first nor copies a pointer per record when its first stages
// filter or fold. A stage that needs its whole input ("$sort") gathers it
// and sends its output when the input ends; a "$limit" that has its
// documents stops the stages before it and the source (DocumentSink::Push).
// What a run holds it counts against the run's MemoryBudget.
//
// Stages never change a document they are given: they pass documents on,
// or build new ones that may share unchanged fields (and nested values)
// with their input. Every document a pipeline returns must therefore be
// treated as read-only. Compiled stages are immutable and may be run from
// several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/query/memory_budget.h"
#include "corvane/types/document_value.h"

namespace corvane {

// Takes documents one at a time, in order. The pointer passed to Push may
// refer to storage that changes after the call returns (a collection slot):
// a sink that keeps the document, or a pointer into it, copies the
// DocumentPtr. Push may be called under a collection's read lock and then
// must not block on anything but memory. Push returns false when the sink
// wants no more documents (it has all it needs, or it failed): the caller
// then stops pushing, and documents pushed anyway are passed over.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  virtual bool Push(const DocumentPtr& doc) = 0;
};

// Keeps the documents pushed into it, in order, each counted against
// `budget` (unless null) as held by `stage`, the stage whose output they
// are. Once a charge fails it drops them all and takes no more.
class DocumentCollector final : public DocumentSink {
 public:
  DocumentCollector(MemoryBudget* budget, std::string_view stage)
      : budget_(budget), stage_(stage) {}
  bool Push(const DocumentPtr& doc) override;
  // The documents, or the error of the charge that failed.
  Result<std::vector<DocumentPtr>> Take();

 private:
  MemoryBudget* const budget_;
  const std::string_view stage_;
  std::vector<DocumentPtr> docs_;
  Status failure_;
};

// One run of a stage over a stream: Push every input document, then Finish,
// which sends what the stage still holds to the sink given to Open and
// returns the run's error, if any (a Push that failed returned false).
class StageRun : public DocumentSink {
 public:
  virtual Status Finish() = 0;
};

class Stage {
 public:
  virtual ~Stage() = default;

  // The stage key ("$sort"), which names the stage in its errors.
  virtual std::string_view Name() const = 0;

  // A run that sends its output to `out` and charges what it holds to
  // `budget` (memory_budget.h); both must outlive it.
  virtual std::unique_ptr<StageRun> Open(DocumentSink& out, MemoryBudget& budget) const = 0;

  // The run over a whole list, under a budget of `memory_limit` bytes that
  // also counts the output list.
  Result<std::vector<DocumentPtr>> Process(
      std::vector<DocumentPtr> input, int64_t memory_limit = kDefaultPipelineMemoryLimit) const;

  // What a run of the stage (Open) reads of each document pushed into it,
  // for Pipeline::InputFields.
  struct StreamReads {
    // The top-level fields read, in ascending byte order and unique.
    std::vector<std::string> fields;
    // True when the run pushes input documents themselves on to its sink
    // (a filter); false when it keeps and sends on only documents of its
    // own, built from copies of the values it read.
    bool passes_input_on;
  };
  // No value when a run may read a whole input document or keep a
  // reference to one (or to a value in it) after Push returns.
  virtual std::optional<StreamReads> ReadsOfStream() const { return std::nullopt; }
};

}  // namespace corvane
