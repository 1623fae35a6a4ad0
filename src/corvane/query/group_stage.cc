#include "corvane/query/group_stage.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "corvane/json/value_text.h"
#include "corvane/query/field_path.h"
#include "corvane/query/operand.h"
#include "corvane/query/value_order.h"

namespace corvane {
namespace {

constexpr std::string_view kNullKey = "null";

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

// The running state of one accumulator in one group, of the form its kind
// needs. Each document is folded in as it arrives, so the input is walked
// once for the group key and every accumulator together; the results are
// those of one pass per accumulator over the group's documents in input
// order.
//
// "$sum" and "$avg" add every number both ways: the integer sum (wrapping
// on overflow, as 64-bit addition) is the result only while no double has
// been added, since truncating fractions makes money totals wrong.
struct SumState {
  uint64_t integer_sum = 0;
  double double_sum = 0;
  bool saw_double = false;
};
// "$min", "$max", "$first", "$last".
struct ChoiceState {
  std::optional<Value> chosen;
  bool seen_first = false;
};
// "$push", "$addToSet" (which also keeps the text forms it has taken).
struct ListState {
  std::vector<Value> values;
  std::unique_ptr<std::unordered_set<std::string>> texts;
};
using Accumulation = std::variant<std::monostate, SumState, ChoiceState, ListState>;

Accumulation InitialState(AccumulatorKind kind) {
  switch (kind) {
    case AccumulatorKind::kSum:
    case AccumulatorKind::kAvg:
      return SumState{};
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax:
    case AccumulatorKind::kFirst:
    case AccumulatorKind::kLast:
      return ChoiceState{};
    case AccumulatorKind::kPush:
    case AccumulatorKind::kAddToSet:
      return ListState{};
    case AccumulatorKind::kUnknown:
      break;
  }
  return std::monostate{};
}

// The state InitialState made for the accumulator's kind, taken without
// the check std::get would make on the path of every document.
template <typename State>
State& StateOf(Accumulation& state) {
  return *std::get_if<State>(&state);
}

// An entry of a hash set of strings or of the group index: the node, its
// links and the bucket that points to it.
constexpr int64_t kHashEntryBytes = 64;

// Each returns the change in the bytes the state holds (memory_budget.h).

int64_t Choose(ChoiceState& state, const Value* v) {
  const int64_t before = state.chosen ? ValueFootprint(*state.chosen) : 0;
  if (v == nullptr) {
    state.chosen.reset();
  } else {
    state.chosen = *v;
  }
  return (state.chosen ? ValueFootprint(*state.chosen) : 0) - before;
}

int64_t Append(ListState& state, const Value& v) {
  state.values.push_back(v);
  return static_cast<int64_t>(sizeof(Value)) + ValueFootprint(v);
}

void AddNumber(const Value& v, SumState& state) {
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
int64_t Fold(const Accumulator& acc, const DocumentValue& doc, Accumulation& state) {
  const Value* v = acc.path ? acc.path->Lookup(doc) : nullptr;
  switch (acc.kind) {
    case AccumulatorKind::kSum:
    case AccumulatorKind::kAvg:
      if (v != nullptr) AddNumber(*v, StateOf<SumState>(state));  // non-numbers add nothing
      return 0;
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax: {
      if (v == nullptr) return 0;
      ChoiceState& choice = StateOf<ChoiceState>(state);
      if (!choice.chosen) return Choose(choice, v);
      const std::optional<int> c = TryCompare(*v, *choice.chosen);
      if (c && (acc.kind == AccumulatorKind::kMin ? *c < 0 : *c > 0)) return Choose(choice, v);
      return 0;
    }
    case AccumulatorKind::kFirst: {
      ChoiceState& choice = StateOf<ChoiceState>(state);
      if (choice.seen_first) return 0;
      choice.seen_first = true;
      return Choose(choice, v);
    }
    case AccumulatorKind::kLast:
      return Choose(StateOf<ChoiceState>(state), v);
    case AccumulatorKind::kPush:
      return v == nullptr ? 0 : Append(StateOf<ListState>(state), *v);
    case AccumulatorKind::kAddToSet: {
      if (v == nullptr) return 0;
      ListState& list = StateOf<ListState>(state);
      if (!list.texts) list.texts = std::make_unique<std::unordered_set<std::string>>();
      auto [text, taken] = list.texts->insert(ValueString(*v));
      if (!taken) return 0;
      return Append(list, *v) + kHashEntryBytes + StringFootprint(*text);
    }
    case AccumulatorKind::kUnknown:
      break;
  }
  return 0;
}

Value FinalValue(const Accumulator& acc, Accumulation& state, size_t group_size) {
  switch (acc.kind) {
    case AccumulatorKind::kSum: {
      const SumState& sum = StateOf<SumState>(state);
      if (acc.path && sum.saw_double) return Value::Double(sum.double_sum);
      // Without a path every document counts one.
      const int64_t total =
          acc.path ? static_cast<int64_t>(sum.integer_sum) : static_cast<int64_t>(group_size);
      if (total >= INT32_MIN && total <= INT32_MAX)
        return Value::Int32(static_cast<int32_t>(total));
      return Value::Int64(total);
    }
    case AccumulatorKind::kAvg:
      return Value::Double(group_size == 0 ? 0
                                           : StateOf<SumState>(state).double_sum /
                                                 static_cast<double>(group_size));
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax:
    case AccumulatorKind::kFirst:
    case AccumulatorKind::kLast: {
      ChoiceState& choice = StateOf<ChoiceState>(state);
      return choice.chosen ? std::move(*choice.chosen) : Value::Null();
    }
    case AccumulatorKind::kPush:
    case AccumulatorKind::kAddToSet:
      return Value::Array(ArrayValue::Make(std::move(StateOf<ListState>(state).values)));
    case AccumulatorKind::kUnknown:
      break;
  }
  return Value::Int32(0);
}

class GroupStage final : public Stage {
 public:
  explicit GroupStage(const DocumentValue& spec) {
    for (const auto& [name, value] : spec.Fields()) {  // byte order
      if (name == "_id") {
        if (value.IsString() && !value.AsString().empty()) id_path_.emplace(value.AsString());
        continue;
      }
      if (!value.IsDocument()) continue;
      for (const auto& [op, argument] : value.AsDocument()->Fields()) {
        std::optional<FieldPath> path;
        if (argument.IsString()) path.emplace(argument.AsString());
        accumulators_.push_back({name, KindOf(op), std::move(path)});
      }
    }
  }

  std::string_view Name() const override { return "$group"; }

  std::unique_ptr<StageRun> Open(DocumentSink& out, MemoryBudget& budget) const override {
    return std::make_unique<Run>(*this, out, budget);
  }

  // The key and the accumulators read one path each; folding copies values.
  std::optional<StreamReads> ReadsOfStream() const override {
    std::vector<std::string> fields;
    if (id_path_) fields.push_back(id_path_->Segments().front());
    for (const Accumulator& acc : accumulators_) {
      if (acc.path && acc.kind != AccumulatorKind::kUnknown) {
        fields.push_back(acc.path->Segments().front());
      }
    }
    SortFieldNames(fields);
    return StreamReads{std::move(fields), false};
  }

 private:
  // Folds each document into its group as it arrives; emits the groups at
  // Finish. A group's state is made when its first document arrives and
  // counted against the budget before it is made, as is all it grows by.
  class Run final : public StageRun {
   public:
    Run(const GroupStage& stage, DocumentSink& out, MemoryBudget& budget)
        : stage_(stage), out_(out), budget_(budget) {}

    bool Push(const DocumentPtr& doc) override {
      if (!failure_.Ok()) return false;
      std::string text;  // the key's text when it is not a string already
      Group* group = GroupOf(stage_.KeyOf(*doc, text));
      if (group == nullptr) return false;
      ++group->size;
      int64_t grown = 0;
      for (size_t a = 0; a < stage_.accumulators_.size(); ++a) {
        grown += Fold(stage_.accumulators_[a], *doc, group->states[a]);
      }
      return grown == 0 || Charge(*group, grown);
    }

    Status Finish() override {
      if (!failure_.Ok()) return failure_;
      for (Group& group : groups_) {
        DocumentPtr result = DocumentValue::Make();
        result->Put("_id", Value::String(std::move(group.key)));
        for (size_t a = 0; a < stage_.accumulators_.size(); ++a) {
          const Accumulator& acc = stage_.accumulators_[a];
          result->Set(acc.name, FinalValue(acc, group.states[a], group.size));
        }
        // The group stops counting here; its output counts wherever it is
        // held next.
        std::vector<Accumulation>().swap(group.states);
        budget_.Release(group.held);
        held_ -= group.held;
        if (!out_.Push(result)) break;
      }
      Clear();
      return Status::OK();
    }

   private:
    struct Group {
      std::string key;
      size_t size = 0;
      std::vector<Accumulation> states;
      int64_t held = 0;  // bytes charged for this group
    };
    // Looks keys up without building a string for them.
    struct KeyHash {
      using is_transparent = void;
      size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    // The group of `key`, made when missing; null when the budget has no
    // room for a new one.
    Group* GroupOf(std::string_view key) {
      auto slot = index_.find(key);
      if (slot != index_.end()) return &groups_[slot->second];
      const size_t accumulators = stage_.accumulators_.size();
      Group fresh{std::string(key), 0, {}, 0};
      // The group, its key twice (in the group and the index) and its state.
      const int64_t bytes =
          static_cast<int64_t>(sizeof(Group) + accumulators * sizeof(Accumulation)) +
          kHashEntryBytes + 2 * StringFootprint(fresh.key);
      if (!Charge(fresh, bytes)) return nullptr;
      fresh.states.reserve(accumulators);
      for (const Accumulator& acc : stage_.accumulators_) {
        fresh.states.push_back(InitialState(acc.kind));
      }
      index_.emplace(fresh.key, groups_.size());
      groups_.push_back(std::move(fresh));
      return &groups_.back();
    }

    // Counts `bytes` more for `group`; on failure frees every group.
    bool Charge(Group& group, int64_t bytes) {
      group.held += bytes;
      held_ += bytes;
      failure_ = budget_.Charge(bytes, stage_.Name());
      if (failure_.Ok()) return true;
      Clear();
      return false;
    }

    void Clear() {
      budget_.Release(held_);
      held_ = 0;
      std::vector<Group>().swap(groups_);
      decltype(index_)().swap(index_);
    }

    const GroupStage& stage_;
    DocumentSink& out_;
    MemoryBudget& budget_;
    std::vector<Group> groups_;  // in order of appearance
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
    int64_t held_ = 0;  // charged for all groups
    Status failure_;
  };

  // The text form (ValueString) of the value at the "_id" path, or "null"; `text` holds
  // it when it had to be made.
  std::string_view KeyOf(const DocumentValue& doc, std::string& text) const {
    const Value* v = id_path_ ? id_path_->Lookup(doc) : nullptr;
    if (v == nullptr) return kNullKey;
    if (v->IsString()) return v->AsString();
    text = ValueString(*v);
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
