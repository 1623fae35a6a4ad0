/*
 * Implements DocumentValue's sorted-vector field store, dotted-path access built on it, and
 * recursive copy, comparison and size estimates for documents and arrays. Find, Put and Remove
 * binary-search fields_, so they rely on it staying sorted with unique names. The path methods
 * split off one segment at a time with SplitFirst and step into nested documents through Find or
 * FindMutable. Size and ValueSize call each other to measure nested documents and arrays.
 */
#include "corvane/types/document_value.h"

#include <algorithm>

namespace corvane {
namespace {

using Field = DocumentValue::Field;

// Splits the first segment off a dotted path; `rest` is empty-and-invalid
// (has_rest false) when the path has no dot.
struct PathStep {
  std::string_view segment;
  std::string_view rest;
  bool has_rest;
};

// "a..b" yields segment "a" with rest ".b"; "a." yields "a" with rest "", so a trailing dot ends
// in an empty last segment.
PathStep SplitFirst(std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {path, {}, false};
  return {path.substr(0, dot), path.substr(dot + 1), true};
}

// Counts the base-ten digits of n: 0 and 9 give 1, 10 gives 2, and 123 gives 3.
int64_t DecimalLength(size_t n) {
  int64_t len = 1;
  while (n >= 10) {
    n /= 10;
    ++len;
  }
  return len;
}

int64_t ValueSize(const Value& v) {
  switch (v.Type()) {
    case kTypeDouble:
    case kTypeInt64:
    case kTypeDateTime:
      return 8;
    case kTypeInt32:
      return 4;
    case kTypeString:
      return static_cast<int64_t>(v.AsString().size()) + 5;
    case kTypeBinary:
      return static_cast<int64_t>(v.AsBinary().data.size()) + 5;
    case kTypeBoolean:
      return 1;
    case kTypeObjectID:
      return 12;
    case kTypeDocument:
      // Nested containers are measured by their own Size, which calls back into ValueSize.
      return v.AsDocument()->Size();
    case kTypeArray:
      return v.AsArray()->Size();
    default:
      return 4;
  }
}

}  // namespace

// ---- single fields ----

const Value* DocumentValue::Find(std::string_view name) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const Field& f, std::string_view n) { return f.first < n; });
  if (it == fields_.end() || it->first != name) return nullptr;
  return &it->second;
}

Value* DocumentValue::FindMutable(std::string_view name) {
  // Reuses the const lookup and drops const from its result, since this object is non-const.
  return const_cast<Value*>(std::as_const(*this).Find(name));
}

void DocumentValue::Put(std::string name, Value value) {
  // The insertion point keeps fields_ sorted; inserting shifts later fields, so pointers returned
  // by earlier Find calls may no longer point at the same field.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const Field& f, const std::string& n) { return f.first < n; });
  if (it != fields_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    fields_.emplace(it, std::move(name), std::move(value));
  }
}

bool DocumentValue::Remove(std::string_view name) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const Field& f, std::string_view n) { return f.first < n; });
  if (it == fields_.end() || it->first != name) return false;
  fields_.erase(it);
  return true;
}

std::vector<std::string> DocumentValue::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(fields_.size());
  for (const auto& field : fields_) keys.push_back(field.first);
  return keys;
}

void DocumentValue::SortAndDeduplicate() {
  auto by_name = [](const Field& a, const Field& b) { return a.first < b.first; };
  // Input that is already sorted with no duplicate names is left as it is.
  if (std::is_sorted(fields_.begin(), fields_.end(), by_name) &&
      std::adjacent_find(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) {
        return a.first == b.first;
      }) == fields_.end()) {
    return;
  }
  // Stable, so that among equal names the later one stays last; keep it.
  std::stable_sort(fields_.begin(), fields_.end(), by_name);
  auto out = fields_.begin();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    auto next = it + 1;
    // Keeps only the last field of each run of equal names: appending b:1, a:2, b:3 sorts to a:2,
    // b:1, b:3 and leaves a:2, b:3.
    if (next != fields_.end() && next->first == it->first) continue;
    // out never passes it, so moving into *out only overwrites a field that has already been kept
    // or dropped.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  fields_.erase(out, fields_.end());
}

