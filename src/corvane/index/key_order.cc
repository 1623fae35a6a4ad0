/*
 * Implements the total order that index keys are filed by, plus a 64-bit prefix that agrees with
 * it. CompareIndexKeysSlow first ranks both keys by IndexKeyClass. Within a class it dispatches to
 * a per-kind helper, and the document and array helpers recurse through CompareIndexKeys for each
 * field value and element. IndexKeyPrefix puts the class rank in the top four bits and an
 * order-preserving slice of the value in the 60 bits below. No state is shared between calls.
 */
#include "corvane/index/key_order.h"

#include <bit>
#include <cmath>
#include <string_view>

#include "corvane/types/document_value.h"

namespace corvane {
namespace {

template <typename T>
int ThreeWay(const T& a, const T& b) {
  // Only operator< is needed, so bools order false before true.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits compare is memcmp: unsigned bytes
  // compare may return any magnitude, so it is folded to -1, 0 or 1 as callers expect.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double NumberImage(const Value& v) {
  if (v.IsDouble()) return v.AsDouble();
  if (v.IsInt32()) return static_cast<double>(v.AsInt32());
  return static_cast<double>(v.AsInt64());
}

int CompareNumbers(const Value& a, const Value& b) {
  double x = NumberImage(a);
  double y = NumberImage(b);
  bool x_nan = std::isnan(x);
  bool y_nan = std::isnan(y);
  // ThreeWay on the not-NaN flags puts NaN first: a NaN x against a number y gives ThreeWay(false,
  // true) == -1, and two NaNs tie.
  if (x_nan || y_nan) return ThreeWay(!x_nan, !y_nan);
  return ThreeWay(x, y);
}

int CompareDocuments(const DocumentValue& a, const DocumentValue& b) {
  const auto& fa = a.Fields();
  const auto& fb = b.Fields();
  size_t n = std::min(fa.size(), fb.size());
  for (size_t i = 0; i < n; ++i) {
    // Fields are compared pairwise in stored order, name before value, so the first differing pair
    // decides.
    if (int c = CompareBytes(fa[i].first, fb[i].first); c != 0) return c;
    if (int c = CompareIndexKeys(fa[i].second, fb[i].second); c != 0) return c;
  }
  // When one side is a prefix of the other, the shorter sorts first, e.g. [1] before [1, 2].
  return ThreeWay(fa.size(), fb.size());
}

int CompareArrays(const ArrayValue& a, const ArrayValue& b) {
  const auto& ea = a.Elements();
  const auto& eb = b.Elements();
  size_t n = std::min(ea.size(), eb.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIndexKeys(ea[i], eb[i]); c != 0) return c;
  }
  return ThreeWay(ea.size(), eb.size());
}

// The first seven bytes, big-endian, zero-padded: 56 bits.
uint64_t LeadingBytes(std::string_view bytes) {
  uint64_t out = 0;
  for (size_t i = 0; i < 7; ++i) {
    // Missing bytes count as zero, so "ab" yields the same prefix as "ab" followed by NUL bytes;
    // such ties are left to the full compare.
    out = (out << 8) | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0);
  }
  return out;
}

// Doubles mapped to unsigned integers in the same order; NaN first, -0 as 0.
uint64_t OrderedDoubleBits(double d) {
  if (std::isnan(d)) return 0;
  // -0 == 0 holds, so negative zero is replaced by +0 and both get one bit pattern.
  if (d == 0) d = 0;
  uint64_t bits = std::bit_cast<uint64_t>(d);
  // Negatives are inverted, which reverses their order and leaves them below every positive;
  // positives get the sign bit set. For example, -1.0 maps to 0x400F... and 1.0 to 0xBFF0....
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

uint64_t IndexKeyPrefix(const Value& v) {
  if (v.IsDouble()) {
    // The shift by 4 frees the top bits for the rank, so doubles that differ only in their lowest
    // four bits share a prefix.
    return (static_cast<uint64_t>(kClassNumber) << 60) | (OrderedDoubleBits(v.AsDouble()) >> 4);
  }
  int key_class = IndexKeyClass(v);
  uint64_t rank = static_cast<uint64_t>(key_class) << 60;
  switch (key_class) {
    case kClassNumber:
      return rank | (OrderedDoubleBits(NumberImage(v)) >> 4);
    case kClassString:
      // The 56 string bits are shifted into bits 4 to 59, just under the rank.
      return rank | (LeadingBytes(v.AsString()) << 4);
    case kClassBoolean:
      return rank | (v.AsBoolean() ? 1 : 0);
    case kClassDateTime:
      // Flipping the sign bit turns signed milliseconds into unsigned values in the same order.
      return rank | ((static_cast<uint64_t>(v.AsDateTime()) ^ (uint64_t{1} << 63)) >> 4);
    default:
      // Every other class carries only its rank, so the prefix separates such keys by class alone.
      return rank;
  }
}

int IndexKeyClass(const Value& v) {
  switch (v.Type()) {
    case kTypeDouble:
    case kTypeInt32:
    case kTypeInt64:
      return kClassNumber;
    case kTypeString:
      return kClassString;
    case kTypeDocument:
      return kClassDocument;
    case kTypeArray:
      return kClassArray;
    case kTypeBinary:
      return kClassBinary;
    case kTypeObjectID:
      return kClassObjectID;
    case kTypeBoolean:
      return kClassBoolean;
    case kTypeDateTime:
      return kClassDateTime;
    case kTypeTimestamp:
      return kClassTimestamp;
    case kTypeRegex:
      return kClassRegex;
    default:
      return kClassNull;
  }
}

int CompareIndexKeysSlow(const Value& a, const Value& b) {
  // Two strings skip the class lookup.
  if (a.IsString() && b.IsString()) return CompareBytes(a.AsString(), b.AsString());

  int class_a = IndexKeyClass(a);
  int class_b = IndexKeyClass(b);
  // Keys of unlike classes are decided by rank alone, never by their values.
  if (class_a != class_b) return ThreeWay(class_a, class_b);
  switch (class_a) {
    case kClassNumber:
      return CompareNumbers(a, b);
    case kClassString:
      return CompareBytes(a.AsString(), b.AsString());
    case kClassDocument:
      return CompareDocuments(*a.AsDocument(), *b.AsDocument());
    case kClassArray:
      return CompareArrays(*a.AsArray(), *b.AsArray());
    case kClassBinary: {
      const BinaryData& x = a.AsBinary();
      const BinaryData& y = b.AsBinary();
      if (int c = ThreeWay(x.subtype, y.subtype); c != 0) return c;
      return CompareBytes(x.data, y.data);
    }
    case kClassObjectID:
      return ThreeWay(a.AsObjectID(), b.AsObjectID());
    case kClassBoolean:
      return ThreeWay(a.AsBoolean(), b.AsBoolean());
    case kClassDateTime:
      return ThreeWay(a.AsDateTime(), b.AsDateTime());
    case kClassTimestamp: {
      const TimestampData& x = a.AsTimestamp();
      const TimestampData& y = b.AsTimestamp();
      if (int c = ThreeWay(x.t, y.t); c != 0) return c;
      return ThreeWay(x.i, y.i);
    }
    case kClassRegex: {
      const RegexData& x = a.AsRegex();
      const RegexData& y = b.AsRegex();
      if (int c = CompareBytes(x.pattern, y.pattern); c != 0) return c;
      return CompareBytes(x.options, y.options);
    }
    default:
      return 0;  // nulls, and the kinds that no value of the system holds
  }
}

}  // namespace corvane
