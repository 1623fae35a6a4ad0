// Inputs the fuzz targets (fuzz/) found failing, kept as regression cases.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "corvane/json/document_json.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/storage/log_json.h"

namespace corvane {
namespace {

// Integers beyond 64 bits are valid JSON and what the writer makes of
// doubles from 1e19 up to 1e21; they read as doubles.
TEST(FuzzRegressionTest, LongIntegersReadAsDoubles) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"100000000000000000000", 1e20},
      {"-157000000000000000000", -1.57e20},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"[1,-0,1e19,-157000000000000000000]", -1.57e20},
      {R"({"a":"12345678901234567890123","b":-999999999999999999999})", -999999999999999999999.0},
      {R"({"esc\"99999999999999999999":"\\","z":99999999999999999999})", 99999999999999999999.0},
  };
  for (const auto& c : cases) {
    Result<Value> v = ParseJSON(c.text);
    ASSERT_TRUE(v.Ok()) << c.text << ": " << v.GetStatus().Message();
    const Value* number = &*v;
    if (v->IsArray()) number = &v->AsArray()->Elements().back();
    if (v->IsDocument()) number = &v->AsDocument()->Fields().back().second;
    ASSERT_TRUE(number->IsDouble()) << c.text;
    EXPECT_EQ(number->AsDouble(), c.expected) << c.text;
  }
  Result<Value> strings =
      ParseJSON(R"({"12345678901234567890123":"12345678901234567890123","n":1e200})");
  ASSERT_TRUE(strings.Ok()) << strings.GetStatus().Message();
  EXPECT_EQ(strings->AsDocument()->Find("12345678901234567890123")->AsString(),
            "12345678901234567890123");
}

TEST(FuzzRegressionTest, LongIntegersStayInvalidWhereJSONIsInvalid) {
  for (const char* text :
       {"01234567890123456789012", "12345678901234567890123x", "--12345678901234567890",
        "[12345678901234567890123,]", "\"12345678901234567890123"}) {
    EXPECT_FALSE(ParseJSON(text).Ok()) << text;
  }
}

// A document logged with such a number must replay to the same document.
TEST(FuzzRegressionTest, LargeDoublesSurviveTheLogForm) {
  for (double d : {1e19, 1.5e20, -9.99e20, 18446744073709551616.0, -1.57e20}) {
    DocumentPtr doc = DocumentValue::Make();
    doc->Put("n", Value::Double(d));
    Result<std::string> logged = DocValueToLogJSON(*doc);
    ASSERT_TRUE(logged.Ok()) << logged.GetStatus().Message();
    Result<DocumentPtr> replayed = JSONToDocValue(*logged);
    ASSERT_TRUE(replayed.Ok()) << *logged << ": " << replayed.GetStatus().Message();
    EXPECT_TRUE((*replayed)->Equals(*doc)) << *logged;
  }
}

// An empty object read first on a thread once did pointer arithmetic on a
// null pointer (seen under UndefinedBehaviorSanitizer).
TEST(FuzzRegressionTest, EmptyObjectFirstOnAThread) {
  std::thread([] {
    Result<Value> v = ParseJSON("{}");
    ASSERT_TRUE(v.Ok()) << v.GetStatus().Message();
    EXPECT_TRUE(v->AsDocument()->Empty());
  }).join();
}

}  // namespace
}  // namespace corvane
