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

int compareFloat(double a, double b) { return ThreeWay(a, b); }
int compareInt64(int64_t a, int64_t b) { return ThreeWay(a, b); }

Status CannotCompare(const char* receiver, const Value& other) {
  std::string message = "cannot compare ";
  message += receiver;
  message += " with ";
  message += TypeName(other.Type());
  return Status::InvalidArgument(std::move(message));
}

Result<int> CompareInteger(const char* receiver, int64_t a, const Value& b) {
  if (b.IsInt32()) return compareInt64(a, b.AsInt32());
  if (b.IsInt64()) return compareInt64(a, b.AsInt64());
  if (b.IsDouble()) return compareFloat(static_cast<double>(a), b.AsDouble());
  return CannotCompare(receiver, b);
}

}  // namespace

uint8_t Value::Type() const {
  static constexpr uint8_t kCodes[] = {TypeDouble,   TypeInt32,    TypeInt64,    TypeString,
                                       TypeBoolean,  TypeDateTime, TypeNull,     TypeObjectID,
                                       TypeBinary,   TypeRegex,    TypeTimestamp, TypeDocument,
                                       TypeArray};
  static_assert(std::size(kCodes) == std::variant_size_v<Storage>);
  return kCodes[v_.index()];
}

Result<int> Value::Compare(const Value& other) const {
  switch (Type()) {
    case TypeDouble:
      if (other.IsDouble()) return compareFloat(AsDouble(), other.AsDouble());
      return CannotCompare("double", other);
    case TypeInt32:
      return CompareInteger("int32", AsInt32(), other);
    case TypeInt64:
      return CompareInteger("int64", AsInt64(), other);
    case TypeString:
      if (other.IsString()) {
        const int c = AsString().compare(other.AsString());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return CannotCompare("string", other);
    case TypeBoolean:
      if (other.IsBoolean()) return compareInt64(AsBoolean(), other.AsBoolean());
      return CannotCompare("bool", other);
    case TypeDateTime:
      if (other.IsDateTime()) return compareInt64(AsDateTime(), other.AsDateTime());
      return CannotCompare("datetime", other);
    case TypeNull:
      if (other.IsNull()) return 0;
      return CannotCompare("null", other);
    case TypeObjectID:
      if (other.IsObjectID()) {
        const int c = std::memcmp(AsObjectID().bytes().data(), other.AsObjectID().bytes().data(),
                                  ObjectID::kSize);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return CannotCompare("objectid", other);
    case TypeArray:
      return Status::InvalidArgument("array comparison not supported");
    case TypeDocument:
      return Status::InvalidArgument("document comparison not supported");
    case TypeBinary:
      return Status::InvalidArgument("binary comparison not supported");
    case TypeRegex:
      return Status::InvalidArgument("regex comparison not supported");
    default:
      return Status::InvalidArgument("timestamp comparison not supported");
  }
}

bool Value::Equal(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (Type()) {
    case TypeDocument:
      return AsDocument()->Equals(*other.AsDocument());
    case TypeArray:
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
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendFiniteDouble(d, kValueTextNotation, &out);
  return out;
}

}  // namespace corvane
