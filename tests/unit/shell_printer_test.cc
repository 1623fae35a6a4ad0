/*
 * Checks how query results and statistics are rendered as text. An empty result prints one fixed
 * line whatever count is given; otherwise a header carrying the given count comes first, then each
 * document, numbered from 1 and pretty-printed with its keys in sorted order.
 */
#include <gtest/gtest.h>

#include "corvane/json/json_reader.h"
#include "corvane/shell/document_printer.h"
#include "shell_fake_client.h"

namespace corvane {
namespace {

TEST(ShellPrinterTest, NoDocuments) {
  std::string out;
  // The count argument is ignored when there are no documents, so 0 and 7 print the same line.
  PrintDocuments(0, {}, &out);
  EXPECT_EQ(out, "No documents found\n");
  out.clear();
  PrintDocuments(7, {}, &out);
  EXPECT_EQ(out, "No documents found\n") << "whatever count the server sent";
}

TEST(ShellPrinterTest, NestedDocumentsAndLists) {
  // The first document mixes every value kind with deep nesting and empty containers; the second
  // tests string escaping and how numbers are spelled.
  QueryResult found = Found(
      2, {R"({"name": "Bob", "age": 30, "_id": {"$oid": "65f1a2b3c4d5e6f708192a3b"},
              "tags": ["a", 1.5, true, null, [], {}, {"k": [1, {"x": -2e-7}]}],
              "address": {"city": "Oslo", "zip": {"code": 1e21}}, "empty": {}, "none": []})",
          R"({"html": "<b>&</b>", "q": "say \"hi\"\n", "big": 123456789012, "f": 0.000001})"});
  std::string out;
  PrintDocuments(found.n, found.documents, &out);
  EXPECT_EQ(out, R"([Found 2 document(s)]
--- Document 1 ---
{
    "_id": {
      "$oid": "65f1a2b3c4d5e6f708192a3b"
    },
    "address": {
      "city": "Oslo",
      "zip": {
        "code": 1e+21
      }
    },
    "age": 30,
    "empty": {},
    "name": "Bob",
    "none": [],
    "tags": [
      "a",
      1.5,
      true,
      null,
      [],
      {},
      {
        "k": [
          1,
          {
            "x": -2e-7
          }
        ]
      }
    ]
  }
--- Document 2 ---
{
    "big": 123456789012,
    "f": 0.000001,
    "html": "\u003cb\u003e\u0026\u003c/b\u003e",
    "q": "say \"hi\"\n"
  }
)");
}

TEST(ShellPrinterTest, CountIsTheServersAndEmptyDocumentPrintsBraces) {
  QueryResult found = Found(5, {"{}"});
  std::string out;
  PrintDocuments(found.n, found.documents, &out);
  // The header shows five, the count the server sent, although only one document arrived; an empty
  // document prints as bare braces.
  EXPECT_EQ(out, "[Found 5 document(s)]\n--- Document 1 ---\n{}\n");
}

TEST(ShellPrinterTest, StatisticsIndentTwoSpacesPerLevel) {
  Result<Value> stats = ParseJSON(
      R"({"qps": 0.5, "metrics": {"op_count": 3, "start_time": "2024-05-01T10:20:30Z"}})");
  ASSERT_TRUE(stats.Ok());
  std::string out;
  // With an empty prefix the closing brace lands in column zero, unlike in the document printer's
  // output.
  AppendIndentedJSON(*stats, "", "  ", &out);
  EXPECT_EQ(out, R"({
  "metrics": {
    "op_count": 3,
    "start_time": "2024-05-01T10:20:30Z"
  },
  "qps": 0.5
})");
}

}  // namespace
}  // namespace corvane
