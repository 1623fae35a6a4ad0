// Stage: one step of an aggregation pipeline.
//
// A stage takes the list of documents produced by the previous one and
// returns its own. Stages never change a document they are given: they pass
// documents on, or build new ones that may share unchanged fields (and
// nested values) with their input. Every document a pipeline returns must
// therefore be treated as read-only. Compiled stages are immutable and may
// be run from several threads at once.
#pragma once

#include <vector>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

class Stage {
 public:
  virtual ~Stage() = default;
  virtual Result<std::vector<DocumentPtr>> Process(std::vector<DocumentPtr> input) const = 0;
};

}  // namespace corvane
