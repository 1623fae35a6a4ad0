#include "corvane/types/value.h"

#include <cmath>
#include <cstring>

#include "corvane/base/civil_time.h"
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
  return Status::Error(std::move(message));
}

Result<int> CompareInteger(const char* receiver, int64_t a, const Value& b) {
  if (b.IsInt32()) return compareInt64(a, b.AsInt32());
  if (b.IsInt64()) return compareInt64(a, b.AsInt64());
  if (b.IsDouble()) return compareFloat(static_cast<double>(a), b.AsDouble());
  return CannotCompare(receiver, b);
}

void AppendTwoDigits(int v, std::string* out) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// YYYY-MM-DDTHH:MM:SSZ, whole seconds rounded toward earlier times.
std::string DateTimeText(int64_t millis) {
  const CivilDateTime t = CivilFromMillis(millis);
  std::string out;
  int64_t year = t.date.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  std::string year_digits = std::to_string(year);
  if (year_digits.size() < 4) out.append(4 - year_digits.size(), '0');
  out += year_digits;
  out.push_back('-');
  AppendTwoDigits(t.date.month, &out);
  out.push_back('-');
  AppendTwoDigits(t.date.day, &out);
  out.push_back('T');
  AppendTwoDigits(t.hour, &out);
  out.push_back(':');
  AppendTwoDigits(t.minute, &out);
  out.push_back(':');
  AppendTwoDigits(t.second, &out);
  out.push_back('Z');
  return out;
}

// Big-endian bytes that order like the number (sign bit flipped).
void AppendOrderedUint64(uint64_t v, std::string* out) {
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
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
      return Status::Error("array comparison not supported");
    case TypeDocument:
      return Status::Error("document comparison not supported");
    case TypeBinary:
      return Status::Error("binary comparison not supported");
    case TypeRegex:
      return Status::Error("regex comparison not supported");
    default:
      return Status::Error("timestamp comparison not supported");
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

std::string Value::String() const {
  switch (Type()) {
    case TypeDouble:
      return FormatDoubleText(AsDouble());
    case TypeInt32:
      return std::to_string(AsInt32());
    case TypeInt64:
      return std::to_string(AsInt64());
    case TypeString:
      return AsString();
    case TypeBoolean:
      return AsBoolean() ? "true" : "false";
    case TypeDateTime:
      return DateTimeText(AsDateTime());
    case TypeNull:
      return "null";
    case TypeObjectID:
      return AsObjectID().Hex();
    case TypeBinary:
      return "Binary(" + std::to_string(AsBinary().subtype) + ", " +
             std::to_string(AsBinary().data.size()) + " bytes)";
    case TypeRegex:
      return "/" + AsRegex().pattern + "/" + AsRegex().options;
    case TypeTimestamp:
      return "Timestamp(" + std::to_string(AsTimestamp().t) + ", " +
             std::to_string(AsTimestamp().i) + ")";
    case TypeDocument:
      return AsDocument()->String();
    default:
      return AsArray()->String();
  }
}

Value Value::Clone() const {
  if (IsDocument()) return Document(AsDocument()->Clone());
  if (IsArray()) return Array(AsArray()->Clone());
  return *this;  // scalars are immutable; a copy of binary data is a fresh copy
}

std::string Value::SortableBytes() const {
  std::string out(1, static_cast<char>(Type()));
  switch (Type()) {
    case TypeDouble: {
      uint64_t bits;
      const double d = AsDouble();
      std::memcpy(&bits, &d, sizeof(bits));
      AppendOrderedUint64((bits >> 63) ? ~bits : bits | (uint64_t{1} << 63), &out);
      break;
    }
    case TypeInt32:
    case TypeInt64:
    case TypeDateTime:
    case TypeBoolean: {
      const int64_t v = IsInt32() ? AsInt32()
                        : IsInt64() ? AsInt64()
                        : IsDateTime() ? AsDateTime()
                                       : AsBoolean();
      AppendOrderedUint64(static_cast<uint64_t>(v) ^ (uint64_t{1} << 63), &out);
      break;
    }
    case TypeString:
      out += AsString();
      break;
    case TypeObjectID:
      out.append(reinterpret_cast<const char*>(AsObjectID().bytes().data()), ObjectID::kSize);
      break;
    default:
      out += String();
      break;
  }
  return out;
}

std::string FormatDoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendFiniteDouble(d, kValueTextNotation, &out);
  return out;
}

}  // namespace corvane
