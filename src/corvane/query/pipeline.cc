#include "corvane/query/pipeline.h"

#include <string>
#include <string_view>

#include "corvane/query/filter.h"
#include "corvane/query/group_stage.h"
#include "corvane/query/operand.h"
#include "corvane/query/pipeline_stages.h"

namespace corvane {

namespace {

Status RequiresDocument(std::string_view op) {
  return Status::InvalidArgument(std::string(op) + " requires a document");
}

// "$limit" and "$skip" take any value read by ToInt64; a negative count is
// refused rather than guessed at.
Result<int64_t> ReadCount(std::string_view op, const Value& arg) {
  const int64_t count = ToInt64(arg);
  if (count < 0) return Status::InvalidArgument(std::string(op) + " must not be negative");
  return count;
}

Result<std::unique_ptr<Stage>> CompileStage(std::string_view op, const Value& arg) {
  const bool is_document = arg.IsDocument();
  if (op == "$match") {
    if (!is_document) return RequiresDocument(op);
    Result<Filter> filter = CompileFilter(*arg.AsDocument());
    if (!filter.Ok()) return filter.GetStatus();
    return NewMatchStage(std::move(filter).Value());
  }
  if (op == "$project") {
    if (!is_document) return RequiresDocument(op);
    return NewProjectStage(*arg.AsDocument());
  }
  if (op == "$sort") {
    if (!is_document) return RequiresDocument(op);
    return NewSortStage(*arg.AsDocument());
  }
  if (op == "$limit" || op == "$skip") {
    Result<int64_t> count = ReadCount(op, arg);
    if (!count.Ok()) return count.GetStatus();
    return op == "$limit" ? NewLimitStage(*count) : NewSkipStage(*count);
  }
  if (op == "$unwind") return NewUnwindStage(arg.IsString() ? arg.AsString() : std::string());
  if (op == "$group") {
    if (!is_document) return RequiresDocument(op);
    return NewGroupStage(*arg.AsDocument());
  }
  if (op == "$addFields") {
    if (!is_document) return RequiresDocument(op);
    return NewAddFieldsStage(*arg.AsDocument());
  }
  return Status::InvalidArgument("unknown stage: " + std::string(op));
}

// The fields the leading stages read, up to the first that keeps only
// copies of what it reads; no value when no such stage comes first.
std::optional<std::vector<std::string>> LeadingInputFields(
    const std::vector<std::shared_ptr<const Stage>>& stages) {
  std::vector<std::string> fields;
  for (const auto& stage : stages) {
    std::optional<Stage::StreamReads> reads = stage->ReadsOfStream();
    if (!reads) return std::nullopt;
    fields.insert(fields.end(), reads->fields.begin(), reads->fields.end());
    if (!reads->passes_input_on) {
      SortFieldNames(fields);
      return fields;
    }
  }
  return std::nullopt;
}

}  // namespace

Pipeline::Pipeline(std::vector<std::shared_ptr<const Stage>> stages)
    : stages_(std::move(stages)), input_fields_(LeadingInputFields(stages_)) {}

Result<Pipeline> CompilePipeline(const ArrayValue& stages) {
  std::vector<std::shared_ptr<const Stage>> compiled;
  for (const Value& element : stages.Elements()) {
    if (!element.IsDocument()) return Status::InvalidArgument("invalid stage: not a document");
    for (const auto& [op, arg] : element.AsDocument()->Fields()) {  // byte order
      Result<std::unique_ptr<Stage>> stage = CompileStage(op, arg);
      if (!stage.Ok()) return stage.GetStatus().Wrap("stage " + op);
      compiled.push_back(std::move(stage).Value());
    }
  }
  return Pipeline(std::move(compiled));
}

Result<std::vector<DocumentPtr>> Pipeline::Execute(std::vector<DocumentPtr> input,
                                                   int64_t memory_limit) const {
  if (stages_.empty()) return input;
  return Execute(
      [&input](DocumentSink& sink) {
        for (const DocumentPtr& doc : input) {
          if (!sink.Push(doc)) break;
        }
        input.clear();  // what the stages did not keep goes now
      },
      memory_limit);
}

Result<std::vector<DocumentPtr>> Pipeline::Execute(const DocumentSource& source,
                                                   int64_t memory_limit) const {
  MemoryBudget budget(memory_limit);
  // The output is held as the last stage's; an empty pipeline holds its
  // input as it comes, uncounted, like a query.
  DocumentCollector output(stages_.empty() ? nullptr : &budget,
                           stages_.empty() ? std::string_view() : stages_.back()->Name());
  // Each run sends to the next; the last to the collector.
  std::vector<std::unique_ptr<StageRun>> runs(stages_.size());
  DocumentSink* next = &output;
  for (size_t i = stages_.size(); i-- > 0;) {
    runs[i] = stages_[i]->Open(*next, budget);
    next = runs[i].get();
  }
  source(*next);
  // In order, so that each run's last output reaches a run still open.
  for (const auto& run : runs) CORVANE_RETURN_IF_ERROR(run->Finish());
  return output.Take();
}

}  // namespace corvane
