/*
 * Checks the JSON reader and writer against each other. ParseJSON turns text into values, reading
 * every number as a double and converting `$oid`, `$date` and `$binary` forms below a document's
 * top level into typed values. It also refuses malformed text and nesting beyond kMaxJSONDepth.
 * The writer is checked for shortest-digit numbers, string escapes, RFC 3339 date text, and the
 * kLog and kRecord forms that let typed values read back with their types. Many cases round-trip
 * text through Canonical, or the writer's output back through a reader.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane {
namespace {

// Reads and rewrites the text. Keys come out sorted, and a duplicate key collapses to its later
// value. A parse failure is reported and gives "<error>", so the caller's comparison fails as
// well.
std::string Canonical(std::string_view json) {
  Result<Value> v = ParseJSON(json);
  EXPECT_TRUE(v.Ok()) << json << ": " << v.GetStatus().Message();
  if (!v.Ok()) return "<error>";
  std::string out;
  Status s = AppendJSON(*v, &out);
  EXPECT_TRUE(s.Ok()) << s.Message();
  return out;
}

// The result includes the surrounding quotes.
std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(text, &out);
  return out;
}

TEST(JSONReaderTest, KindsAndNumbers) {
  Result<Value> v = ParseJSON(R"({"i":30,"f":-2.5,"s":"x","t":true,"n":null,"a":[1,[]],"o":{}})");
  ASSERT_TRUE(v.Ok()) << v.GetStatus().Message();
  const DocumentValue& doc = *v->AsDocument();
  EXPECT_TRUE(doc.Find("i")->IsDouble());  // every number is a double
  EXPECT_EQ(doc.Find("i")->AsDouble(), 30);
  EXPECT_EQ(doc.Find("f")->AsDouble(), -2.5);
  EXPECT_EQ(doc.Find("s")->AsString(), "x");
  EXPECT_TRUE(doc.Find("t")->AsBoolean());
  EXPECT_TRUE(doc.Find("n")->IsNull());
  EXPECT_EQ(doc.Find("a")->AsArray()->Len(), 2u);
  EXPECT_TRUE(doc.Find("o")->AsDocument()->Empty());

  // 9007199254740993 is 2^53 + 1, which no double holds. The nearest double, 2^53, is what the
  // reader must give.
  const std::pair<const char*, double> numbers[] = {
      {"9007199254740993", 9007199254740992.0},  // above 2^53: precision is lost
      {"18446744073709551615", 18446744073709551615.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-123456789012345678901234567890", -123456789012345678901234567890.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"1e2", 100},
      {"-0.0", -0.0},
      {"-0", -0.0},  // the writer's form of negative zero
      {"-0e0", -0.0},
      {"0", 0.0},
      {"0.1", 0.1},
  };
  for (const auto& [text, want] : numbers) {
    Result<Value> n = ParseJSON(text);
    ASSERT_TRUE(n.Ok()) << text << ": " << n.GetStatus().Message();
    ASSERT_TRUE(n->IsDouble()) << text;
    EXPECT_EQ(n->AsDouble(), want) << text;
    // -0.0 == 0.0 holds, so only signbit can tell the two zeros apart.
    EXPECT_EQ(std::signbit(n->AsDouble()), std::signbit(want)) << text;
  }
}

TEST(JSONReaderTest, IntegersBeyond64BitsAreDoublesToo) {
  // The 30-digit integer is written with 17 significant digits in exponent form, since the writer
  // switches to an exponent from 1e21. 2.5e3 becomes 2500, and the digits inside the string stay
  // as written.
  EXPECT_EQ(Canonical(R"({"big":[123456789012345678901234567890,-1,2.5e3],)"
                      R"("s":"12345678901234567890123 \"9\" [1]"})"),
            R"({"big":[1.2345678901234568e+29,-1,2500],"s":"12345678901234567890123 \"9\" [1]"})");
  // A long integer ahead of an overflowing exponent or a leading zero does not make the array
  // acceptable.
  EXPECT_FALSE(ParseJSON("[123456789012345678901234567890, 1e400]").Ok());
  EXPECT_FALSE(ParseJSON("[123456789012345678901234567890, 01]").Ok());
}

// The writer writes negative zero as "-0": it must read back with its sign
// wherever it stands, next to integers beyond 64 bits too, while look-alikes
// in strings and other numbers stay as they are.
TEST(JSONReaderTest, NegativeZeroSurvivesARoundTrip) {
  // -0.0 and -0 both come out as "-0", and -1e1 as -10. In the third case the keys are re-sorted,
  // while the "-0" inside strings stays text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":-0,"b":[-0,0,-0.5,-0.0,-10,-1e1],"s":"x-0 -0"})",
       R"({"a":-0,"b":[-0,0,-0.5,-0,-10,-10],"s":"x-0 -0"})"},
      {R"([-0,123456789012345678901234567890,{"z":-0}])",
       R"([-0,1.2345678901234568e+29,{"z":-0}])"},
      {R"({"s":"-0","d":"2024-01-02","n":-0})", R"({"d":"2024-01-02","n":-0,"s":"-0"})"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Canonical(text), want) << text;
    // The written form must read back to itself unchanged.
    EXPECT_EQ(Canonical(want), want) << want;
  }
  // ParseJSONDocument must keep the sign too, not only ParseJSON.
  Result<DocumentPtr> doc = ParseJSONDocument(R"({"n":-0})");
  ASSERT_TRUE(doc.Ok()) << doc.GetStatus().Message();
  EXPECT_TRUE(std::signbit((*doc)->Find("n")->AsDouble()));
  EXPECT_FALSE(ParseJSON("[-0,01]").Ok());
  EXPECT_FALSE(ParseJSON("-0-").Ok());
}

// A nested document given twice is replaced whole, not merged: {"x":1} then {"y":2} leaves only y.
TEST(JSONReaderTest, LaterDuplicateWins) {
  EXPECT_EQ(Canonical(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
  EXPECT_EQ(Canonical(R"({"a":{"x":1},"a":{"y":2}})"), R"({"a":{"y":2}})");
}

TEST(JSONReaderTest, LargeObjectsSortAndDeduplicate) {
  // Keys in descending order, each twice: the later value must win.
  constexpr int kKeys = 50000;
  std::string json = "{";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = kKeys - 1; i >= 0; --i) {
      json += "\"k";
      json += std::to_string(100000 + i);
      json += "\":";
      json += std::to_string(pass);
      json += ",";
    }
  }
  // Turns the trailing comma into the closing brace.
  json.back() = '}';
  Result<DocumentPtr> doc = ParseJSONDocument(json);
  ASSERT_TRUE(doc.Ok()) << doc.GetStatus().Message();
  // Each key's pass-1 value comes after its pass-0 value, so every field must hold 1, and keys
  // must be ascending although written descending.
  ASSERT_EQ((*doc)->FieldCount(), size_t{kKeys});
  EXPECT_EQ((*doc)->Fields().front().first, "k100000");
  for (const auto& [name, value] : (*doc)->Fields()) ASSERT_EQ(value.AsDouble(), 1) << name;
}

TEST(JSONReaderTest, ExtendedForms) {
  Result<Value> v = ParseJSON(
      R"({"id":{"$oid":"65A1F0C2E4B0A1B2C3D4E5F6"},"d":{"$date":"2024-05-01T10:20:30.5Z"},)"
      R"("off":{"$date":"2024-05-01T12:20:30+02:00"},)"
      R"("two":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6","x":1},"short":{"$oid":"abc"},)"
      R"("num":{"$date":5},"bad":{"$date":"yesterday"},)"
      R"("bin":{"$binary":"AP8="},"nobin":{"$binary":""},"badbin":{"$binary":"AP8"},)"
      R"("binx":{"$binary":"AP8=","x":1},"binnum":{"$binary":1}})");
  ASSERT_TRUE(v.Ok()) << v.GetStatus().Message();
  const DocumentValue& doc = *v->AsDocument();
  ASSERT_TRUE(doc.Find("id")->IsObjectID());
  // Upper-case hex is accepted and written back in lower case.
  EXPECT_EQ(doc.Find("id")->AsObjectID().Hex(), "65a1f0c2e4b0a1b2c3d4e5f6");
  ASSERT_TRUE(doc.Find("d")->IsDateTime());
  EXPECT_EQ(doc.Find("d")->AsDateTime(), 1714558830500);
  ASSERT_TRUE(doc.Find("off")->IsDateTime());
  // The +02:00 offset is subtracted, so "off" falls on the same second as "d", just without its
  // 500 ms.
  EXPECT_EQ(doc.Find("off")->AsDateTime(), 1714558830000);
  ASSERT_TRUE(doc.Find("bin")->IsBinary());
  EXPECT_EQ(doc.Find("bin")->AsBinary().data, std::string("\x00\xff", 2));
  EXPECT_EQ(doc.Find("bin")->AsBinary().subtype, kJSONBinarySubtype);
  ASSERT_TRUE(doc.Find("nobin")->IsBinary());
  EXPECT_EQ(doc.Find("nobin")->AsBinary().data, "");
  // Each of these breaks a form: an extra field, a hex text of the wrong length, a `$date` that is
  // not a valid string, unpadded base64, or a `$binary` that is not a string. Each stays an
  // ordinary document.
  for (const char* stays_document : {"two", "short", "num", "bad", "badbin", "binx", "binnum"}) {
    EXPECT_TRUE(doc.Find(stays_document)->IsDocument()) << stays_document;
  }
  // The top level of a document is never an extended form.
  Result<DocumentPtr> top = ParseJSONDocument(R"({"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"})");
  ASSERT_TRUE(top.Ok());
  EXPECT_TRUE((*top)->Find("$oid")->IsString());
  // The same text given to ParseJSON as a value converts.
  EXPECT_TRUE(ParseJSON(R"({"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"})")->IsObjectID());
}

// These are trailing text, a second value, a trailing comma, single quotes, a cut literal, NaN, an
// overflowing exponent and a missing comma. Each must fail, as must empty or blank input.
TEST(JSONReaderTest, Errors) {
  for (const char* bad : {"", " ", "{", "{\"a\":1}x", "{\"a\":1} {}", "[1,]", "{'a':1}", "nul",
                          "\"\xff\"", "{\"a\":NaN}", "1e400", "[1 2]"}) {
    EXPECT_FALSE(ParseJSON(bad).Ok()) << bad;
  }
  // ParseJSONDocument needs an object at the top, but allows whitespace around it.
  EXPECT_FALSE(ParseJSONDocument("[1]").Ok());
  EXPECT_FALSE(ParseJSONDocument("\"x\"").Ok());
  EXPECT_TRUE(ParseJSONDocument(" {\"a\":1} \n").Ok());
}

TEST(JSONReaderTest, DepthLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly kMaxJSONDepth levels pass, and one more fails. Far deeper nesting fails too, whether
  // closed or left open.
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth, '[', ']')).Ok());
  EXPECT_FALSE(ParseJSON(nested(kMaxJSONDepth + 1, '[', ']')).Ok());
  EXPECT_FALSE(ParseJSON(nested(100000, '[', ']')).Ok());
  EXPECT_FALSE(ParseJSON(std::string(1000000, '[')).Ok());

  std::string objects;
  // Objects count toward the depth as arrays do: kMaxJSONDepth objects pass, and one enclosing
  // array takes them past the limit.
  for (int i = 0; i < kMaxJSONDepth; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxJSONDepth, '}');
  EXPECT_TRUE(ParseJSON(objects).Ok());
  objects.insert(objects.begin(), '[');
  objects.push_back(']');
  EXPECT_FALSE(ParseJSON(objects).Ok());
}

TEST(JSONReaderTest, ValueSeparatorsAreCommasOutsideStrings) {
  // Only commas outside strings count. In {"a":[1,{"b":2,"c":3}],"d":4} these are after 1, after 2
  // and before "d", giving 3.
  const std::vector<std::pair<std::string_view, size_t>> cases = {
      {R"({})", 0},
      {R"([1,2,3])", 2},
      {R"({"a":[1,{"b":2,"c":3}],"d":4})", 3},
      {R"({"a,b":"x,y"})", 0},
      {R"(["\",",1])", 1},      // an escaped quote does not end the string
      {R"(["a\\",1,2])", 2},    // an escaped backslash does not escape the quote
      {R"({"a":1,"a":2})", 1},  // duplicates count as written
  };
  for (const auto& [text, commas] : cases) EXPECT_EQ(CountValueSeparators(text), commas) << text;
}

TEST(JSONWriterTest, Doubles) {
  // Integers are written in full below 1e21 and with an exponent from there. Small values use
  // decimal notation down to 1e-6 and an exponent below it, with no plus sign or padding in a
  // negative exponent. 123456789012345678901 keeps its 17 shortest digits, and zeros fill out the
  // rest.
  const std::pair<double, const char*> cases[] = {
      {30, "30"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1234567.0, "1234567"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const auto& [d, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONDouble(d, &out).Ok());
    EXPECT_EQ(out, want);
  }
  std::string out;
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // NaN and the infinities have no JSON form. Both the number writer and ToJSON of a document
    // holding one nested below must refuse them.
    EXPECT_FALSE(AppendJSONDouble(bad, &out).Ok());
    DocumentValue doc;
    doc.Set("a.b", Value::Double(bad));
    EXPECT_FALSE(ToJSON(doc).Ok());
  }
}

// The significant digits of a number's text, without sign, point, exponent
// or the zeros that lead or trail them.
std::string SignificantDigits(std::string_view text) {
  // The part from 'e' or 'E' on is dropped, and leading zeros are skipped as they come. For
  // example, "0.000123" gives "123", "1.5e-7" gives "15", and "100" gives "1".
  std::string digits;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // A value of zero gives "0" instead of an empty string, so zeros written in different ways
  // compare equal.
  return digits.empty() ? "0" : digits;
}

// Short decimals, which are written without the general digit search, and
// their neighbours, which need it: every text reads back to its double
// and holds the shortest digits, those of to_chars.
TEST(JSONWriterTest, DoublesReadBackWithTheShortestDigits) {
  std::mt19937_64 random(7);
  std::vector<double> values = {0.3,
                                0.1 + 0.2,
                                1e15,
                                1125899906842623.0,
                                1125899906842624.5,
                                9007199254740993.0,
                                123456.78901234,
                                0.000001,
                                9.999999999,
                                99999999.99999999,
                                1e-9,
                                4.35,
                                2.675,
                                1.005};
  const double powers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  for (int i = 0; i < 20000; ++i) {
    // An integer below 1e11 divided by a power of ten gives a decimal with few digits, such as
    // 12345 / 100 = 123.45. The nextafter calls add the doubles one step either side of it.
    const double decimal =
        static_cast<double>(random() % 100000000000) / powers[random() % std::size(powers)];
    values.push_back(decimal);
    values.push_back(std::nextafter(decimal, 0.0));
    values.push_back(std::nextafter(decimal, 1e300));
    double any;
    // Random bit patterns cover the whole range. Non-finite ones are skipped because the writer
    // refuses them.
    const uint64_t bits = random();
    std::memcpy(&any, &bits, sizeof(any));
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double d : values) {
    for (double v : {d, -d}) {
      std::string out;
      ASSERT_TRUE(AppendJSONDouble(v, &out).Ok());
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
      char shortest[32];
      // std::to_chars with a format but no precision gives the shortest digits that round-trip.
      // Only the digits are compared, since the writer may choose decimal notation instead.
      const char* end =
          std::to_chars(shortest, shortest + sizeof(shortest), v, std::chars_format::scientific)
              .ptr;
      EXPECT_EQ(SignificantDigits(out), SignificantDigits({shortest, end})) << out;
    }
  }
}

TEST(JSONWriterTest, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is left alone
      {"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      // Around the length up to which plain texts are copied in one piece.
      {std::string(62, 'x'), '"' + std::string(62, 'x') + '"'},
      {std::string(61, 'x') + "\n", '"' + std::string(61, 'x') + "\\n\""},
      {std::string(63, 'x'), '"' + std::string(63, 'x') + '"'},
      {std::string(100, 'y') + "&", '"' + std::string(100, 'y') + "\\u0026\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(JSONString(text), want) << want;
}

// Texts long enough to be checked eight bytes at a time, with one byte or
// sequence at every place across the first steps: it comes out as it does
// alone, and the bytes around it as they are. Bytes next to the special
// ones in the code table are among them.
TEST(JSONWriterTest, EscapesAnywhereInLongTexts) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  "\x01",
                                  "\x1f",
                                  "\x7f",
                                  " ",
                                  "!",
                                  "#",
                                  "%",
                                  "'",
                                  ";",
                                  "=",
                                  "?",
                                  "[",
                                  "]",
                                  "\x80",
                                  "\xff",
                                  "\xc3\xa9",
                                  "\xe2\x80\xa8",
                                  "\xf0\x9f\x98\x80"};
  // Longer than any text copied in one piece, so each case takes the eight-byte path.
  constexpr size_t kLength = 80;  // beyond the texts copied in one piece
  for (const std::string& special : specials) {
    const std::string alone = JSONString(special);
    const std::string inner = alone.substr(1, alone.size() - 2);
    // Positions 0 to 24 put the special byte in each place of the first three eight-byte steps and
    // just past them.
    for (size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a');
      const std::string after(kLength - at, 'b');
      EXPECT_EQ(JSONString(before + special + after), '"' + before + inner + after + '"')
          << alone << " at " << at;
    }
  }
}

// Texts beyond a slice are written a slice at a time: escapes and
// sequences that straddle a slice's end come out whole, and the room made
// for a long text stays near its size.
TEST(JSONWriterTest, LongTextsGoInSlices) {
  const std::string specials[] = {"\n", "\xff", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"};
  for (const std::string& special : specials) {
    const std::string alone = JSONString(special);
    const std::string inner = alone.substr(1, alone.size() - 2);
    // The positions run from four bytes before the slice end to one after it. Sequences of up to
    // four bytes therefore start in one slice and end in the next.
    for (size_t at = kJSONStringSliceBytes - 4; at <= kJSONStringSliceBytes + 1; ++at) {
      const std::string before(at, 'a');
      // The tail is longer than a slice, so every text spans at least two slices.
      const std::string after(kJSONStringSliceBytes + 7, 'b');
      EXPECT_EQ(JSONString(before + special + after), '"' + before + inner + after + '"')
          << alone << " at " << at;
    }
  }
  std::string text;
  // Repeats a group of a multi-byte sequence, '<' and '\n' until the text reaches 1 MiB. The
  // expected text below escapes only '<' and '\n'.
  for (int i = 0; text.size() < (1 << 20); ++i) text += "abc\xc3\xa9<\n" + std::to_string(i);
  std::string expected = "\"";
  for (char c : text) {
    if (c == '<')
      expected += "\\u003c";
    else if (c == '\n')
      expected += "\\n";
    else
      expected += c;
  }
  expected += '"';
  const std::string written = JSONString(text);
  EXPECT_EQ(written, expected);
  // The room reserved while writing must stay below three times the written size.
  EXPECT_LT(written.capacity(), 3 * written.size());
}

TEST(JSONWriterTest, DateTimes) {
  // Trailing zeros of the milliseconds are dropped, and the fraction is left out when it is zero.
  // Negative values lie before the epoch.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1714558830500, "2024-05-01T10:20:30.5Z"},
      {1714558830120, "2024-05-01T10:20:30.12Z"},
      {1714558830007, "2024-05-01T10:20:30.007Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [millis, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendRFC3339(millis, &out).Ok()) << want;
    EXPECT_EQ(out, want);
    Result<int64_t> back = ParseRFC3339(out);
    ASSERT_TRUE(back.Ok()) << want;
    EXPECT_EQ(*back, millis);
  }
  std::string out;
  // One millisecond outside the range the first and last cases mark, and both ends of int64, must
  // all fail.
  EXPECT_FALSE(AppendRFC3339(-62167219200001, &out).Ok());
  EXPECT_FALSE(AppendRFC3339(253402300800000, &out).Ok());
  EXPECT_FALSE(AppendRFC3339(INT64_MIN, &out).Ok());
  EXPECT_FALSE(AppendRFC3339(INT64_MAX, &out).Ok());
  // These are a missing time or zone, impossible days, hour 24, an empty fraction, a space for
  // 'T', trailing text, an offset without a colon, and month 13.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:20:30", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z", "2024-05-01 10:20:30Z",
        "2024-05-01T10:20:30Zx", "2024-05-01T10:20:30+0200", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).Ok()) << bad;
  }
  // Digits beyond milliseconds are cut off, so .123456 gives 123 ms.
  EXPECT_EQ(*ParseRFC3339("2024-02-29T00:00:00.123456Z"), 1709164800123);
}

TEST(JSONWriterTest, DocumentForms) {
  auto doc = DocumentValue::Make();
  doc->Put("z", Value::Int32(-7));
  doc->Put("y", Value::Int64(INT64_MAX));
  doc->Put("id", Value::ObjectId(*ObjectID::FromHex("65a1f0c2e4b0a1b2c3d4e5f6")));
  doc->Put("when", Value::DateTime(1714558830500));
  doc->Put("bin", Value::Binary(0, "foo"));
  doc->Put("arr", Value::Array(ArrayValue::Make({Value::Null(), Value::Boolean(false)})));
  doc->Put("empty", Value::Array(ArrayValue::Make()));
  doc->Put("B", Value::Document(DocumentValue::Make()));
  // The default form writes a DateTime as a plain string and a binary as bare base64, which read
  // back as strings. kLog wraps them in `$date` and `$binary` instead. Keys sort bytewise, putting
  // "B" first, and Int64 is written in full.
  EXPECT_EQ(*ToJSON(*doc),
            R"({"B":{},"arr":[null,false],"bin":"Zm9v","empty":[],)"
            R"("id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"when":"2024-05-01T10:20:30.5Z",)"
            R"("y":9223372036854775807,"z":-7})");
  EXPECT_EQ(*ToJSON(*doc, JSONDateForm::kLog),
            R"({"B":{},"arr":[null,false],"bin":{"$binary":"Zm9v"},"empty":[],)"
            R"("id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"when":{"$date":"2024-05-01T10:20:30.5Z"},)"
            R"("y":9223372036854775807,"z":-7})");

  doc->Put("when", Value::DateTime(253402300800000));  // year 10000
  // A DateTime past the last four-digit year cannot be written, so ToJSON fails.
  EXPECT_FALSE(ToJSON(*doc).Ok());
}

TEST(JSONWriterTest, LogFormReadsBackWithTheSameTypes) {
  auto doc = DocumentValue::Make();
  doc->Put("_id", Value::ObjectId(ObjectID::New()));
  doc->Put("at", Value::DateTime(-1));
  doc->Set("n.list", Value::Array(ArrayValue::Make({Value::DateTime(5), Value::String("<&>")})));
  doc->Put("d", Value::Double(0.1));
  // kJSONBinarySubtype is the subtype the reader gives `$binary` values, as the ExtendedForms test
  // checks.
  doc->Put("raw", Value::Binary(kJSONBinarySubtype, std::string("\0\1\xfe\xff", 4)));
  doc->Set("n.bytes", Value::Array(ArrayValue::Make({Value::Binary(kJSONBinarySubtype, "")})));
  Result<std::string> json = ToJSON(*doc, JSONDateForm::kLog);
  ASSERT_TRUE(json.Ok());
  Result<DocumentPtr> back = ParseJSONDocument(*json);
  ASSERT_TRUE(back.Ok()) << back.GetStatus().Message();
  // Everything must come back equal: a pre-epoch DateTime, a double, binaries including an empty
  // one, and typed values nested in arrays.
  EXPECT_TRUE((*back)->Equals(*doc)) << *json;
}

// The log record form tells an ordinary document from the typed value it
// looks like: every shape the reader converts, and the escape itself, is
// written escaped and read back as the document it was, at any depth, in
// arrays too; typed values and other documents are written as in kLog.
TEST(JSONWriterTest, RecordFormRoundTripsDocumentsShapedLikeTypedValues) {
  auto single = [](std::string name, Value value) {
    auto doc = DocumentValue::Make();
    doc->Put(std::move(name), std::move(value));
    return Value::Document(std::move(doc));
  };
  const std::string hex = "65a1f0c2e4b0a1b2c3d4e5f6";
  // A document whose only field is `$oid`, `$date`, `$binary` or `$doc` is wrapped in {"$doc":
  // ...}, even when its value is no valid form, as with `$oid` 7. Each nested `$doc` is wrapped
  // again. "$other" is not wrapped, and typed values are written as in kLog.
  const std::vector<std::pair<Value, std::string>> cases = {
      {single("$oid", Value::String(hex)), R"({"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}})"},
      {single("$oid", Value::String(std::string(hex.size(), 'A'))),
       R"({"$doc":{"$oid":"AAAAAAAAAAAAAAAAAAAAAAAA"}})"},
      {single("$date", Value::String("2020-01-01T00:00:00+02:00")),
       R"({"$doc":{"$date":"2020-01-01T00:00:00+02:00"}})"},
      {single("$binary", Value::String("AAEC")), R"({"$doc":{"$binary":"AAEC"}})"},
      {single("$doc", Value::Double(1)), R"({"$doc":{"$doc":1}})"},
      {single("$doc", single("$oid", Value::String(hex))),
       R"({"$doc":{"$doc":{"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}}}})"},
      {single("$oid", Value::Double(7)), R"({"$doc":{"$oid":7}})"},
      {single("$other", Value::String(hex)), R"({"$other":"65a1f0c2e4b0a1b2c3d4e5f6"})"},
      {Value::ObjectId(*ObjectID::FromHex(hex)), R"({"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"})"},
      {Value::DateTime(1577836800000), R"({"$date":"2020-01-01T00:00:00Z"})"},
      {Value::Binary(kJSONBinarySubtype, "\x01"), R"({"$binary":"AQ=="})"},
      {Value::Array(ArrayValue::Make({single("$date", Value::String("2020-01-01T00:00:00Z"))})),
       R"([{"$doc":{"$date":"2020-01-01T00:00:00Z"}}])"},
  };
  for (const auto& [value, text] : cases) {
    auto doc = DocumentValue::Make();
    doc->Put("_id", Value::ObjectId(*ObjectID::FromHex(hex)));
    doc->Put("v", value);
    Result<std::string> json = ToJSON(*doc, JSONDateForm::kRecord);
    ASSERT_TRUE(json.Ok());
    EXPECT_EQ(*json, R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"v":)" + text + "}");
    Result<DocumentPtr> back = ParseLogJSONDocument(*json);
    ASSERT_TRUE(back.Ok()) << back.GetStatus().Message();
    EXPECT_TRUE((*back)->Equals(*doc)) << *json;
    // The value's kind is checked separately from Equals.
    EXPECT_EQ((*back)->Find("v")->Type(), value.Type()) << *json;
  }
  // The top level is a document in every form; an escaped one stays one.
  Result<DocumentPtr> top = ParseLogJSONDocument(R"({"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}})");
  ASSERT_TRUE(top.Ok());
  EXPECT_TRUE((*top)->Find("$oid")->IsString());
  // The other readers know nothing of the escape.
  Result<DocumentPtr> plain =
      ParseJSONDocument(R"({"v":{"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}}})");
  ASSERT_TRUE(plain.Ok());
  EXPECT_TRUE((*plain)->Find("v")->AsDocument()->Find("$doc")->IsObjectID());
}

// `levels` documents, each the single field "a" of the one around it.
DocumentPtr NestedDocuments(int levels) {
  DocumentPtr top = DocumentValue::Make();
  DocumentValue* current = top.get();
  // `levels` counts the top document, so NestedDocuments(1) is a single empty document.
  for (int i = 1; i < levels; ++i) {
    DocumentPtr inner = DocumentValue::Make();
    // The raw pointer is taken before `inner` is handed over by std::move, after which `inner` may
    // no longer point to it.
    DocumentValue* next = inner.get();
    current->Put("a", Value::Document(std::move(inner)));
    current = next;
  }
  return top;
}

TEST(JSONWriterTest, WriterRefusesWhatTheReaderWouldRefuse) {
  Result<std::string> json = ToJSON(*NestedDocuments(kMaxJSONDepth));
  ASSERT_TRUE(json.Ok());
  EXPECT_TRUE(ParseJSONDocument(*json).Ok());
  // One level more than the reader accepts must fail with kErrTooDeeplyNested, not write text the
  // reader would refuse.
  Result<std::string> deeper = ToJSON(*NestedDocuments(kMaxJSONDepth + 1));
  ASSERT_FALSE(deeper.Ok());
  EXPECT_TRUE(deeper.GetStatus().Is(kErrTooDeeplyNested));
}

}  // namespace
}  // namespace corvane
