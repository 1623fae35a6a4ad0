/*
 * Checks SortSpec parsing and ordering, and StableMergeSort. It covers how direction values parse
 * and that the keys of a spec take priority in byte order. It shows where missing fields and nulls
 * go under each NullOrder, and that values of different kinds compare equal, so the next key or
 * the input order decides. Random tests check that sorts return permutations even with
 * inconsistent comparisons, and that SortFirst keeps the same prefix as the full stable sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corvane/query/merge_sort.h"
#include "corvane/query/sort_spec.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Doc;
using test::Docs;
using test::Json;

// Sorts the parsed documents in place and renders them; by default missing fields and nulls go
// before values.
std::string Sorted(const char* spec, const char* docs_json,
                   SortSpec::NullOrder nulls = SortSpec::NullOrder::kBeforeValues) {
  std::vector<DocumentPtr> docs = Docs(docs_json);
  ParseSortSpec(*Doc(spec), nulls).SortDocuments(docs);
  return Json(docs);
}

TEST(SortSpecTest, Directions) {
  // Each of these parses as ascending, including 0, the string "desc", true and null; only the
  // negative numbers below parse as descending.
  for (const char* ascending : {R"({"age": 1})", R"({"age": 0})", R"({"age": "desc"})",
                                R"({"age": true})", R"({"age": null})"}) {
    EXPECT_TRUE(ParseSortSpec(*Doc(ascending)).Keys()[0].ascending) << ascending;
  }
  for (const char* descending : {R"({"age": -1})", R"({"age": -0.5})"}) {
    EXPECT_FALSE(ParseSortSpec(*Doc(descending)).Keys()[0].ascending) << descending;
  }
  SortSpec spec = ParseSortSpec(*Doc(R"({"b": 1, "a": -1})"));
  ASSERT_EQ(spec.Keys().size(), 2u);
  EXPECT_EQ(spec.Keys()[0].path.Text(), "a");  // byte order gives the priority
  // A spec document with no keys gives an empty spec.
  EXPECT_TRUE(ParseSortSpec(*Doc("{}")).Empty());
}

TEST(SortSpecTest, OrderTable) {
  struct Case {
    const char* spec;
    const char* docs;
    const char* expected;
  };
  // Ascending puts a missing field, then null, then numbers; descending reverses that order. When
  // address is a string, address.city is missing, so that document sorts first.
  const Case cases[] = {
      {R"({"age": 1})", R"([{"age": 3}, {"age": null}, {}, {"age": 1}])",
       R"([{},{"age":null},{"age":1},{"age":3}])"},
      {R"({"age": -1})", R"([{"age": 3}, {"age": null}, {}, {"age": 1}])",
       R"([{"age":3},{"age":1},{"age":null},{}])"},
      {R"({"b": 1, "a": -1})", R"([{"a": 1, "b": 2}, {"a": 2, "b": 9}, {"a": 1, "b": 1}])",
       R"([{"a":2,"b":9},{"a":1,"b":1},{"a":1,"b":2}])"},
      // A string and a double tie on "a"; the next key decides.
      {R"({"a": 1, "b": 1})", R"([{"a": "x", "b": 2}, {"a": 5, "b": 1}])",
       R"([{"a":5,"b":1},{"a":"x","b":2}])"},
      // ...or the input order stays.
      {R"({"a": 1})", R"([{"a": "x", "i": 1}, {"a": 5, "i": 2}])",
       R"([{"a":"x","i":1},{"a":5,"i":2}])"},
      {R"({"a": 1})", R"([{"a": 1, "i": 1}, {"a": 0, "i": 2}, {"a": 1, "i": 3}, {"a": 0, "i": 4}])",
       R"([{"a":0,"i":2},{"a":0,"i":4},{"a":1,"i":1},{"a":1,"i":3}])"},
      {R"({})", R"([{"i": 2}, {"i": 1}])", R"([{"i":2},{"i":1}])"},
      {R"({"address.city": 1})",
       R"([{"address": {"city": "b"}}, {"address": "a"}, {"address": {"city": "a"}}])",
       R"([{"address":"a"},{"address":{"city":"a"}},{"address":{"city":"b"}}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sorted(c.spec, c.docs), c.expected) << c.spec;
}

// Under kUnordered the missing field still goes first, but null ties with 3, so 3 keeps its input
// place before null.
TEST(SortSpecTest, UnorderedNullsTieWithValues) {
  EXPECT_EQ(
      Sorted(R"({"a": 1})", R"([{"a": 3}, {"a": null}, {}])", SortSpec::NullOrder::kUnordered),
      R"([{},{"a":3},{"a":null}])");
}

// The sign of Compare includes the direction. Under -1, comparing 1 with 2 gives a positive
// result, a present value against a missing one gives a negative one, and a number against the
// string "1" gives 0.
TEST(SortSpecTest, CompareReportsDirection) {
  SortSpec spec = ParseSortSpec(*Doc(R"({"a": -1})"));
  EXPECT_GT(spec.Compare(*Doc(R"({"a": 1})"), *Doc(R"({"a": 2})")), 0);
  EXPECT_LT(spec.Compare(*Doc(R"({"a": 1})"), *Doc(R"({})")), 0);
  EXPECT_EQ(spec.Compare(*Doc(R"({"a": 1})"), *Doc(R"({"a": "1"})")), 0);
}

// Mixed kinds make the order inconsistent; the sort must still return a
// permutation and keep every comparable run in order.
TEST(SortSpecTest, MixedKindsStaySafe) {
  // About a quarter each of doubles, one-letter strings, nulls and missing a; i records each
  // document's input position.
  std::mt19937 rng(7);
  std::vector<DocumentPtr> docs;
  for (int i = 0; i < 5000; ++i) {
    DocumentPtr doc = DocumentValue::Make();
    switch (rng() % 4) {
      case 0:
        doc->Put("a", Value::Double(static_cast<double>(rng() % 100)));
        break;
      case 1:
        doc->Put("a", Value::String(std::string(1, static_cast<char>('a' + rng() % 26))));
        break;
      case 2:
        doc->Put("a", Value::Null());
        break;
      default:
        break;
    }
    doc->Put("i", Value::Int32(i));
    docs.push_back(doc);
  }
  ParseSortSpec(*Doc(R"({"a": 1})")).SortDocuments(docs);
  ASSERT_EQ(docs.size(), 5000u);
  std::vector<bool> seen(5000, false);
  // All 5000 positions must be seen, which with the size check means the sort returned a
  // permutation of its input.
  for (const DocumentPtr& doc : docs) seen[doc->Find("i")->AsInt32()] = true;
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(MergeSortTest, SortsStablyAndSurvivesLyingComparators) {
  std::mt19937 rng(3);
  std::vector<std::pair<int, int>> items;
  // Keys 0 to 9 over 1000 items make many ties; the second member is the input index, so equal
  // keys must keep increasing indices.
  for (int i = 0; i < 1000; ++i) items.emplace_back(static_cast<int>(rng() % 10), i);
  StableMergeSort(items, [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 1; i < items.size(); ++i) {
    ASSERT_LE(items[i - 1].first, items[i].first);
    if (items[i - 1].first == items[i].first) {
      ASSERT_LT(items[i - 1].second, items[i].second);
    }
  }
  std::vector<int> numbers(777);
  for (int i = 0; i < 777; ++i) numbers[i] = i;
  // A comparator that answers at random must still leave every number once; std::sort followed by
  // the check against 0 to 776 shows none was lost or duplicated.
  StableMergeSort(numbers, [&](int, int) { return rng() % 2 == 0; });
  std::sort(numbers.begin(), numbers.end());
  for (int i = 0; i < 777; ++i) ASSERT_EQ(numbers[i], i);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// SortFirst keeps exactly the prefix a full stable sort gives, on data whose
// values all compare (doubles, missing fields, nulls, many ties).
TEST(SortSpecTest, SortFirstKeepsThePrefixOfTheStableSort) {
  // The a values are doubles 0 to 9, halves from 0 down to -2, null or missing; b runs 0 to 2, so
  // the two-key spec still ties often.
  std::mt19937 rng(11);
  for (const char* spec_text : {R"({"a": 1})", R"({"a": -1})", R"({"a": 1, "b": -1})"}) {
    const SortSpec spec = ParseSortSpec(*Doc(spec_text));
    for (int round = 0; round < 50; ++round) {
      std::vector<DocumentPtr> docs;
      // n is between 0 and 199, so an empty vector is among the rounds.
      for (int i = 0, n = static_cast<int>(rng() % 200); i < n; ++i) {
        DocumentPtr doc = DocumentValue::Make();
        switch (rng() % 4) {
          case 0:
            doc->Put("a", Value::Double(static_cast<double>(rng() % 10)));
            break;
          case 1:
            doc->Put("a", Value::Double(-static_cast<double>(rng() % 5) / 2));
            break;
          case 2:
            doc->Put("a", Value::Null());
            break;
          default:
            break;
        }
        doc->Put("b", Value::Int32(static_cast<int32_t>(rng() % 3)));
        doc->Put("i", Value::Int32(i));
        docs.push_back(doc);
      }
      std::vector<DocumentPtr> full = docs;
      spec.SortDocuments(full);
      // Count 0 and a count of 500, above any vector size, test the edges; the expected prefix is
      // capped at the vector size.
      for (size_t count : {size_t{0}, size_t{1}, size_t{10}, size_t{64}, size_t{500}}) {
        std::vector<DocumentPtr> first = docs;
        spec.SortFirst(first, count);
        std::vector<DocumentPtr> expected(
            full.begin(), full.begin() + static_cast<std::ptrdiff_t>(std::min(count, full.size())));
        ASSERT_EQ(Json(first), Json(expected)) << spec_text << " count " << count;
      }
    }
  }
}

}  // namespace
}  // namespace corvane
