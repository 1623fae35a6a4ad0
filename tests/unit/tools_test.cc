// The operator tools' pieces: file names of a dump, index files, option
// parsing and the progress line.

#include <gtest/gtest.h>

#include <set>

#include "corvane/json/json_reader.h"
#include "corvane/tools/dump_files.h"
#include "corvane/tools/progress.h"
#include "corvane/tools/tool_options.h"

namespace corvane {
namespace {

TEST(DumpFilesTest, FileNamesAreDistinctAndHarmless) {
  // Letters, digits, '-' and '_' pass through unchanged. Every other byte, such as '.', '/', '%',
  // space, NUL or each byte of a multi-byte character, becomes '%' and two uppercase hex digits.
  // The empty name becomes a lone "%", which no nonempty name can produce.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"users", "users"},
      {"", "%"},
      {"%", "%25"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"a/b", "a%2Fb"},
      {"a.jsonl", "a%2Ejsonl"},
      {"Ünï", "%C3%9Cn%C3%AF"},
      {"a b", "a%20b"},
      {std::string("\0", 1), "%00"},
      {"x-y_Z9", "x-y_Z9"},
  };
  std::set<std::string> seen;
  for (const auto& [name, file] : cases) {
    EXPECT_EQ(DumpFileName(name), file) << name;
    // Inserting each result into the set catches two names that map to the same file.
    EXPECT_TRUE(seen.insert(DumpFileName(name)).second) << name;
  }
}

TEST(DumpFilesTest, IndexFileRoundTripAndRefusals) {
  // The keys are given as b before a, and the database name contains '/'.
  DumpCollection c{"we/ird", "", {{"ab", *ParseJSONDocument(R"({"b":-1,"a":1})"), true}}};
  Result<std::string> text = EncodeDumpCollection(c);
  ASSERT_TRUE(text.Ok());
  // The output lists object members by name, including the index keys, which come out as a before
  // b.
  EXPECT_EQ(*text, R"({"collection":"","database":"we/ird","indexes":[)"
                   R"({"keys":{"a":1,"b":-1},"name":"ab","unique":true}]})");
  Result<DumpCollection> back = DecodeDumpCollection(*text);
  ASSERT_TRUE(back.Ok()) << back.GetStatus().Message();
  EXPECT_EQ(back->database, "we/ird");
  EXPECT_EQ(back->collection, "");
  ASSERT_EQ(back->indexes.size(), 1u);
  EXPECT_TRUE(back->indexes[0].keys->Equals(*c.indexes[0].keys));
  EXPECT_TRUE(back->indexes[0].unique);
  // Refused inputs: empty text, a non-object, a missing or non-string collection, missing indexes,
  // an index that is not an object, and an index without keys.
  for (const char* bad : {"", "[]", R"({"database":"d"})", R"({"database":"d","collection":1})",
                          R"({"database":"d","collection":"c"})",
                          R"({"database":"d","collection":"c","indexes":[1]})",
                          R"({"database":"d","collection":"c","indexes":[{"name":"n"}]})"}) {
    EXPECT_FALSE(DecodeDumpCollection(bad).Ok()) << bad;
  }
}

TEST(ToolOptionsTest, ParsesTheShellStyle) {
  // port takes a value and drop does not, as the error cases show.
  const std::vector<ToolOption> table = {{"port", "port", ""}, {"drop", "", ""}};
  Result<ToolArguments> args = ParseToolArguments({"-port", "9000", "--drop"}, table);
  ASSERT_TRUE(args.Ok());
  EXPECT_EQ(args->Get("port"), "9000");
  EXPECT_TRUE(args->Has("drop"));
  // A value can follow "=" after one or two dashes; an empty string after "=" still counts as a
  // value.
  EXPECT_EQ(ParseToolArguments({"--port=1"}, table)->Get("port"), "1");
  EXPECT_EQ(ParseToolArguments({"-port="}, table)->Get("port"), "");
  // -h sets help and the parse still succeeds, even with an unknown option after it.
  EXPECT_TRUE(ParseToolArguments({"-h", "-bogus"}, table)->help);
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> errors = {
      {{"-bogus"}, "unknown option: -bogus"}, {{"-port"}, "option needs a value: -port"},
      {{"-drop=1"}, "-drop takes no value"},  {{"---x"}, "bad option syntax: ---x"},
      {{"x"}, "unexpected argument: x"},      {{"-"}, "unexpected argument: -"},
  };
  // Each error case must give exactly the listed message text.
  for (const auto& [argv, message] : errors) {
    Result<ToolArguments> failed = ParseToolArguments(argv, table);
    ASSERT_FALSE(failed.Ok()) << message;
    EXPECT_EQ(failed.GetStatus().Message(), message);
  }
}

TEST(ProgressTest, Lines) {
  // Width 10 at 45% fills 4 marks. The rate 123456.4 prints as 123,456/s. The remaining 550,000 at
  // that rate is about 4.45 s, shown as 0:04.
  EXPECT_EQ(ProgressLine("db.c", 450000, 1000000, 123456.4, 10),
            "db.c [####------]  45%  450,000/1,000,000  123,456/s  ETA 0:04");
  EXPECT_EQ(ProgressLine("db.c", 10, 10, 5, 4), "db.c [####] 100%  10/10  5/s");
  EXPECT_EQ(ProgressLine("db.c", 0, 10, 0, 4), "db.c [----]   0%  0/10  0/s");
  // A total of 0 leaves out the bar, percent and ETA; the rate 99.6 rounds to 100.
  EXPECT_EQ(ProgressLine("db.c", 1234, 0, 99.6, 4), "db.c  1,234  100/s");
  // 7,200 remaining at 2/s is 3,600 s, which gets an hours field.
  const std::string hours = ProgressLine("db.c", 1, 3600 * 2 + 1, 2, 4);
  EXPECT_TRUE(hours.ends_with("  ETA 1:00:00")) << hours;
  EXPECT_EQ(GroupedNumber(0), "0");
  EXPECT_EQ(GroupedNumber(-1234567), "-1,234,567");
  EXPECT_EQ(ClockTime(59), "0:59");
  EXPECT_EQ(ClockTime(3725), "1:02:05");
}

}  // namespace
}  // namespace corvane
