/*
 * Tests the group stage: each JSON spec is built with NewGroupStage and then run over a list of
 * documents with Process. Table rows compare the output as JSON after sorting it by "_id".
 * SumKinds checks which numeric kind $sum, $avg and counts produce. As the rows show, "_id" names
 * a grouping field by its plain name, and group keys come out as strings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/query/group_stage.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Doc;
using test::Docs;
using test::DocWith;
using test::Json;

// Builds a fresh stage for each call. On failure it records the error and returns an empty list,
// so callers' size assertions fail instead of indexing into nothing.
std::vector<DocumentPtr> Group(const char* spec, std::vector<DocumentPtr> docs) {
  Result<std::vector<DocumentPtr>> out = NewGroupStage(*Doc(spec))->Process(std::move(docs));
  EXPECT_TRUE(out.Ok());
  return out.Ok() ? *out : std::vector<DocumentPtr>{};
}

// Output order is unspecified; compare in "_id" order.
std::string GroupJson(const char* spec, const char* docs) {
  std::vector<DocumentPtr> out = Group(spec, Docs(docs));
  std::sort(out.begin(), out.end(), [](const DocumentPtr& a, const DocumentPtr& b) {
    // Every "_id" in the expected output is a string, including the "null" group, so AsString
    // gives a total order.
    return a->Find("_id")->AsString() < b->Find("_id")->AsString();
  });
  return Json(out);
}

// A spec "_id" of "$city", "", 7 or none at all puts every document in one "null" group. Missing,
// null and the string "null" share a group, and a document key is printed with its keys in sorted
// order. "$avg" counts documents without the value: (3 + 3) / 3 = 2. A constant "$sum" counts
// documents, while a constant $min, $max or $first gives null and a constant $push gives an empty
// array. "$first" keeps a missing value as null. "$push" skips missing values, and in "$addToSet"
// the string "1" adds no entry beside 1. An unknown accumulator gives 0, a non-document
// accumulator is dropped, and empty input gives no groups.
TEST(GroupTest, Table) {
  struct Case {
    const char* spec;
    const char* docs;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"_id": "city", "n": {"$sum": 1}})", R"([{"city": "A"}, {"city": "B"}, {"city": "A"}])",
       R"([{"_id":"A","n":2},{"_id":"B","n":1}])"},
      {R"({"_id": "$city", "n": {"$sum": 1}})", R"([{"city": "A"}, {"city": "B"}])",
       R"([{"_id":"null","n":2}])"},
      {R"({"n": {"$sum": 5}})", R"([{"city": "A"}, {"city": "B"}])", R"([{"_id":"null","n":2}])"},
      {R"({"_id": "", "n": {"$sum": 1}})", R"([{"": 1}])", R"([{"_id":"null","n":1}])"},
      {R"({"_id": 7, "n": {"$sum": 1}})", R"([{"7": 1}])", R"([{"_id":"null","n":1}])"},
      {R"({"_id": "v", "n": {"$sum": 1}})", R"([{"v": 30}, {}, {"v": null}, {"v": "null"}])",
       R"([{"_id":"30","n":1},{"_id":"null","n":3}])"},
      {R"({"_id": "v", "n": {"$sum": 1}})", R"([{"v": {"b": 1, "a": [1]}}])",
       R"([{"_id":"{\"a\":[1],\"b\":1}","n":1}])"},
      {R"({"_id": "k", "s": {"$sum": "v"}, "a": {"$avg": "v"}})",
       R"([{"k": 1, "v": 1.5}, {"k": 1, "v": 2.5}])", R"([{"_id":"1","a":2,"s":4}])"},
      {R"({"_id": "k", "s": {"$sum": "v"}, "a": {"$avg": "v"}})",
       R"([{"k": 1, "v": 12.5}, {"k": 1, "v": 1.2}])", R"([{"_id":"1","a":6.85,"s":13.7}])"},
      {R"({"_id": "k", "s": {"$sum": "v"}, "a": {"$avg": "v"}})",
       R"([{"k": 1, "v": 0.5}, {"k": 1, "v": 0.5}, {"k": 1, "v": 2}])",
       R"([{"_id":"1","a":1,"s":3}])"},
      {R"({"_id": "k", "a": {"$avg": "v"}})", R"([{"k": 1, "v": 3}, {"k": 1}, {"k": 1, "v": 3}])",
       R"([{"_id":"1","a":2}])"},
      {R"({"_id": "k", "s": {"$sum": "nope"}})", R"([{"k": 1}])", R"([{"_id":"1","s":0}])"},
      {R"({"_id": "k", "s": {"$sum": "v"}})", R"([{"k": 1, "v": "x"}, {"k": 1, "v": -2.9}])",
       R"([{"_id":"1","s":-2.9}])"},
      {R"({"_id": "k", "m": {"$min": "v"}, "x": {"$max": "v"}})",
       R"([{"k": 1, "v": 3}, {"k": 1, "v": "x"}, {"k": 1, "v": 1}])",
       R"([{"_id":"1","m":1,"x":3}])"},
      {R"({"_id": "k", "m": {"$min": "v"}, "x": {"$max": 1}})", R"([{"k": 1}])",
       R"([{"_id":"1","m":null,"x":null}])"},
      {R"({"_id": "k", "f": {"$first": "v"}, "l": {"$last": "v"}})",
       R"([{"k": 1}, {"k": 1, "v": 2}, {"k": 1, "v": 3}])", R"([{"_id":"1","f":null,"l":3}])"},
      {R"({"_id": "k", "f": {"$first": 1}})", R"([{"k": 1, "v": 2}])", R"([{"_id":"1","f":null}])"},
      {R"({"_id": "k", "p": {"$push": "v"}, "s": {"$addToSet": "v"}})",
       R"([{"k": 1, "v": 1}, {"k": 1}, {"k": 1, "v": "1"}, {"k": 1, "v": 2}, {"k": 1, "v": 1}])",
       R"([{"_id":"1","p":[1,"1",2,1],"s":[1,2]}])"},
      {R"({"_id": "k", "p": {"$push": 1}, "s": {"$addToSet": {}}})", R"([{"k": 1}])",
       R"([{"_id":"1","p":[],"s":[]}])"},
      // "$avg" is computed first and overwritten by "$sum".
      {R"({"_id": "a", "t": {"$sum": "v", "$avg": "v"}})",
       R"([{"a": 1, "v": 1}, {"a": 1, "v": 2}])", R"([{"_id":"1","t":3}])"},
      {R"({"_id": "a", "x": 1})", R"([{"a": 1}])", R"([{"_id":"1"}])"},
      {R"({"_id": "a", "t": {"$median": "v"}})", R"([{"a": 1, "v": 1}])", R"([{"_id":"1","t":0}])"},
      {R"({"_id": "a", "n": {"$sum": 1}})", R"([])", R"([])"},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupJson(c.spec, c.docs), c.expected) << c.spec;
}

TEST(GroupTest, SumKinds) {
  // Integer kinds only: a 64-bit integer sum, 32-bit when it fits; counts
  // are 32-bit integers.
  std::vector<DocumentPtr> ints;
  // 1500000000 + 1500000000 = 3000000000, which is above the 32-bit maximum of 2147483647. So the
  // sum must be Int64, while the count stays Int32(2) and the average is a double.
  ints.push_back(DocWith("v", Value::Int32(1500000000)));
  ints.push_back(DocWith("v", Value::Int64(1500000000)));
  std::vector<DocumentPtr> out =
      Group(R"({"n": {"$sum": 1}, "s": {"$sum": "v"}, "a": {"$avg": "v"}})", ints);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->Find("n")->Equal(Value::Int32(2)));
  EXPECT_TRUE(out[0]->Find("s")->IsInt64());
  EXPECT_EQ(out[0]->Find("s")->AsInt64(), 3000000000);
  EXPECT_TRUE(out[0]->Find("a")->Equal(Value::Double(1500000000)));

  std::vector<DocumentPtr> small;
  small.push_back(DocWith("v", Value::Int32(-5)));
  small.push_back(DocWith("v", Value::String("x")));  // not a number: adds nothing
  out = Group(R"({"s": {"$sum": "v"}})", small);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->Find("s")->IsInt32());
  EXPECT_EQ(out[0]->Find("s")->AsInt32(), -5);

  // One double among them: the sum and the average are doubles, fractions
  // kept, even when the total is whole (every number from a client is one).
  std::vector<DocumentPtr> mixed;
  // 2^40 − 5 + 2.5 = 2^40 − 2.5. A single double makes both the sum and the average (that total
  // divided by 3) doubles, with the fraction kept.
  mixed.push_back(DocWith("v", Value::Int64(int64_t{1} << 40)));
  mixed.push_back(DocWith("v", Value::Int32(-5)));
  mixed.push_back(DocWith("v", Value::Double(2.5)));
  out = Group(R"({"s": {"$sum": "v"}, "a": {"$avg": "v"}})", mixed);
  ASSERT_EQ(out.size(), 1u);
  const double total = static_cast<double>(int64_t{1} << 40) - 2.5;
  EXPECT_TRUE(out[0]->Find("s")->Equal(Value::Double(total)));
  EXPECT_TRUE(out[0]->Find("s")->IsDouble());
  EXPECT_TRUE(out[0]->Find("a")->Equal(Value::Double(total / 3)));

  // Numbers parsed from JSON are doubles, so this whole-valued sum of 3000000000 is still a Double
  // rather than an Int64.
  out = Group(R"({"s": {"$sum": "v"}})", Docs(R"([{"v": 1500000000}, {"v": 1500000000}])"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->Find("s")->Equal(Value::Double(3000000000.0)));
  EXPECT_TRUE(out[0]->Find("s")->IsDouble());
}

}  // namespace
}  // namespace corvane
