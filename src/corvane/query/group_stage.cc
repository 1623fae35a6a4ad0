#include "corvane/query/group_stage.h"

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvane/query/field_path.h"
#include "corvane/query/operand.h"
#include "corvane/query/value_order.h"

namespace corvane {
namespace {

constexpr std::string_view kNullKey = "null";

using DocumentList = std::vector<DocumentPtr>;

enum class AccumulatorKind { kSum, kAvg, kMin, kMax, kFirst, kLast, kPush, kAddToSet, kUnknown };

AccumulatorKind KindOf(std::string_view op) {
  if (op == "$sum") return AccumulatorKind::kSum;
  if (op == "$avg") return AccumulatorKind::kAvg;
  if (op == "$min") return AccumulatorKind::kMin;
  if (op == "$max") return AccumulatorKind::kMax;
  if (op == "$first") return AccumulatorKind::kFirst;
  if (op == "$last") return AccumulatorKind::kLast;
  if (op == "$push") return AccumulatorKind::kPush;
  if (op == "$addToSet") return AccumulatorKind::kAddToSet;
  return AccumulatorKind::kUnknown;
}

struct Accumulator {
  std::string name;  // the output field
  AccumulatorKind kind;
  std::optional<FieldPath> path;  // set when the argument is a string
};

// The running state of one accumulator in one group. Each document is
// folded in as it arrives, so the input is walked once for the group key and
// every accumulator together; the results are those of one pass per
// accumulator over the group's documents in input order.
struct Accumulation {
  // "$sum" and "$avg" add every number both ways: the integer sum (wrapping
  // on overflow, as 64-bit addition) is the result only while no double has
  // been added, since truncating fractions makes money totals wrong.
  uint64_t integer_sum = 0;
  double double_sum = 0;
  bool saw_double = false;
  std::optional<Value> chosen;  // "$min", "$max", "$first", "$last"
  bool seen_first = false;
  std::vector<Value> values;              // "$push", "$addToSet"
  std::unordered_set<std::string> texts;  // "$addToSet": String forms kept
};

void Choose(Accumulation& state, const Value* v) {
  if (v == nullptr) {
    state.chosen.reset();
  } else {
    state.chosen = *v;
  }
}

void AddNumber(const Value& v, Accumulation& state) {
  if (v.IsDouble()) {
    state.double_sum += v.AsDouble();
    state.saw_double = true;
  } else if (v.IsInt32() || v.IsInt64()) {
    const int64_t n = v.IsInt32() ? v.AsInt32() : v.AsInt64();
    state.integer_sum += static_cast<uint64_t>(n);
    state.double_sum += static_cast<double>(n);
  }
}

// Folds `doc` into `state`. Values are copied (which shares embedded
// documents and arrays), never pointed to: the state keeps no reference to
// `doc`, whose fields may change once the fold returns.
void Fold(const Accumulator& acc, const DocumentValue& doc, Accumulation& state) {
  const Value* v = acc.path ? acc.path->Lookup(doc) : nullptr;
  switch (acc.kind) {
    case AccumulatorKind::kSum:
    case AccumulatorKind::kAvg:
      if (v != nullptr) AddNumber(*v, state);  // values that are not numbers add nothing
      break;
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax: {
      if (v == nullptr) break;
      if (!state.chosen) {
        Choose(state, v);
        break;
      }
      const std::optional<int> c = TryCompare(*v, *state.chosen);
      if (c && (acc.kind == AccumulatorKind::kMin ? *c < 0 : *c > 0)) Choose(state, v);
      break;
    }
    case AccumulatorKind::kFirst:
      if (!state.seen_first) Choose(state, v);
      state.seen_first = true;
      break;
    case AccumulatorKind::kLast:
      Choose(state, v);
      break;
    case AccumulatorKind::kPush:
      if (v != nullptr) state.values.push_back(*v);
      break;
    case AccumulatorKind::kAddToSet:
      if (v != nullptr && state.texts.insert(v->String()).second) state.values.push_back(*v);
      break;
    case AccumulatorKind::kUnknown:
      break;
  }
}

Value FinalValue(const Accumulator& acc, Accumulation& state, size_t group_size) {
  switch (acc.kind) {
    case AccumulatorKind::kSum: {
      if (acc.path && state.saw_double) return Value::Double(state.double_sum);
      // Without a path every document counts one.
      const int64_t sum =
          acc.path ? static_cast<int64_t>(state.integer_sum) : static_cast<int64_t>(group_size);
      if (sum >= INT32_MIN && sum <= INT32_MAX) return Value::Int32(static_cast<int32_t>(sum));
      return Value::Int64(sum);
    }
    case AccumulatorKind::kAvg:
      return Value::Double(group_size == 0 ? 0
                                           : state.double_sum / static_cast<double>(group_size));
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax:
    case AccumulatorKind::kFirst:
    case AccumulatorKind::kLast:
      return state.chosen ? std::move(*state.chosen) : Value::Null();
    case AccumulatorKind::kPush:
    case AccumulatorKind::kAddToSet:
      return Value::Array(ArrayValue::Make(std::move(state.values)));
    case AccumulatorKind::kUnknown:
      break;
  }
  return Value::Int32(0);
}

class GroupStage final : public Stage {
 public:
  explicit GroupStage(const DocumentValue& spec) {
    for (const auto& [name, value] : spec.fields()) {  // byte order
      if (name == "_id") {
        if (value.IsString() && !value.AsString().empty()) id_path_.emplace(value.AsString());
        continue;
      }
      if (!value.IsDocument()) continue;
      for (const auto& [op, argument] : value.AsDocument()->fields()) {
        std::optional<FieldPath> path;
        if (argument.IsString()) path.emplace(argument.AsString());
        accumulators_.push_back({name, KindOf(op), std::move(path)});
      }
    }
  }

