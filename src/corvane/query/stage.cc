#include "corvane/query/stage.h"

namespace corvane {

std::unique_ptr<StageRun> Stage::Open(DocumentSink& out) const {
  // Gathers the input and hands it to Process when it ends.
  class Gathering final : public StageRun {
   public:
    Gathering(const Stage& stage, DocumentSink& out) : stage_(stage), out_(out) {}
    void Push(const DocumentPtr& doc) override { input_.push_back(doc); }
    Status Finish() override {
      Result<std::vector<DocumentPtr>> output = stage_.Process(std::move(input_));
      if (!output.ok()) return output.status();
      for (const DocumentPtr& doc : *output) out_.Push(doc);
      return Status::OK();
    }

   private:
    const Stage& stage_;
    DocumentSink& out_;
    std::vector<DocumentPtr> input_;
  };
  return std::make_unique<Gathering>(*this, out);
}

}  // namespace corvane
