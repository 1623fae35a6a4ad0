#include "corvane/query/pipeline_stages.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/query/field_path.h"
#include "corvane/query/operand.h"
#include "corvane/query/sort_spec.h"

namespace corvane {
namespace {

constexpr std::string_view kIdField = "_id";

using DocumentList = std::vector<DocumentPtr>;

class MatchStage final : public Stage {
 public:
  explicit MatchStage(Filter filter) : filter_(std::move(filter)) {}

  Result<DocumentList> Process(DocumentList input) const override {
    std::erase_if(input, [&](const DocumentPtr& doc) { return !filter_.Matches(*doc); });
    return input;
  }

  std::unique_ptr<StageRun> Open(DocumentSink& out) const override {
    class Run final : public StageRun {
     public:
      Run(const Filter& filter, DocumentSink& out) : filter_(filter), out_(out) {}
      void Push(const DocumentPtr& doc) override {
        if (filter_.Matches(*doc)) out_.Push(doc);
      }
      Status Finish() override { return Status::OK(); }

     private:
      const Filter& filter_;
      DocumentSink& out_;
    };
    return std::make_unique<Run>(filter_, out);
  }

  std::optional<StreamReads> ReadsOfStream() const override {
    std::optional<std::vector<std::string>> fields = filter_.TopLevelFields();
    if (!fields) return std::nullopt;
    return StreamReads{std::move(*fields), true};
  }

 private:
  Filter filter_;
};

class ProjectStage final : public Stage {
 public:
  explicit ProjectStage(const DocumentValue& spec) {
    for (const auto& [key, value] : spec.fields()) {
      if (IsTruthy(value)) kept_.emplace_back(key);
    }
  }

  Result<DocumentList> Process(DocumentList input) const override {
    for (DocumentPtr& doc : input) doc = Project(*doc);
    return input;
  }

 private:
  DocumentPtr Project(const DocumentValue& doc) const {
    DocumentPtr result = DocumentValue::Make();
    result->Reserve(kept_.size() + 1);
    for (const FieldPath& path : kept_) {  // byte order, so appends stay sorted
      if (const Value* v = path.Lookup(doc)) result->AppendUnsorted(path.text(), *v);
    }
    result->SortAndDeduplicate();
    if (result->Find(kIdField) == nullptr) {
      if (const Value* id = doc.Find(kIdField)) result->Put(std::string(kIdField), *id);
    }
    return result;
  }

  std::vector<FieldPath> kept_;
};

class SortStage final : public Stage {
 public:
  explicit SortStage(const DocumentValue& spec)
      : spec_(ParseSortSpec(spec, SortSpec::NullOrder::kUnordered)) {}

  Result<DocumentList> Process(DocumentList input) const override {
    spec_.SortDocuments(input);
    return input;
  }

 private:
  SortSpec spec_;
};

class LimitStage final : public Stage {
 public:
  explicit LimitStage(int64_t limit) : limit_(limit) {}

  Result<DocumentList> Process(DocumentList input) const override {
    if (static_cast<uint64_t>(limit_) < input.size()) input.resize(static_cast<size_t>(limit_));
    return input;
  }

 private:
  int64_t limit_;
};

class SkipStage final : public Stage {
 public:
  explicit SkipStage(int64_t skip) : skip_(skip) {}

  Result<DocumentList> Process(DocumentList input) const override {
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, input.size()));
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(skipped));
    return input;
  }

 private:
  int64_t skip_;
};

// A copy of `doc` that shares every value with it, then `value` at `path`
// with only the documents on the path copied.
DocumentPtr WithValueAt(const DocumentValue& doc, const FieldPath& path, Value value) {
  DocumentPtr copy = std::make_shared<DocumentValue>(doc);
  std::unordered_set<const DocumentValue*> fresh;
  SetCopyingPath(*copy, path, std::move(value), fresh);
  return copy;
}

class UnwindStage final : public Stage {
 public:
  explicit UnwindStage(const std::string& path) : path_(path) {}

  Result<DocumentList> Process(DocumentList input) const override {
    DocumentList output;
    output.reserve(input.size());
    for (DocumentPtr& doc : input) {
      const Value* v = path_.Lookup(*doc);
      if (v == nullptr) continue;
      if (!v->IsArray()) {
        output.push_back(std::move(doc));
        continue;
      }
      const ArrayPtr array = v->AsArray();  // keeps the elements alive while copying
      for (const Value& element : array->elements()) {
        output.push_back(WithValueAt(*doc, path_, element));
      }
    }
    return output;
  }

 private:
  FieldPath path_;
};

class AddFieldsStage final : public Stage {
 public:
  explicit AddFieldsStage(const DocumentValue& fields) {
    for (const auto& [key, value] : fields.fields()) fields_.emplace_back(FieldPath(key), value);
  }

  Result<DocumentList> Process(DocumentList input) const override {
    for (DocumentPtr& doc : input) {
      DocumentPtr copy = std::make_shared<DocumentValue>(*doc);
      std::unordered_set<const DocumentValue*> fresh;
      for (const auto& [path, value] : fields_) SetCopyingPath(*copy, path, value, fresh);
      doc = std::move(copy);
    }
    return input;
  }

 private:
  std::vector<std::pair<FieldPath, Value>> fields_;
};

}  // namespace

std::unique_ptr<Stage> NewMatchStage(Filter filter) {
  return std::make_unique<MatchStage>(std::move(filter));
}
std::unique_ptr<Stage> NewProjectStage(const DocumentValue& spec) {
  return std::make_unique<ProjectStage>(spec);
}
std::unique_ptr<Stage> NewSortStage(const DocumentValue& spec) {
  return std::make_unique<SortStage>(spec);
}
std::unique_ptr<Stage> NewLimitStage(int64_t limit) { return std::make_unique<LimitStage>(limit); }
std::unique_ptr<Stage> NewSkipStage(int64_t skip) { return std::make_unique<SkipStage>(skip); }
std::unique_ptr<Stage> NewUnwindStage(const std::string& path) {
  return std::make_unique<UnwindStage>(path);
}
std::unique_ptr<Stage> NewAddFieldsStage(const DocumentValue& fields) {
  return std::make_unique<AddFieldsStage>(fields);
}

}  // namespace corvane