  Result<DocumentList> Process(DocumentList input) const override {
    Collector output;
    Run run(*this, output);
    for (const DocumentPtr& doc : input) run.Push(doc);
    CORVANE_RETURN_IF_ERROR(run.Finish());
    return std::move(output.docs);
  }

  std::unique_ptr<StageRun> Open(DocumentSink& out) const override {
    return std::make_unique<Run>(*this, out);
  }

  // The key and the accumulators read one path each; folding copies values.
  std::optional<StreamReads> ReadsOfStream() const override {
    std::vector<std::string> fields;
    if (id_path_) fields.push_back(id_path_->segments().front());
    for (const Accumulator& acc : accumulators_) {
      if (acc.path && acc.kind != AccumulatorKind::kUnknown) {
        fields.push_back(acc.path->segments().front());
      }
    }
    SortFieldNames(fields);
    return StreamReads{std::move(fields), false};
  }

 private:
  class Collector final : public DocumentSink {
   public:
    void Push(const DocumentPtr& doc) override { docs.push_back(doc); }
    DocumentList docs;
  };

  // Folds each document into its group as it arrives; emits the groups at
  // Finish.
  class Run final : public StageRun {
   public:
    Run(const GroupStage& stage, DocumentSink& out) : stage_(stage), out_(out) {}

    void Push(const DocumentPtr& doc) override {
      std::string text;  // the key's text when it is not a string already
      Group& group = GroupOf(stage_.KeyOf(*doc, text));
      ++group.size;
      for (size_t a = 0; a < stage_.accumulators_.size(); ++a) {
        Fold(stage_.accumulators_[a], *doc, group.states[a]);
      }
    }

    Status Finish() override {
      for (Group& group : groups_) {
        DocumentPtr result = DocumentValue::Make();
        result->Put("_id", Value::String(std::move(group.key)));
        for (size_t a = 0; a < stage_.accumulators_.size(); ++a) {
          const Accumulator& acc = stage_.accumulators_[a];
          result->Set(acc.name, FinalValue(acc, group.states[a], group.size));
        }
        out_.Push(result);
      }
      groups_.clear();
      return Status::OK();
    }

   private:
    struct Group {
      std::string key;
      size_t size = 0;
      std::vector<Accumulation> states;
    };
    // Looks keys up without building a string for them.
    struct KeyHash {
      using is_transparent = void;
      size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    Group& GroupOf(std::string_view key) {
      auto slot = index_.find(key);
      if (slot == index_.end()) {
        slot = index_.emplace(std::string(key), groups_.size()).first;
        groups_.push_back({std::string(key), 0,
                           std::vector<Accumulation>(stage_.accumulators_.size())});
      }
      return groups_[slot->second];
    }

    const GroupStage& stage_;
    DocumentSink& out_;
    std::vector<Group> groups_;  // in order of appearance
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
  };

  // The String form of the value at the "_id" path, or "null"; `text` holds
  // it when it had to be made.
  std::string_view KeyOf(const DocumentValue& doc, std::string& text) const {
    const Value* v = id_path_ ? id_path_->Lookup(doc) : nullptr;
    if (v == nullptr) return kNullKey;
    if (v->IsString()) return v->AsString();
    text = v->String();
    return text;
  }

  std::optional<FieldPath> id_path_;  // absent: every document is in group "null"
  std::vector<Accumulator> accumulators_;
};

}  // namespace

std::unique_ptr<Stage> NewGroupStage(const DocumentValue& spec) {
  return std::make_unique<GroupStage>(spec);
}

}  // namespace corvane
