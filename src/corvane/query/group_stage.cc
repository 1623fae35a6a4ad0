#include "corvane/query/group_stage.h"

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
  uint64_t integer_sum = 0;       // "$sum": wraps on overflow, as 64-bit addition
  double double_sum = 0;          // "$avg"
  const Value* chosen = nullptr;  // "$min", "$max", "$first", "$last"
  bool seen_first = false;
  std::vector<Value> values;              // "$push", "$addToSet"
  std::unordered_set<std::string> texts;  // "$addToSet": String forms kept
};

// Folds `doc` into `state`. Values are pointed to, not copied: the input
// documents outlive the group stage's run.
void Fold(const Accumulator& acc, const DocumentValue& doc, Accumulation& state) {
  const Value* v = acc.path ? acc.path->Lookup(doc) : nullptr;
  switch (acc.kind) {
    case AccumulatorKind::kSum:
      if (v != nullptr) state.integer_sum += static_cast<uint64_t>(ToInt64(*v));
      break;
    case AccumulatorKind::kAvg:
      if (v != nullptr) state.double_sum += static_cast<double>(ToInt64(*v));
      break;
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax: {
      if (v == nullptr) break;
      if (state.chosen == nullptr) {
        state.chosen = v;
        break;
      }
      const std::optional<int> c = TryCompare(*v, *state.chosen);
      if (c && (acc.kind == AccumulatorKind::kMin ? *c < 0 : *c > 0)) state.chosen = v;
      break;
    }
    case AccumulatorKind::kFirst:
      if (!state.seen_first) state.chosen = v;
      state.seen_first = true;
      break;
    case AccumulatorKind::kLast:
      state.chosen = v;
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

Value Finish(const Accumulator& acc, Accumulation& state, size_t group_size) {
  switch (acc.kind) {
    case AccumulatorKind::kSum: {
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
      return state.chosen != nullptr ? *state.chosen : Value::Null();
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
    struct Group {
      std::string key;
      size_t size = 0;
      std::vector<Accumulation> states;
    };
    std::vector<Group> groups;  // in order of appearance
    std::unordered_map<std::string, size_t> index;
    for (const DocumentPtr& doc : input) {
      std::string key = KeyOf(*doc);
      auto [slot, inserted] = index.try_emplace(key, groups.size());
      if (inserted)
        groups.push_back({std::move(key), 0, std::vector<Accumulation>(accumulators_.size())});
      Group& group = groups[slot->second];
      ++group.size;
      for (size_t a = 0; a < accumulators_.size(); ++a)
        Fold(accumulators_[a], *doc, group.states[a]);
    }
    DocumentList output;
    output.reserve(groups.size());
    for (Group& group : groups) {
      DocumentPtr result = DocumentValue::Make();
      result->Put("_id", Value::String(std::move(group.key)));
      for (size_t a = 0; a < accumulators_.size(); ++a) {
        result->Set(accumulators_[a].name, Finish(accumulators_[a], group.states[a], group.size));
      }
      output.push_back(std::move(result));
    }
    return output;  // `input` kept every pointed-to value alive until here
  }

 private:
  // The String form of the value at the "_id" path, or "null".
  std::string KeyOf(const DocumentValue& doc) const {
    const Value* v = id_path_ ? id_path_->Lookup(doc) : nullptr;
    return v != nullptr ? v->String() : std::string(kNullKey);
  }

  std::optional<FieldPath> id_path_;  // absent: every document is in group "null"
  std::vector<Accumulator> accumulators_;
};

}  // namespace

std::unique_ptr<Stage> NewGroupStage(const DocumentValue& spec) {
  return std::make_unique<GroupStage>(spec);
}

}  // namespace corvane
