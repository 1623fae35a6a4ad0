/*
 * Compiles an update document into operator objects that change a document in place.
 * UpdateCompiler walks the top-level keys in byte order and checks path depths. It looks each "$"
 * key up in kOperators (compiling "$rename" apart) and turns a plain key into a "$set" of that one
 * field. It wraps several results in a MultiOperator that applies them in that order. Most
 * operators derive from PathOperator, which keeps each (path, operand) pair of its argument and
 * calls ApplyOne per pair; ApplyOne cannot fail and leaves a value of the wrong kind as it was.
 * FindForUpdate is the shared way to reach an existing value for changing.
 */
#include "corvane/query/update_operator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/clock.h"
#include "corvane/query/field_path.h"
#include "corvane/query/value_order.h"
#include "corvane/query/value_set.h"

namespace corvane {
namespace {

// Lists at least this long are looked up in a ValueSet by "$pullAll".
constexpr size_t kPullAllHashThreshold = 16;

// The value at `path` for changing in place, or nullptr when missing.
Value* FindForUpdate(DocumentValue& doc, const FieldPath& path) {
  const std::vector<std::string>& segments = path.Segments();
  DocumentValue* current = &doc;
  // Also returns nullptr when a middle segment holds a non-document; callers treat that the same
  // as a missing field and go to doc.Set.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    Value* step = current->FindMutable(segments[i]);
    if (step == nullptr || !step->IsDocument()) return nullptr;
    current = step->AsDocument().get();
  }
  return current->FindMutable(segments.back());
}

std::optional<Value> AddNumbers(const Value& a, const Value& b) {
  // Adding through uint32_t makes overflow wrap; for example Int32 2147483647 plus 1 gives
  // -2147483648.
  if (a.IsInt32() && b.IsInt32()) {  // wraps on overflow
    return Value::Int32(static_cast<int32_t>(static_cast<uint32_t>(a.AsInt32()) +
                                             static_cast<uint32_t>(b.AsInt32())));
  }
  const bool a_int = a.IsInt32() || a.IsInt64();
  const bool b_int = b.IsInt32() || b.IsInt64();
  // Any mix of Int32 and Int64 gives an Int64; for example Int32 5 plus Int64 7 gives Int64 12.
  if (a_int && b_int) {  // 64-bit, wrapping on overflow
    const int64_t x = a.IsInt32() ? a.AsInt32() : a.AsInt64();
    const int64_t y = b.IsInt32() ? b.AsInt32() : b.AsInt64();
    return Value::Int64(static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y)));
  }
  // Once either side is a double the sum is a double; for example Int64 2 plus Double 0.5 gives
  // 2.5.
  if (a.IsNumeric() && b.IsNumeric()) {
    auto as_double = [](const Value& v) {
      return v.IsDouble() ? v.AsDouble()
                          : static_cast<double>(v.IsInt32() ? v.AsInt32() : v.AsInt64());
    };
    return Value::Double(as_double(a) + as_double(b));
  }
  // A non-numeric side gives no value, so "$inc" leaves the field unchanged.
  return std::nullopt;
}

// Only products of the same kind; integers wrap on overflow.
std::optional<Value> MultiplyNumbers(const Value& a, const Value& b) {
  // Mixed kinds give no value, so "$mul" of Int32 3 by Double 2.0 leaves the field at 3.
  if (a.IsInt32() && b.IsInt32()) {
    return Value::Int32(static_cast<int32_t>(static_cast<uint32_t>(a.AsInt32()) *
                                             static_cast<uint32_t>(b.AsInt32())));
  }
  if (a.IsInt64() && b.IsInt64()) {
    return Value::Int64(static_cast<int64_t>(static_cast<uint64_t>(a.AsInt64()) *
                                             static_cast<uint64_t>(b.AsInt64())));
  }
  if (a.IsDouble() && b.IsDouble()) return Value::Double(a.AsDouble() * b.AsDouble());
  return std::nullopt;
}

// True when `v` is a number equal to `target` (1 or -1).
bool IsNumberEqualTo(const Value& v, int target) {
  if (v.IsInt32()) return v.AsInt32() == target;
  if (v.IsInt64()) return v.AsInt64() == target;
  // A double matches only when exactly equal, so 1.0 counts as 1 but 0.999 does not.
  if (v.IsDouble()) return v.AsDouble() == target;
  return false;
}