// ---- dotted paths ----

const Value* DocumentValue::Get(std::string_view path) const {
  const DocumentValue* current = this;
  PathStep step = SplitFirst(path);
  while (step.has_rest) {
    const Value* v = current->Find(step.segment);
    // A missing or non-document intermediate segment ends the walk.
    if (v == nullptr || !v->IsDocument()) return nullptr;
    current = v->AsDocument().get();
    step = SplitFirst(step.rest);
  }
  return current->Find(step.segment);
}

bool DocumentValue::Set(std::string_view path, Value value) {
  // The segment count is the dot count plus one, so this refuses more than kMaxPathSegments
  // segments before anything is created.
  if (static_cast<size_t>(std::count(path.begin(), path.end(), '.')) >= kMaxPathSegments) {
    return false;
  }
  DocumentValue* current = this;
  PathStep step = SplitFirst(path);
  while (step.has_rest) {
    Value* v = current->FindMutable(step.segment);
    if (v != nullptr && v->IsDocument()) {
      current = v->AsDocument().get();
    } else {
      DocumentPtr created = Make();
      // The raw pointer is taken before created is moved into the Value. It stays valid when Put
      // reallocates current's vector, because it points at the heap document rather than at a
      // vector slot.
      DocumentValue* next = created.get();
      current->Put(std::string(step.segment), Value::Document(std::move(created)));
      current = next;
    }
    step = SplitFirst(step.rest);
  }
  current->Put(std::string(step.segment), std::move(value));
  return true;
}

void DocumentValue::Delete(std::string_view path) {
  DocumentValue* current = this;
  PathStep step = SplitFirst(path);
  while (step.has_rest) {
    Value* v = current->FindMutable(step.segment);
    // A missing intermediate document means there is nothing to delete.
    if (v == nullptr || !v->IsDocument()) return;
    current = v->AsDocument().get();
    step = SplitFirst(step.rest);
  }
  current->Remove(step.segment);
}

// ---- whole documents ----

bool DocumentValue::Equals(const DocumentValue& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  // Both sorted by unique names: equal maps have equal sequences.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].first != other.fields_[i].first) return false;
    if (!fields_[i].second.Equal(other.fields_[i].second)) return false;
  }
  return true;
}

DocumentPtr DocumentValue::Clone() const {
  DocumentPtr copy = Make();
  copy->fields_.reserve(fields_.size());
  // Fields are copied in order, so the copy is already sorted without re-sorting, and each value
  // is deep-copied.
  for (const auto& [name, value] : fields_) copy->fields_.emplace_back(name, value.Clone());
  return copy;
}

void SortFieldNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  // unique drops only adjacent repeats, which is why the names are sorted first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

int64_t DocumentValue::Size() const {
  int64_t size = 5;
  for (const auto& [name, value] : fields_) {
    // For example, one int32 field named "a" gives 5 + 1 + 2 + 4 = 12.
    size += static_cast<int64_t>(name.size()) + 2 + ValueSize(value);
  }
  return size;
}

// ---- arrays ----

bool ArrayValue::Equals(const ArrayValue& other) const {
  if (elements_.size() != other.elements_.size()) return false;
  for (size_t i = 0; i < elements_.size(); ++i) {
    // Element order matters: [1,2] and [2,1] are not equal.
    if (!elements_[i].Equal(other.elements_[i])) return false;
  }
  return true;
}

ArrayPtr ArrayValue::Clone() const {
  std::vector<Value> copy;
  copy.reserve(elements_.size());
  for (const auto& element : elements_) copy.push_back(element.Clone());
  return Make(std::move(copy));
}

int64_t ArrayValue::Size() const {
  int64_t size = 5;
  for (size_t i = 0; i < elements_.size(); ++i) {
    // Each index counts as a name of its decimal length, so three int32 elements give 5 + 3 × (1 +
    // 2 + 4) = 26.
    size += DecimalLength(i) + 2 + ValueSize(elements_[i]);
  }
  return size;
}

}  // namespace corvane
