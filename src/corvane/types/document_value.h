// DocumentValue and ArrayValue: the container kinds of Value.
//
// A DocumentValue keeps its fields sorted by name in ascending byte order in
// a flat vector: lookups are binary searches and every ordered walk (JSON
// writer, encoder, query language) comes for free. Field names are unique.
//
// Dotted paths ("a.b.c") walk documents only; a numeric segment never
// indexes an array. Empty segments are kept ("a..b" has three segments).
//
// No locking: a document reachable from a stored record is never changed in
// place (records' data is replaced as a whole); change a Clone instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/types/value.h"

namespace corvane {

class DocumentValue {
 public:
  using Field = std::pair<std::string, Value>;

  DocumentValue() = default;
  static DocumentPtr Make() { return std::make_shared<DocumentValue>(); }

  // Dotted-path access.
  // The value at `path`, or nullptr. Valid until the document changes.
  const Value* Get(std::string_view path) const;
  // Stores `value` at `path`, creating (or replacing non-documents by) empty
  // documents along the way. A path of more than kMaxPathSegments segments
  // is refused (false, nothing changed): it would nest documents deeper than
  // any stored document may be, and deeper than the recursive walks over
  // documents (copy, compare, destroy) can be trusted to go.
  bool Set(std::string_view path, Value value);
  static constexpr size_t kMaxPathSegments = kMaxNestingDepth + 1;
  // Removes the value at `path`; a path that does not exist is ignored.
  void Delete(std::string_view path);

  // Single-field access: `name` is taken as it is, dots included.
  const Value* Find(std::string_view name) const;
  Value* FindMutable(std::string_view name);
  void Put(std::string name, Value value);  // insert or replace
  bool Remove(std::string_view name);       // true when it was there

  // The fields in ascending byte order of their names.
  const std::vector<Field>& Fields() const { return fields_; }
  size_t FieldCount() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  std::vector<std::string> Keys() const;

  // For builders that add many fields at once (the JSON reader): append in
  // any order, then call SortAndDeduplicate once; a later duplicate wins.
  // (A builder that appends in ascending order of unique names may skip it.)
  // Returns the stored value, valid until the next change.
  Value& AppendUnsorted(std::string name, Value value) {
    return fields_.emplace_back(std::move(name), std::move(value)).second;
  }
  void SortAndDeduplicate();
  void Reserve(size_t n) { fields_.reserve(n); }
  // For a decoder that refills one document with fields of the same names
  // again and again: the value of the i-th field, and removing the fields
  // from the n-th on.
  Value& ValueAt(size_t i) { return fields_[i].second; }
  void Truncate(size_t n) {
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(n), fields_.end());
  }

  bool Equals(const DocumentValue& other) const;
  DocumentPtr Clone() const;
  // Estimated size of the binary encoding, in bytes.
  int64_t Size() const;

 private:
  std::vector<Field> fields_;  // sorted by name, names unique
};

// Puts a list of field names in ascending byte order without repeats: the
// form every list of top-level names read from documents takes.
void SortFieldNames(std::vector<std::string>& names);

class ArrayValue {
 public:
  ArrayValue() = default;
  explicit ArrayValue(std::vector<Value> elements) : elements_(std::move(elements)) {}
  static ArrayPtr Make() { return std::make_shared<ArrayValue>(); }
  static ArrayPtr Make(std::vector<Value> elements) {
    return std::make_shared<ArrayValue>(std::move(elements));
  }

  size_t Len() const { return elements_.size(); }
  const std::vector<Value>& Elements() const { return elements_; }
  std::vector<Value>& MutableElements() { return elements_; }

  bool Equals(const ArrayValue& other) const;
  ArrayPtr Clone() const;
  int64_t Size() const;

 private:
  std::vector<Value> elements_;
};

}  // namespace corvane
