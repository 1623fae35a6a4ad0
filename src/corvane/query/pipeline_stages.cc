/*
 * Implements the stages behind the factories at the end. Each Stage is an immutable compiled form,
 * and Open makes a StageRun bound to the next sink and the run's budget. A run's Push returns
 * false once it wants no more input, and that answer travels back to the source. Match, project,
 * unwind and addFields share PassingStage and PassingRun, which hold nothing and forward through
 * Derived::Pass. Sort buffers and charges the budget, while limit and skip count down. Stages that
 * change documents build new ones instead of altering their input.
 */
#include "corvane/query/pipeline_stages.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/query/field_path.h"
#include "corvane/query/operand.h"
#include "corvane/query/sort_spec.h"

namespace corvane {
namespace {

constexpr std::string_view kIdField = "_id";

// A run that holds nothing: each document pushed in becomes zero or more
// pushed on at once, by Derived::Pass(doc, out).
template <typename Derived>
class PassingRun : public StageRun {
 public:
  PassingRun(const Derived& stage, DocumentSink& out) : stage_(stage), out_(out) {}
  // Returns what Pass returns, so a false from downstream reaches the source.
  bool Push(const DocumentPtr& doc) override { return stage_.Pass(doc, out_); }
  Status Finish() override { return Status::OK(); }

 private:
  const Derived& stage_;
  DocumentSink& out_;
};

template <typename Derived>
class PassingStage : public Stage {
 public:
  // The run keeps a reference to this stage, so the stage must outlive the run.
  std::unique_ptr<StageRun> Open(DocumentSink& out, MemoryBudget&) const override {
    return std::make_unique<PassingRun<Derived>>(static_cast<const Derived&>(*this), out);
  }
};

class MatchStage final : public PassingStage<MatchStage> {
 public:
  explicit MatchStage(Filter filter) : filter_(std::move(filter)) {}
  std::string_view Name() const override { return "$match"; }

  bool Pass(const DocumentPtr& doc, DocumentSink& out) const {
    // A document that fails the filter is dropped but still returns true, so input keeps coming.
    return !filter_.Matches(*doc) || out.Push(doc);
  }

  std::optional<StreamReads> ReadsOfStream() const override {
    std::optional<std::vector<std::string>> fields = filter_.TopLevelFields();
    if (!fields) return std::nullopt;
    // True because the document itself goes on, so the next stage's reads also count toward the
    // pipeline's input fields.
    return StreamReads{std::move(*fields), true};
  }

 private:
  Filter filter_;
};

class ProjectStage final : public PassingStage<ProjectStage> {
 public:
  explicit ProjectStage(const DocumentValue& spec) {
    for (const auto& [key, value] : spec.Fields()) {
      // {a: 1, b: 0} keeps only a.
      if (IsTruthy(value)) kept_.emplace_back(key);
    }
  }
  std::string_view Name() const override { return "$project"; }

  bool Pass(const DocumentPtr& doc, DocumentSink& out) const { return out.Push(Project(*doc)); }

 private:
  DocumentPtr Project(const DocumentValue& doc) const {
    DocumentPtr result = DocumentValue::Make();
    // One more slot for the _id that may be added below.
    result->Reserve(kept_.size() + 1);
    for (const FieldPath& path : kept_) {  // byte order, so appends stay sorted
      if (const Value* v = path.Lookup(doc)) result->AppendUnsorted(path.Text(), *v);
    }
    // Done before Find is used, since the appends bypassed the document's ordering.
    result->SortAndDeduplicate();
    // _id is copied from the input whenever the kept paths did not produce one.
    if (result->Find(kIdField) == nullptr) {
      if (const Value* id = doc.Find(kIdField)) result->Put(std::string(kIdField), *id);
    }
    return result;
  }

  std::vector<FieldPath> kept_;
};

// Gathers its input, counting every document against the budget, and
// sends it on sorted when the input ends.
class SortStage final : public Stage {
 public:
  explicit SortStage(const DocumentValue& spec)
      : spec_(ParseSortSpec(spec, SortSpec::NullOrder::kUnordered)) {}
  std::string_view Name() const override { return "$sort"; }

  std::unique_ptr<StageRun> Open(DocumentSink& out, MemoryBudget& budget) const override {
    return std::make_unique<Run>(*this, out, budget);
  }

 private:
  class Run final : public StageRun {
   public:
    Run(const SortStage& stage, DocumentSink& out, MemoryBudget& budget)
        : stage_(stage), out_(out), budget_(budget) {}

    bool Push(const DocumentPtr& doc) override {
      // After a failed charge the run refuses everything, so the source stops.
      if (!failure_.Ok()) return false;
      const int64_t bytes = ListedFootprint(*doc);
      // held_ includes the failed charge too, because Charge keeps the bytes counted either way.
      held_ += bytes;
      failure_ = budget_.Charge(bytes, stage_.Name());
      if (!failure_.Ok()) {
        // Swapping with an empty vector frees the buffer itself, not just the elements.
        std::vector<DocumentPtr>().swap(input_);
        return false;
      }
      input_.push_back(doc);
      return true;
    }

