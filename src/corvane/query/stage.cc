/*
 * Collects a stage's output into a list under a memory budget and runs one stage over a whole
 * vector: Process opens a run that writes into a DocumentCollector, pushes input until a push is
 * refused, finishes the run, then returns the collected list or the charge error.
 */
#include "corvane/query/stage.h"

namespace corvane {

bool DocumentCollector::Push(const DocumentPtr& doc) {
  if (!failure_.Ok()) return false;
  if (budget_ != nullptr) failure_ = budget_->Charge(ListedFootprint(*doc), stage_);
  if (!failure_.Ok()) {
    // Swapping with an empty vector frees the buffer itself, not only its elements, so documents
    // already counted are released at once.
    std::vector<DocumentPtr>().swap(docs_);
    return false;
  }
  docs_.push_back(doc);
  return true;
}

Result<std::vector<DocumentPtr>> DocumentCollector::Take() {
  if (!failure_.Ok()) return failure_;
  return std::move(docs_);
}

Result<std::vector<DocumentPtr>> Stage::Process(std::vector<DocumentPtr> input,
                                                int64_t memory_limit) const {
  MemoryBudget budget(memory_limit);
  DocumentCollector output(&budget, Name());
  std::unique_ptr<StageRun> run = Open(output, budget);
  for (const DocumentPtr& doc : input) {
    if (!run->Push(doc)) break;
  }
  input.clear();
  CORVANE_RETURN_IF_ERROR(run->Finish());
  return output.Take();
}

}  // namespace corvane