bool ContainsEqual(const std::vector<Value>& elements, const Value& v) {
  for (const Value& e : elements) {
    // A linear scan with Value::Equal, O(n) per call.
    if (e.Equal(v)) return true;
  }
  return false;
}

Value SingleElementArray(const Value& element) {
  // The element is cloned so the new array holds its own copy, not the compiled operand.
  return Value::Array(ArrayValue::Make(std::vector<Value>{element.Clone()}));
}

// An operator that treats each path of its argument document on its own.
class PathOperator : public UpdateOperator {
 public:
  explicit PathOperator(const DocumentValue& argument) {
    updates_.reserve(argument.FieldCount());
    // Pairs are kept in the argument's byte order, which is also the order Apply visits them.
    for (const auto& [path, operand] : argument.Fields()) {  // byte order
      updates_.emplace_back(FieldPath(path), operand);
    }
  }

  Status Apply(DocumentValue& doc) const final {
    // Later paths see the changes of earlier ones in the same document; the result is always OK.
    for (const auto& [path, operand] : updates_) ApplyOne(doc, path, operand);
    return Status::OK();
  }

 protected:
  virtual void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& operand) const = 0;

 private:
  std::vector<std::pair<FieldPath, Value>> updates_;
};

class SetOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& value) const override {
    // Set takes the dotted text; cloning gives each updated document its own value instead of the
    // compiled operand.
    doc.Set(path.Text(), value.Clone());
  }
};

class UnsetOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value&) const override {
    doc.Delete(path.Text());
  }
};

class IncOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& increment) const override {
    Value* current = FindForUpdate(doc, path);
    if (current == nullptr) {
      // A missing field receives the increment itself, whatever its kind: {"n": "x"} stores "x".
      doc.Set(path.Text(), increment.Clone());
    } else if (std::optional<Value> sum = AddNumbers(*current, increment)) {
      *current = std::move(*sum);
    }
  }
};

class MulOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& factor) const override {
    Value* current = FindForUpdate(doc, path);
    if (current == nullptr) {
      // A missing field receives the factor itself, not zero: {"n": 3} on a document without n
      // stores 3.
      doc.Set(path.Text(), factor.Clone());
    } else if (std::optional<Value> product = MultiplyNumbers(*current, factor)) {
      *current = std::move(*product);
    }
  }
};

// "$min" (keep_smaller) and "$max".
class MinMaxOperator final : public PathOperator {
 public:
  MinMaxOperator(const DocumentValue& argument, bool keep_smaller)
      : PathOperator(argument), keep_smaller_(keep_smaller) {}

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& candidate) const override {
    Value* current = FindForUpdate(doc, path);
    if (current == nullptr) {
      doc.Set(path.Text(), candidate.Clone());
      return;
    }
    // Incomparable kinds give no value and leave the field; "$min" {"a": 3} over a = 5 replaces it
    // with 3, and a tie keeps the current value.
    const std::optional<int> c = TryCompare(*current, candidate);
    if (c && (keep_smaller_ ? *c > 0 : *c < 0)) *current = candidate.Clone();
  }

  bool keep_smaller_;
};

// "$push" (unique = false) and "$addToSet". The operand is appended as one
// element even when it is an array.
class PushOperator final : public PathOperator {
 public:
  PushOperator(const DocumentValue& argument, bool unique)
      : PathOperator(argument), unique_(unique) {}

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& element) const override {
    Value* current = FindForUpdate(doc, path);
    if (current == nullptr) {
      // An array operand ends up nested: {"a": [1, 2]} on a missing a stores [[1, 2]].
      doc.Set(path.Text(), SingleElementArray(element));
      return;
    }
    // An existing non-array field is left unchanged.
    if (!current->IsArray()) return;
    std::vector<Value>& elements = current->AsArray()->MutableElements();
    // "$addToSet" compares with Value::Equal against every element, so each push costs O(n).
    if (unique_ && ContainsEqual(elements, element)) return;
    elements.push_back(element.Clone());
  }

  bool unique_;
};

class PullOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& unwanted) const override {
    Value* current = FindForUpdate(doc, path);
    if (current == nullptr || !current->IsArray()) return;
    // Removes every element equal to the operand, not only the first.
    std::erase_if(current->AsArray()->MutableElements(),
                  [&](const Value& e) { return e.Equal(unwanted); });
  }
};

class PullAllOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& unwanted) const override {
    Value* current = FindForUpdate(doc, path);
    // The operand must itself be an array; any other kind leaves the field as it was.
    if (current == nullptr || !current->IsArray() || !unwanted.IsArray()) return;
    const std::vector<Value>& listed = unwanted.AsArray()->Elements();
    std::vector<Value>& elements = current->AsArray()->MutableElements();
    // With 16 or more listed values a ValueSet built on each call replaces the pairwise scan,
    // which would cost elements times listed comparisons.
    if (listed.size() >= kPullAllHashThreshold) {
      const ValueSet set(listed);
      std::erase_if(elements, [&](const Value& e) { return set.Contains(e); });
    } else {
      std::erase_if(elements, [&](const Value& e) { return ContainsEqual(listed, e); });
    }
  }
};

class PopOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value& end) const override {
    Value* current = FindForUpdate(doc, path);
    if (current == nullptr || !current->IsArray()) return;
    std::vector<Value>& elements = current->AsArray()->MutableElements();
    if (elements.empty()) return;
    // 1 removes the last element and -1 the first; any other operand, such as 0, 2 or "x", does
    // nothing.
    if (IsNumberEqualTo(end, 1)) {
      elements.pop_back();
    } else if (IsNumberEqualTo(end, -1)) {
      elements.erase(elements.begin());
    }
  }
};

class CurrentDateOperator final : public PathOperator {
 public:
  using PathOperator::PathOperator;

 private:
  void ApplyOne(DocumentValue& doc, const FieldPath& path, const Value&) const override {
    // The operand is ignored, and the clock is read once per path, so two paths in one update may
    // get different times.
    doc.Set(path.Text(), Value::DateTime(NowMillis()));
  }
};

// Updates never insert, so "$setOnInsert" never has anything to do.
class SetOnInsertOperator final : public UpdateOperator {
 public:
  Status Apply(DocumentValue&) const override { return Status::OK(); }
};

// The value is taken out of the old path before it is stored at the new
// one, so a rename onto itself changes nothing and a rename into its own
// subtree ("a" to "a.b") moves the value there; it is never lost.
class RenameOperator final : public UpdateOperator {
 public:
  explicit RenameOperator(std::vector<std::pair<FieldPath, std::string>> renames)
      : renames_(std::move(renames)) {}

  Status Apply(DocumentValue& doc) const override {
    // Renames run in the byte order of their source paths; a later one sees where earlier ones
    // moved values.
    for (const auto& [from, to] : renames_) {
      const Value* found = from.Lookup(doc);
      if (found == nullptr) continue;
      Value moved = *found;  // shares the value; the old path lets go of it below
      doc.Delete(from.Text());
      doc.Set(to, std::move(moved));
    }
    return Status::OK();
  }

 private:
  std::vector<std::pair<FieldPath, std::string>> renames_;
};

class MultiOperator final : public UpdateOperator {
 public:
  explicit MultiOperator(std::vector<std::unique_ptr<UpdateOperator>> operators)
      : operators_(std::move(operators)) {}

  Status Apply(DocumentValue& doc) const override {
    // An error stops the remaining operators, while changes already made stay in doc.
    for (const auto& op : operators_) CORVANE_RETURN_IF_ERROR(op->Apply(doc));
    return Status::OK();
  }

 private:
  std::vector<std::unique_ptr<UpdateOperator>> operators_;
};

Result<std::unique_ptr<UpdateOperator>> CompileRename(const DocumentValue& argument) {
  std::vector<std::pair<FieldPath, std::string>> renames;
  for (const auto& [from, to] : argument.Fields()) {
    // One non-string target rejects the whole "$rename", and so the whole update.
    if (!to.IsString()) {
      return Status::InvalidArgument("update operator $rename requires a string target for " +
                                     from);
    }
    renames.emplace_back(FieldPath(from), to.AsString());
  }
  return std::unique_ptr<UpdateOperator>(std::make_unique<RenameOperator>(std::move(renames)));
}

// The extra template arguments fix constructor flags, so that each instantiation is a plain
// function pointer for kOperators; Make<PushOperator, true> builds PushOperator(argument, true).
template <typename Kind, auto... kArgs>
std::unique_ptr<UpdateOperator> Make(const DocumentValue& argument) {
  return std::make_unique<Kind>(argument, kArgs...);
}

std::unique_ptr<UpdateOperator> MakeSetOnInsert(const DocumentValue&) {
  return std::make_unique<SetOnInsertOperator>();
}