    Status Finish() override {
      if (!failure_.Ok()) return failure_;
      stage_.spec_.SortDocuments(input_);
      // Each document stops counting here as it starts counting wherever
      // it is held next.
      for (DocumentPtr& doc : input_) {
        const int64_t bytes = ListedFootprint(*doc);
        budget_.Release(bytes);
        held_ -= bytes;
        const DocumentPtr sent = std::move(doc);
        // Moving out of input_ means the sort drops its reference once the push returns; a false
        // stops sending and leaves the rest in input_, still charged.
        if (!out_.Push(sent)) break;
      }
      input_.clear();
      budget_.Release(held_);  // what a later stage did not want
      held_ = 0;
      return Status::OK();
    }

   private:
    const SortStage& stage_;
    DocumentSink& out_;
    MemoryBudget& budget_;
    std::vector<DocumentPtr> input_;
    int64_t held_ = 0;  // charged for input_
    // Set by the first failing charge and returned by Finish.
    Status failure_;
  };

  SortSpec spec_;
};

class LimitStage final : public Stage {
 public:
  explicit LimitStage(int64_t limit) : limit_(limit) {}
  std::string_view Name() const override { return "$limit"; }

  std::unique_ptr<StageRun> Open(DocumentSink& out, MemoryBudget&) const override {
    // Counts read by ReadCount are never negative, so the cast keeps the value.
    return std::make_unique<Run>(static_cast<uint64_t>(limit_), out);
  }

 private:
  // Wants no more once it has passed on `limit` documents.
  class Run final : public StageRun {
   public:
    Run(uint64_t limit, DocumentSink& out) : left_(limit), out_(out) {}
    bool Push(const DocumentPtr& doc) override {
      // A limit of 0 refuses even the first document.
      if (left_ == 0) return false;
      --left_;
      // Returns false with the last allowed document, so the source stops without offering one
      // more: with limit 2, the second push passes its document on and returns false.
      return out_.Push(doc) && left_ > 0;
    }
    Status Finish() override { return Status::OK(); }

   private:
    uint64_t left_;
    DocumentSink& out_;
  };

  int64_t limit_;
};

class SkipStage final : public Stage {
 public:
  explicit SkipStage(int64_t skip) : skip_(skip) {}
  std::string_view Name() const override { return "$skip"; }

  std::unique_ptr<StageRun> Open(DocumentSink& out, MemoryBudget&) const override {
    return std::make_unique<Run>(static_cast<uint64_t>(skip_), out);
  }

 private:
  class Run final : public StageRun {
   public:
    Run(uint64_t skip, DocumentSink& out) : left_(skip), out_(out) {}
    bool Push(const DocumentPtr& doc) override {
      // Once the count is spent, every document goes on and downstream decides whether to
      // continue.
      if (left_ == 0) return out_.Push(doc);
      --left_;
      // A skipped document still asks for more.
      return true;
    }
    Status Finish() override { return Status::OK(); }

   private:
    uint64_t left_;
    DocumentSink& out_;
  };

  int64_t skip_;
};

// A copy of `doc` that shares every value with it, then `value` at `path`
// with only the documents on the path copied.
DocumentPtr WithValueAt(const DocumentValue& doc, const FieldPath& path, Value value) {
  // A new document object with its own field slots; nested documents and arrays are still shared
  // with `doc`.
  DocumentPtr copy = std::make_shared<DocumentValue>(doc);
  std::unordered_set<const DocumentValue*> fresh;
  SetCopyingPath(*copy, path, std::move(value), fresh);
  return copy;
}

// Sends each copy on as it is made, so that a later "$limit" ends the
// unwinding once it has its documents.
class UnwindStage final : public PassingStage<UnwindStage> {
 public:
  explicit UnwindStage(const std::string& path) : path_(path) {}
  std::string_view Name() const override { return "$unwind"; }

  bool Pass(const DocumentPtr& doc, DocumentSink& out) const {
    const Value* v = path_.Lookup(*doc);
    // A missing path drops the document; a value that is not an array passes it on unchanged.
    if (v == nullptr) return true;
    if (!v->IsArray()) return out.Push(doc);
    const ArrayPtr array = v->AsArray();  // keeps the elements alive while copying
    for (const Value& element : array->Elements()) {
      // One output per element, with the element in place of the array: {a: [1, 2]} gives {a: 1}
      // and then {a: 2}. An empty array gives nothing but still asks for more.
      if (!out.Push(WithValueAt(*doc, path_, element))) return false;
    }
    return true;
  }

 private:
  FieldPath path_;
};

class AddFieldsStage final : public PassingStage<AddFieldsStage> {
 public:
  explicit AddFieldsStage(const DocumentValue& fields) {
    for (const auto& [key, value] : fields.Fields()) fields_.emplace_back(FieldPath(key), value);
  }
  std::string_view Name() const override { return "$addFields"; }

  bool Pass(const DocumentPtr& doc, DocumentSink& out) const {
    // The input is never changed: each document gets a new top-level copy, and nested documents
    // are copied only where a path enters them.
    DocumentPtr copy = std::make_shared<DocumentValue>(*doc);
    std::unordered_set<const DocumentValue*> fresh;
    // One fresh set serves all fields of a document, so a nested document already copied for an
    // earlier field is reused rather than copied again.
    for (const auto& [path, value] : fields_) SetCopyingPath(*copy, path, value, fresh);
    return out.Push(copy);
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
