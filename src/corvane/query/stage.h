// Stage: one step of an aggregation pipeline.
//
// A stage takes the list of documents produced by the previous one and
// returns its own. Stages never change a document they are given: they pass
// documents on, or build new ones that may share unchanged fields (and
// nested values) with their input. Every document a pipeline returns must
// therefore be treated as read-only. Compiled stages are immutable and may
// be run from several threads at once.
//
// A stage can also run over a stream (Open): its input arrives one document
// at a time and its output goes to the next stage's sink as it is made, so
// that a pipeline fed by a collection scan neither gathers the collection
// first nor copies a pointer per record when its first stages filter or
// fold. Stages that need their whole input ("$sort", ...) gather it and run
// Process when the input ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

// Takes documents one at a time, in order. The pointer passed to Push may
// refer to storage that changes after the call returns (a collection slot):
// a sink that keeps the document, or a pointer into it, copies the
// DocumentPtr. Push may be called under a collection's read lock and then
// must not block on anything but memory.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  virtual void Push(const DocumentPtr& doc) = 0;
};

// One run of a stage over a stream: Push every input document, then Finish,
// which sends what the stage still holds to the sink given to Open.
class StageRun : public DocumentSink {
 public:
  virtual Status Finish() = 0;
};

class Stage {
 public:
  virtual ~Stage() = default;
  virtual Result<std::vector<DocumentPtr>> Process(std::vector<DocumentPtr> input) const = 0;
  // A run that sends its output to `out`, which must outlive it. By
  // default the input is gathered and given to Process at Finish.
  virtual std::unique_ptr<StageRun> Open(DocumentSink& out) const;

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
