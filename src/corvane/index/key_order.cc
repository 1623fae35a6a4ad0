#include "corvane/index/key_order.h"

#include <bit>
#include <cmath>
#include <string_view>

#include "corvane/types/document_value.h"

namespace corvane {
namespace {

template <typename T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits compare is memcmp: unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double numberImage(const Value& v) {
  if (v.IsDouble()) return v.AsDouble();
  if (v.IsInt32()) return static_cast<double>(v.AsInt32());
  return static_cast<double>(v.AsInt64());
}

int compareNumbers(const Value& a, const Value& b) {
  double x = numberImage(a);
  double y = numberImage(b);
  bool x_nan = std::isnan(x);
  bool y_nan = std::isnan(y);
  if (x_nan || y_nan) return threeWay(!x_nan, !y_nan);
  return threeWay(x, y);
}

int compareDocuments(const DocumentValue& a, const DocumentValue& b) {
  const auto& fa = a.fields();
  const auto& fb = b.fields();
  size_t n = std::min(fa.size(), fb.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compareBytes(fa[i].first, fb[i].first); c != 0) return c;
    if (int c = CompareIndexKeys(fa[i].second, fb[i].second); c != 0) return c;
  }
  return threeWay(fa.size(), fb.size());
}

int compareArrays(const ArrayValue& a, const ArrayValue& b) {
  const auto& ea = a.elements();
  const auto& eb = b.elements();
  size_t n = std::min(ea.size(), eb.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIndexKeys(ea[i], eb[i]); c != 0) return c;
  }
  return threeWay(ea.size(), eb.size());
}

// The first seven bytes, big-endian, zero-padded: 56 bits.
uint64_t leadingBytes(std::string_view bytes) {
  uint64_t out = 0;
  for (size_t i = 0; i < 7; ++i) {
    out = (out << 8) | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0);
  }
  return out;
}

// Doubles mapped to unsigned integers in the same order; NaN first, -0 as 0.
uint64_t orderedDoubleBits(double d) {
  if (std::isnan(d)) return 0;
  if (d == 0) d = 0;
  uint64_t bits = std::bit_cast<uint64_t>(d);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

uint64_t IndexKeyPrefix(const Value& v) {
  if (v.IsDouble()) {
    return (static_cast<uint64_t>(kClassNumber) << 60) | (orderedDoubleBits(v.AsDouble()) >> 4);
  }
  int key_class = IndexKeyClass(v);
  uint64_t rank = static_cast<uint64_t>(key_class) << 60;
  switch (key_class) {
    case kClassNumber:
      return rank | (orderedDoubleBits(numberImage(v)) >> 4);
    case kClassString:
      return rank | (leadingBytes(v.AsString()) << 4);
    case kClassBoolean:
      return rank | (v.AsBoolean() ? 1 : 0);
    case kClassDateTime:
      return rank | ((static_cast<uint64_t>(v.AsDateTime()) ^ (uint64_t{1} << 63)) >> 4);
    default:
      return rank;
  }
}

int IndexKeyClass(const Value& v) {
  switch (v.Type()) {
    case TypeDouble:
    case TypeInt32:
    case TypeInt64:
      return kClassNumber;
    case TypeString:
      return kClassString;
    case TypeDocument:
      return kClassDocument;
    case TypeArray:
      return kClassArray;
    case TypeBinary:
      return kClassBinary;
    case TypeObjectID:
      return kClassObjectID;
    case TypeBoolean:
      return kClassBoolean;
    case TypeDateTime:
      return kClassDateTime;
    case TypeTimestamp:
      return kClassTimestamp;
    case TypeRegex:
      return kClassRegex;
    default:
      return kClassNull;
  }
}

int CompareIndexKeysSlow(const Value& a, const Value& b) {
  if (a.IsString() && b.IsString()) return compareBytes(a.AsString(), b.AsString());

  int class_a = IndexKeyClass(a);
  int class_b = IndexKeyClass(b);
  if (class_a != class_b) return threeWay(class_a, class_b);
  switch (class_a) {
    case kClassNumber:
      return compareNumbers(a, b);
    case kClassString:
      return compareBytes(a.AsString(), b.AsString());
    case kClassDocument:
      return compareDocuments(*a.AsDocument(), *b.AsDocument());
    case kClassArray:
      return compareArrays(*a.AsArray(), *b.AsArray());
    case kClassBinary: {
      const BinaryData& x = a.AsBinary();
      const BinaryData& y = b.AsBinary();
      if (int c = threeWay(x.subtype, y.subtype); c != 0) return c;
      return compareBytes(x.data, y.data);
    }
    case kClassObjectID:
      return threeWay(a.AsObjectID(), b.AsObjectID());
    case kClassBoolean:
      return threeWay(a.AsBoolean(), b.AsBoolean());
    case kClassDateTime:
      return threeWay(a.AsDateTime(), b.AsDateTime());
    case kClassTimestamp: {
      const TimestampData& x = a.AsTimestamp();
      const TimestampData& y = b.AsTimestamp();
      if (int c = threeWay(x.t, y.t); c != 0) return c;
      return threeWay(x.i, y.i);
    }
    case kClassRegex: {
      const RegexData& x = a.AsRegex();
      const RegexData& y = b.AsRegex();
      if (int c = compareBytes(x.pattern, y.pattern); c != 0) return c;
      return compareBytes(x.options, y.options);
    }
    default:
      return 0;  // nulls, and the kinds that no value of the system holds
  }
}

}  // namespace corvane