// The operators whose compile cannot fail; "$rename" is compiled apart.
struct NamedOperator {
  std::string_view name;
  std::unique_ptr<UpdateOperator> (*make)(const DocumentValue& argument);
};
// Looked up by a linear scan in FindOperator; a name missing here is rejected as unknown unless it
// is "$rename".
constexpr NamedOperator kOperators[] = {
    {"$addToSet", Make<PushOperator, true>},
    {"$currentDate", Make<CurrentDateOperator>},
    {"$inc", Make<IncOperator>},
    {"$max", Make<MinMaxOperator, false>},
    {"$min", Make<MinMaxOperator, true>},
    {"$mul", Make<MulOperator>},
    {"$pop", Make<PopOperator>},
    {"$pull", Make<PullOperator>},
    {"$pullAll", Make<PullAllOperator>},
    {"$push", Make<PushOperator, false>},
    {"$set", Make<SetOperator>},
    {"$setOnInsert", MakeSetOnInsert},
    {"$unset", Make<UnsetOperator>},
};
constexpr std::string_view kRename = "$rename";

const NamedOperator* FindOperator(std::string_view key) {
  for (const NamedOperator& op : kOperators) {
    if (op.name == key) return &op;
  }
  return nullptr;
}

// A document may not nest deeper than the encoder writes, so a path with
// more segments could never be stored; refuse it when compiling rather than
// let the update silently skip it.
Status CheckPathDepth(std::string_view path) {
  // Segments are the dots plus one: "a.b.c" has 3, and a key with no dot has 1.
  const size_t segments = static_cast<size_t>(std::count(path.begin(), path.end(), '.')) + 1;
  if (segments <= DocumentValue::kMaxPathSegments) return Status::OK();
  return Status::InvalidArgument("update path has " + std::to_string(segments) + " segments, max " +
                                 std::to_string(DocumentValue::kMaxPathSegments));
}

Status CheckPathDepths(std::string_view key, const Value& value) {
  // A plain key is itself a path, while an operator key has its argument's keys checked, plus each
  // string target of "$rename".
  if (!key.starts_with('$')) return CheckPathDepth(key);
  if (!value.IsDocument()) return Status::OK();  // refused below with its own message
  for (const auto& [path, operand] : value.AsDocument()->Fields()) {
    CORVANE_RETURN_IF_ERROR(CheckPathDepth(path));
    if (key == kRename && operand.IsString())
      CORVANE_RETURN_IF_ERROR(CheckPathDepth(operand.AsString()));
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<UpdateOperator>> UpdateCompiler(const DocumentValue& update) {
  // An empty update is rejected instead of changing nothing.
  if (update.Empty()) return Status::InvalidArgument("empty update");
  std::vector<std::unique_ptr<UpdateOperator>> operators;
  operators.reserve(update.FieldCount());
  // The order is that of the bytes, not of writing: with {"$set": {"a": 1}, "$inc": {"a": 1}},
  // "$inc" sorts first, so on a document without a it stores 1 and "$set" then writes 1 again.
  for (const auto& [key, value] : update.Fields()) {  // byte order = run order
    CORVANE_RETURN_IF_ERROR(CheckPathDepths(key, value));
    const NamedOperator* named = FindOperator(key);
    if (named == nullptr && key != kRename) {
      // A misspelt operator would otherwise be stored as a field of that
      // name, and the update reported as done.
      if (key.starts_with('$')) return Status::InvalidArgument("unknown update operator: " + key);
      // A plain key becomes its own single-field "$set", so {"a": 5} changes only a and keeps the
      // other fields.
      DocumentValue single;
      single.Put(key, value);
      operators.push_back(std::make_unique<SetOperator>(single));
      continue;
    }
    // A non-document operand is refused only now, after CheckPathDepths let it through.
    if (!value.IsDocument()) {
      return Status::InvalidArgument("update operator " + key + " requires a document");
    }
    if (named != nullptr) {
      operators.push_back(named->make(*value.AsDocument()));
      continue;
    }
    // "$rename" is compiled here because a non-string target can make it fail.
    Result<std::unique_ptr<UpdateOperator>> rename = CompileRename(*value.AsDocument());
    if (!rename.Ok()) return rename.GetStatus();
    operators.push_back(std::move(rename).Value());
  }
  // A single operator is returned as is, without a MultiOperator around it.
  if (operators.size() == 1) return std::move(operators.front());
  return std::unique_ptr<UpdateOperator>(std::make_unique<MultiOperator>(std::move(operators)));
}

}  // namespace corvane
