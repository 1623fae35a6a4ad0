/*
 * Implements Value's kind code, ordering, equality and deep copy, plus the text form of doubles.
 * Type maps the variant index through a table kept in Storage order. Compare dispatches on that
 * code and accepts only matching kinds, where an integer receiver also accepts the other integer
 * width and doubles. Equal demands the same alternative. Clone recurses into documents and arrays,
 * whose shared pointers a plain copy would share.
 */
#include "corvane/types/value.h"

#include <cmath>
#include <cstring>

#include "corvane/types/document_value.h"
#include "corvane/types/double_format.h"
#include "corvane/types/three_way.h"

namespace corvane {

// Every document field holds one Value: keep it to the size of a string
// and a kind tag.
static_assert(sizeof(Value) <= sizeof(std::string) + 8);

namespace {

// ThreeWay gives 0 when either side is NaN, so NaN ties with every double instead of failing.
int CompareFloat(double a, double b) { return ThreeWay(a, b); }
int CompareInt64(int64_t a, int64_t b) { return ThreeWay(a, b); }

Status CannotCompare(const char* receiver, const Value& other) {
  std::string message = "cannot compare ";
  message += receiver;
  message += " with ";
  message += TypeName(other.Type());
  return Status::InvalidArgument(std::move(message));
}

Result<int> CompareInteger(const char* receiver, int64_t a, const Value& b) {
  if (b.IsInt32()) return CompareInt64(a, b.AsInt32());
  if (b.IsInt64()) return CompareInt64(a, b.AsInt64());
  // The integer is converted to double first, so values above 2^53 may round: 9007199254740993
  // against 9007199254740992.0 compares as 0.
  if (b.IsDouble()) return CompareFloat(static_cast<double>(a), b.AsDouble());
  return CannotCompare(receiver, b);
}

}  // namespace

uint8_t Value::Type() const {
  // Entries follow Storage's alternatives, because v_.index() picks the entry. The static_assert
  // catches a count mismatch but not a reordering.
  static constexpr uint8_t kCodes[] = {kTypeDouble,  kTypeInt32,    kTypeInt64,     kTypeString,
                                       kTypeBoolean, kTypeDateTime, kTypeNull,      kTypeObjectID,
                                       kTypeBinary,  kTypeRegex,    kTypeTimestamp, kTypeDocument,
                                       kTypeArray};
  static_assert(std::size(kCodes) == std::variant_size_v<Storage>);
  return kCodes[v_.index()];
}

Result<int> Value::Compare(const Value& other) const {
  switch (Type()) {
    // A double receiver refuses int32 and int64, while an integer receiver accepts a double, so
    // a.Compare(b) can succeed where b.Compare(a) is an error.
    case kTypeDouble:
      if (other.IsDouble()) return CompareFloat(AsDouble(), other.AsDouble());
      return CannotCompare("double", other);
    case kTypeInt32:
      return CompareInteger("int32", AsInt32(), other);
    case kTypeInt64:
      return CompareInteger("int64", AsInt64(), other);
    case kTypeString:
      if (other.IsString()) {
        // std::string::compare orders bytewise by char_traits, and the result is folded to -1, 0
        // or 1.
        const int c = AsString().compare(other.AsString());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return CannotCompare("string", other);
    case kTypeBoolean:
      // false orders below true, as 0 below 1.
      if (other.IsBoolean()) return CompareInt64(AsBoolean(), other.AsBoolean());
      return CannotCompare("bool", other);
    case kTypeDateTime:
      if (other.IsDateTime()) return CompareInt64(AsDateTime(), other.AsDateTime());
      return CannotCompare("datetime", other);
    case kTypeNull:
      if (other.IsNull()) return 0;
      return CannotCompare("null", other);
    case kTypeObjectID:
      if (other.IsObjectID()) {
        // The bytes are compared in order, so identifiers from NewAt sort first by their
        // big-endian creation seconds in bytes 0-3.
        const int c = std::memcmp(AsObjectID().Bytes().data(), other.AsObjectID().Bytes().data(),
                                  ObjectID::kSize);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return CannotCompare("objectid", other);
    case kTypeArray:
      return Status::InvalidArgument("array comparison not supported");
    case kTypeDocument:
      return Status::InvalidArgument("document comparison not supported");
    case kTypeBinary:
      return Status::InvalidArgument("binary comparison not supported");
    case kTypeRegex:
      return Status::InvalidArgument("regex comparison not supported");
    // Only timestamps reach this branch, since every other kind has a case above.
    default:
      return Status::InvalidArgument("timestamp comparison not supported");
  }
}

bool Value::Equal(const Value& other) const {
  // Differing alternatives are never equal, so Int32(1), Int64(1) and Double(1) differ here even
  // though Compare ranks them as 0.
  if (v_.index() != other.v_.index()) return false;
  switch (Type()) {
    case kTypeDocument:
      return AsDocument()->Equals(*other.AsDocument());
    case kTypeArray:
      return AsArray()->Equals(*other.AsArray());
    default:
      return v_ == other.v_;  // IEEE == for doubles: NaN != NaN, 0 == -0
  }
}

Value Value::Clone() const {
  if (IsDocument()) return Document(AsDocument()->Clone());
  if (IsArray()) return Array(AsArray()->Clone());
  return *this;  // scalars are immutable; a copy of binary data is a fresh copy
}

std::string FormatDoubleText(double d) {
  // Non-finite values are handled here because AppendFiniteDouble takes only finite ones; a NaN of
  // either sign prints "NaN".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendFiniteDouble(d, kValueTextNotation, &out);
  return out;
}

}  // namespace corvane
