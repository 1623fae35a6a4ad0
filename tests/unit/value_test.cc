/*
 * Checks how Value reports its kind, compares, tests equality and prints itself as text, one test
 * per behaviour. Compare returns a Result whose value is -1, 0 or 1, or an error whose message
 * names both kinds. Comparing mixed kinds is accepted only in some orders, while Equal never
 * matches across kinds. ValueString and FormatDoubleText must give the same text for every double.
 * The last test shows that copying a Value shares its container, while Clone gives an independent
 * one.
 */
#include "corvane/types/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/json/value_text.h"
#include "corvane/types/document_value.h"

namespace corvane {
namespace {

// Compare treats NaN as equal to any number and returns 0, while Equal says NaN is not equal even
// to itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Sets only index 11, so two ids built here differ in that single byte: IdOf(1) compares below
// IdOf(0x80), and IdOf(0xab) prints with "ab" as its last two hex digits.
ObjectID IdOf(uint8_t last) {
  std::array<uint8_t, ObjectID::kSize> b{};
  b[11] = last;
  return ObjectID(b);
}

// Each code without a name of its own, such as 0x00, 0x14 or 200, must read "unknown"; printing
// int(code) on failure shows the code as a number rather than as a character.
TEST(TypeNameTest, Table) {
  const std::pair<uint8_t, std::string_view> cases[] = {
      {0x01, "double"},     {0x02, "string"},    {0x03, "document"},
      {0x04, "array"},      {0x05, "binary"},    {0x06, "undefined"},
      {0x07, "objectId"},   {0x08, "bool"},      {0x09, "date"},
      {0x0A, "null"},       {0x0B, "regex"},     {0x0C, "dbPointer"},
      {0x0D, "javascript"}, {0x0E, "symbol"},    {0x0F, "javascriptWithScope"},
      {0x10, "int"},        {0x11, "timestamp"}, {0x12, "long"},
      {0x13, "decimal"},    {0x7F, "maxKey"},    {0xFF, "minKey"},
      {0x00, "unknown"},    {0x14, "unknown"},   {200, "unknown"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(TypeName(code), name) << int(code);
}

TEST(ValueTest, TypeCodes) {
  EXPECT_EQ(Value::Double(1).Type(), kTypeDouble);
  EXPECT_EQ(Value::Int32(1).Type(), kTypeInt32);
  EXPECT_EQ(Value::Int64(1).Type(), kTypeInt64);
  EXPECT_EQ(Value::String("").Type(), kTypeString);
  EXPECT_EQ(Value::Boolean(true).Type(), kTypeBoolean);
  EXPECT_EQ(Value::DateTime(0).Type(), kTypeDateTime);
  EXPECT_EQ(Value::Null().Type(), kTypeNull);
  EXPECT_EQ(Value::ObjectId(ObjectID()).Type(), kTypeObjectID);
  EXPECT_EQ(Value::Binary(0, "").Type(), kTypeBinary);
  EXPECT_EQ(Value::Regex("a", "i").Type(), kTypeRegex);
  EXPECT_EQ(Value::Timestamp(1, 2).Type(), kTypeTimestamp);
  EXPECT_EQ(Value::Document(DocumentValue::Make()).Type(), kTypeDocument);
  EXPECT_EQ(Value::Array(ArrayValue::Make()).Type(), kTypeArray);
}

// The sign Compare must return for a against b: -1, 0 or 1.
struct CompareCase {
  Value a;
  Value b;
  int want;
};

// The order of the operands matters for mixed kinds. Int32 and Int64 on the left may be compared
// with any numeric kind, so Int64(2) against Double(2.5) gives -1. A Double on the left is
// compared only with another Double. Strings compare byte by byte, so "B" (0x42) sorts before "a"
// (0x61), and a shorter prefix sorts first.
TEST(ValueTest, CompareAcceptedKinds) {
  const CompareCase cases[] = {
      {Value::Double(1), Value::Double(2), -1},
      {Value::Double(2), Value::Double(1), 1},
      {Value::Double(0.0), Value::Double(-0.0), 0},
      {Value::Double(kNaN), Value::Double(1), 0},
      {Value::Double(1), Value::Double(kNaN), 0},
      {Value::Double(-kInf), Value::Double(-1e308), -1},
      {Value::Int32(1), Value::Double(1), 0},
      {Value::Int32(-1), Value::Int64(-1), 0},
      {Value::Int32(3), Value::Int64(2), 1},
      {Value::Int64(2), Value::Double(2.5), -1},
      {Value::Int64(INT64_MAX), Value::Int32(INT32_MAX), 1},
      {Value::Int64(5), Value::Int64(5), 0},
      {Value::Int64(1), Value::Double(kNaN), 0},
      {Value::String("B"), Value::String("a"), -1},
      {Value::String("ab"), Value::String("a"), 1},
      {Value::String("a"), Value::String("ab"), -1},
      {Value::String("\xff"), Value::String("a"), 1},  // bytes compare unsigned
      {Value::String(""), Value::String(""), 0},
      {Value::Boolean(false), Value::Boolean(true), -1},
      {Value::Boolean(true), Value::Boolean(true), 0},
      {Value::DateTime(-1), Value::DateTime(0), -1},
      {Value::Null(), Value::Null(), 0},
      {Value::ObjectId(IdOf(1)), Value::ObjectId(IdOf(0x80)), -1},
      {Value::ObjectId(IdOf(0x80)), Value::ObjectId(IdOf(0x80)), 0},
  };
  for (const auto& c : cases) {
    Result<int> got = c.a.Compare(c.b);
    // ASSERT ends the loop at the first error, so *got on the next line is read only for a
    // successful result.
    ASSERT_TRUE(got.Ok()) << ValueString(c.a) << " vs " << ValueString(c.b) << ": "
                          << got.GetStatus().Message();
    EXPECT_EQ(*got, c.want) << ValueString(c.a) << " vs " << ValueString(c.b);
  }
}

// The left operand is named by its own label, so Int32 on the left reads "int32" but reads "int"
// on the right, and Int64 reads "int64" on the left but "long" on the right. Two documents, two
// arrays or two binaries give a "not supported" message instead of a kind mismatch.
TEST(ValueTest, CompareErrors) {
  auto doc = Value::Document(DocumentValue::Make());
  const std::tuple<Value, Value, std::string> cases[] = {
      {Value::Double(1), Value::Int32(1), "cannot compare double with int"},
      {Value::Double(2.5), Value::Int64(2), "cannot compare double with long"},
      {Value::Int32(1), Value::String("1"), "cannot compare int32 with string"},
      {Value::Int64(1), Value::Null(), "cannot compare int64 with null"},
      {Value::String("a"), Value::Double(1), "cannot compare string with double"},
      {Value::Boolean(true), Value::Int32(1), "cannot compare bool with int"},
      {Value::Null(), Value::String("x"), "cannot compare null with string"},
      {Value::DateTime(0), Value::Int64(0), "cannot compare datetime with long"},
      {Value::ObjectId(ObjectID()), Value::String("x"), "cannot compare objectid with string"},
      {Value::Double(1), doc, "cannot compare double with document"},
      {Value::Null(), Value::Array(ArrayValue::Make()), "cannot compare null with array"},
      {Value::String("a"), Value::Binary(0, ""), "cannot compare string with binary"},
      {doc, doc, "document comparison not supported"},
      {Value::Array(ArrayValue::Make()), Value::Array(ArrayValue::Make()),
       "array comparison not supported"},
      {Value::Binary(0, "a"), Value::Binary(0, "a"), "binary comparison not supported"},
  };
  for (const auto& [a, b, message] : cases) {
    Result<int> got = a.Compare(b);
    ASSERT_FALSE(got.Ok()) << message;
    EXPECT_EQ(got.GetStatus().Message(), message);
  }
}

// Equal needs the same kind: Int32(5) against Int64(5) is false, although Compare returns 0 for
// them. Strings match over their full length, so a trailing NUL makes "ab" and "ab\0" differ.
// Binaries must match in both subtype and bytes.
TEST(ValueTest, EqualNeverConvertsKinds) {
  EXPECT_TRUE(Value::Double(0.0).Equal(Value::Double(-0.0)));
  EXPECT_FALSE(Value::Double(kNaN).Equal(Value::Double(kNaN)));
  EXPECT_FALSE(Value::Int32(5).Equal(Value::Int64(5)));
  EXPECT_FALSE(Value::Int32(5).Equal(Value::Double(5)));
  EXPECT_FALSE(Value::Int32(-1).Equal(Value::Int64(-1)));
  EXPECT_TRUE(Value::Int64(5).Equal(Value::Int64(5)));
  EXPECT_TRUE(Value::String("ab").Equal(Value::String("ab")));
  EXPECT_FALSE(Value::String("ab").Equal(Value::String(std::string("ab\0", 3))));
  EXPECT_TRUE(Value::Null().Equal(Value::Null()));
  EXPECT_FALSE(Value::Null().Equal(Value::Boolean(false)));
  EXPECT_TRUE(Value::DateTime(7).Equal(Value::DateTime(7)));
  EXPECT_TRUE(Value::ObjectId(IdOf(3)).Equal(Value::ObjectId(IdOf(3))));
  EXPECT_FALSE(Value::ObjectId(IdOf(3)).Equal(Value::ObjectId(IdOf(4))));
  EXPECT_TRUE(Value::Binary(1, "xy").Equal(Value::Binary(1, "xy")));
  EXPECT_FALSE(Value::Binary(1, "xy").Equal(Value::Binary(2, "xy")));
  EXPECT_FALSE(Value::Binary(1, "xy").Equal(Value::Binary(1, "xz")));
}

// Uses the shortest digits that give back the same double. The exponent form starts once the
// decimal exponent reaches 6 or falls below -4: 999999.5 stays plain, but 1234567 becomes
// "1.234567e+06", and 0.0001 stays plain while 0.00001 becomes "1e-05". The sign of -0 is kept.
TEST(ValueTest, DoubleText) {
  const std::pair<double, std::string> cases[] = {
      {1000000, "1e+06"},
      {123456, "123456"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {30, "30"},
      {100000, "100000"},
      {3.25, "3.25"},
      {-2, "-2"},
      {0, "0"},
      {-0.0, "-0"},
      {0.000015, "1.5e-05"},
      {1234567, "1.234567e+06"},
      {1e100, "1e+100"},
      {-1.5e-300, "-1.5e-300"},
      {0.1, "0.1"},
      {123456.7, "123456.7"},
      {999999.5, "999999.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(ValueString(Value::Double(d)), text);
    EXPECT_EQ(FormatDoubleText(d), text);
  }
}

// A DateTime is read as milliseconds since 1970 and printed in UTC to whole seconds, rounding
// toward the earlier instant. So 1500 prints as second 01, and -1 prints as the last second of
// 1969. Strings print raw, with no added quotes or escapes. A Binary prints only its subtype and
// length.
TEST(ValueTest, ScalarText) {
  const std::pair<Value, std::string> cases[] = {
      {Value::Int32(-42), "-42"},
      {Value::Int64(INT64_MIN), "-9223372036854775808"},
      {Value::String("a \"b\""), "a \"b\""},
      {Value::Boolean(true), "true"},
      {Value::Boolean(false), "false"},
      {Value::Null(), "null"},
      {Value::DateTime(0), "1970-01-01T00:00:00Z"},
      {Value::DateTime(1500), "1970-01-01T00:00:01Z"},
      {Value::DateTime(-1), "1969-12-31T23:59:59Z"},
      {Value::DateTime(1714558830999), "2024-05-01T10:20:30Z"},
      {Value::DateTime(951782400000), "2000-02-29T00:00:00Z"},
      {Value::ObjectId(IdOf(0xab)), "0000000000000000000000ab"},
      {Value::Binary(0, "abc"), "Binary(0, 3 bytes)"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(ValueString(v), text);
  // Instants far outside the usual years still print, without overflow.
  EXPECT_EQ(ValueString(Value::DateTime(253402300800000)), "10000-01-01T00:00:00Z");
  // At the extremes of int64 only a non-empty text is required, not any exact value.
  EXPECT_FALSE(ValueString(Value::DateTime(INT64_MIN)).empty());
  EXPECT_FALSE(ValueString(Value::DateTime(INT64_MAX)).empty());
}

// A document prints as JSON, with "a" ahead of "b" even though "b" was put first. An array prints
// as plain element texts in brackets, separated by ", ", so its strings carry no quotes.
TEST(ValueTest, ContainerText) {
  auto array = ArrayValue::Make({Value::String("a"), Value::Double(1)});
  EXPECT_EQ(ValueString(Value::Array(array)), "[a, 1]");
  EXPECT_EQ(ValueString(Value::Array(ArrayValue::Make())), "[]");
  auto doc = DocumentValue::Make();
  doc->Put("b", Value::Double(1));
  doc->Put("a", Value::String("x"));
  EXPECT_EQ(ValueString(Value::Document(doc)), "{\"a\":\"x\",\"b\":1}");
  // Arrays print their elements' texts, documents inside them as JSON.
  auto nested = ArrayValue::Make({Value::Document(doc), Value::Array(array)});
  EXPECT_EQ(ValueString(Value::Array(nested)), "[{\"a\":\"x\",\"b\":1}, [a, 1]]");
}

// The copy shares doc, so the Put made afterwards shows through it. The clone, taken before the
// Put, keeps no fields.
TEST(ValueTest, CopiesShareContainersAndCloneDoesNot) {
  auto doc = DocumentValue::Make();
  Value shared = Value::Document(doc);
  Value copy = shared;
  Value clone = shared.Clone();
  doc->Put("x", Value::Int32(1));
  EXPECT_EQ(copy.AsDocument()->FieldCount(), 1u);
  EXPECT_EQ(clone.AsDocument()->FieldCount(), 0u);
}

}  // namespace
}  // namespace corvane
