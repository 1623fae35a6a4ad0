// Value: one field value of a document, of one of thirteen kinds.
//
// Scalars are held by value and immutable. Documents and arrays are held by
// shared reference: copying a Value that holds one shares it, and a change
// made through one copy is seen through every other; only Clone makes an
// independent copy. Nothing here locks: whoever owns the enclosing document
// serialises changes to it.
//
// Compare and Equal are the single source of ordering and equality for the
// whole system (filters, sort, $min/$max, accumulators, index keys).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "corvane/base/status.h"
#include "corvane/types/object_id.h"
#include "corvane/types/type_code.h"

namespace corvane {

class DocumentValue;
class ArrayValue;
using DocumentPtr = std::shared_ptr<DocumentValue>;
using ArrayPtr = std::shared_ptr<ArrayValue>;

struct NullData {
  friend bool operator==(const NullData&, const NullData&) = default;
};
struct DateTimeData {
  int64_t millis;  // milliseconds since the Unix epoch
  friend bool operator==(const DateTimeData&, const DateTimeData&) = default;
};
struct BinaryData {
  uint8_t subtype;
  std::string data;
  friend bool operator==(const BinaryData&, const BinaryData&) = default;
};
struct RegexData {
  std::string pattern;
  std::string options;
  friend bool operator==(const RegexData&, const RegexData&) = default;
};
struct TimestampData {
  uint32_t t;
  uint32_t i;
  friend bool operator==(const TimestampData&, const TimestampData&) = default;
};

// Holds a rarely stored kind behind a pointer, so that the common kinds set
// the size of every Value. Copies are deep, as for the kinds held in place.
template <typename T>
class Boxed {
 public:
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed other) noexcept {
    p_.swap(other.p_);
    return *this;
  }

  const T& Get() const { return *p_; }
  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;  // null only once moved from
};

class Value {
 public:
  Value() : v_(NullData{}) {}  // NullValue

  static Value Double(double d) { return Value(Storage(d)); }
  static Value Int32(int32_t i) { return Value(Storage(i)); }
  static Value Int64(int64_t i) { return Value(Storage(i)); }
  static Value String(std::string s) { return Value(Storage(std::move(s))); }
  static Value Boolean(bool b) { return Value(Storage(b)); }
  static Value DateTime(int64_t millis) { return Value(Storage(DateTimeData{millis})); }
  static Value Null() { return Value(); }
  static Value ObjectId(const ObjectID& id) { return Value(Storage(id)); }
  static Value Binary(uint8_t subtype, std::string data) {
    return Value(Storage(Boxed<BinaryData>(BinaryData{subtype, std::move(data)})));
  }
  static Value Regex(std::string pattern, std::string options) {
    return Value(Storage(Boxed<RegexData>(RegexData{std::move(pattern), std::move(options)})));
  }
  static Value Timestamp(uint32_t t, uint32_t i) { return Value(Storage(TimestampData{t, i})); }
  static Value Document(DocumentPtr doc) { return Value(Storage(std::move(doc))); }
  static Value Array(ArrayPtr array) { return Value(Storage(std::move(array))); }

  // The type code of the kind held (kTypeDouble, kTypeString, …).
  uint8_t Type() const;

  bool IsDouble() const { return std::holds_alternative<double>(v_); }
  bool IsInt32() const { return std::holds_alternative<int32_t>(v_); }
  bool IsInt64() const { return std::holds_alternative<int64_t>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsBoolean() const { return std::holds_alternative<bool>(v_); }
  bool IsDateTime() const { return std::holds_alternative<DateTimeData>(v_); }
  bool IsNull() const { return std::holds_alternative<NullData>(v_); }
  bool IsObjectID() const { return std::holds_alternative<ObjectID>(v_); }
  bool IsBinary() const { return std::holds_alternative<Boxed<BinaryData>>(v_); }
  bool IsDocument() const { return std::holds_alternative<DocumentPtr>(v_); }
  bool IsArray() const { return std::holds_alternative<ArrayPtr>(v_); }
  // Double, Int32 or Int64.
  bool IsNumeric() const { return IsDouble() || IsInt32() || IsInt64(); }

  // Accessors; the caller has checked the kind.
  double AsDouble() const { return std::get<double>(v_); }
  int32_t AsInt32() const { return std::get<int32_t>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  bool AsBoolean() const { return std::get<bool>(v_); }
  int64_t AsDateTime() const { return std::get<DateTimeData>(v_).millis; }
  const ObjectID& AsObjectID() const { return std::get<ObjectID>(v_); }
  const BinaryData& AsBinary() const { return std::get<Boxed<BinaryData>>(v_).Get(); }
  const RegexData& AsRegex() const { return std::get<Boxed<RegexData>>(v_).Get(); }
  const TimestampData& AsTimestamp() const { return std::get<TimestampData>(v_); }
  const DocumentPtr& AsDocument() const { return std::get<DocumentPtr>(v_); }
  const ArrayPtr& AsArray() const { return std::get<ArrayPtr>(v_); }

  // Three-way comparison: -1, 0 or 1. The receiver accepts only some kinds of
  // `other` (a double only doubles, the integers also doubles, …); any other
  // kind is an error such as "cannot compare double with int".
  Result<int> Compare(const Value& other) const;
  // Same kind and same content; never converts between kinds.
  bool Equal(const Value& other) const;
  // A deep copy: documents and arrays are copied recursively.
  Value Clone() const;

 private:
  using Storage =
      std::variant<double, int32_t, int64_t, std::string, bool, DateTimeData, NullData, ObjectID,
                   Boxed<BinaryData>, Boxed<RegexData>, TimestampData, DocumentPtr, ArrayPtr>;
  explicit Value(Storage v) : v_(std::move(v)) {}

  Storage v_;
};

// The shared deep copy behind Value::Clone.
inline Value CloneValue(const Value& v) { return v.Clone(); }

// The text of a double: shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "0.0001").
std::string FormatDoubleText(double d);

}  // namespace corvane
