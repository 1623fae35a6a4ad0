/*
 * Tests how queries written as JSON compile into a Filter and how that filter matches parsed
 * documents. Most cases go through ExpectMatches, which compiles a filter with CompileFilter and
 * compares Matches against an expected flag. Other tests check that malformed operators all fail
 * with one error code, that ConjunctivePredicates lists only top-level ANDed comparisons, that one
 * compiled filter can be shared by threads, and that deeply nested queries still compile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "corvane/query/filter.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Doc;
using test::DocWith;

// One table row: filter JSON, document JSON, and whether the filter must match that document.
struct MatchCase {
  const char* filter;
  const char* doc;
  bool matches;
};

// Each row compiles its filter afresh. ASSERT_TRUE inside this void helper returns from the
// helper, so the first filter that fails to compile skips every later row.
void ExpectMatches(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    Result<Filter> filter = CompileFilter(*Doc(c.filter));
    ASSERT_TRUE(filter.Ok()) << c.filter << ": " << filter.GetStatus().Message();
    EXPECT_EQ(filter->Matches(*Doc(c.doc)), c.matches) << c.filter << " on " << c.doc;
  }
}

TEST(FilterTest, EqualityAndMissingFields) {
  // Null equality also matches a missing field, but "$ne": null rejects both null and missing.
  // "$ne": 1 accepts a missing field. An empty operator document on a field matches even when the
  // field is absent.
  ExpectMatches({
      {R"({})", R"({"a": 1})", true},
      {R"({"a": {}})", R"({"b": 1})", true},
      {R"({"a": 1})", R"({"a": 1})", true},
      {R"({"a": 1})", R"({"a": 2})", false},
      {R"({"a": 1})", R"({"a": "1"})", false},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": null})", R"({})", true},
      {R"({"a": null})", R"({"a": 0})", false},
      {R"({"a": {"$ne": null}})", R"({})", false},
      {R"({"a": {"$ne": null}})", R"({"a": null})", false},
      {R"({"a": {"$ne": null}})", R"({"a": 3})", true},
      {R"({"a": {"$ne": 1}})", R"({})", true},
      {R"({"a": {"$ne": 1}})", R"({"a": 1})", false},
      // No implicit element matching on arrays.
      {R"({"tags": 1})", R"({"tags": [1, 2]})", false},
      {R"({"tags": 1})", R"({"tags": [1]})", false},
      {R"({"tags": [1]})", R"({"tags": [1]})", true},
      {R"({"tags": [1, 2]})", R"({"tags": [2, 1]})", false},
      {R"({"a": {"$eq": {"b": 1}}})", R"({"a": {"b": 1}})", true},
      {R"({"a": {"$eq": {"b": 1}}})", R"({"a": {"b": 1, "c": 2}})", false},
      // Dotted paths walk documents only.
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": 1})", R"({"a": [{"b": 1}]})", false},
      {R"({"a.0": 7})", R"({"a": [7]})", false},
      {R"({"a.b": null})", R"({"a": 5})", true},
      // A "$" key that is no logical operator names a field.
      {R"({"$where": 1})", R"({"$where": 1})", true},
      {R"({"$where": 1})", R"({})", false},
  });
}

// Numbers read from JSON are doubles (see the Double(1) operand below). Equality therefore fails
// against Int32(5) and succeeds against Double(5), while range operators compare across the
// numeric kinds.
TEST(FilterTest, IntegerKindsNeverEqualDoubles) {
  Result<Filter> filter = CompileFilter(*Doc(R"({"n": 5})"));
  ASSERT_TRUE(filter.Ok());
  EXPECT_FALSE(filter->Matches(*DocWith("n", Value::Int32(5))));
  EXPECT_TRUE(filter->Matches(*DocWith("n", Value::Double(5))));
  // ...but they do compare with them.
  Result<Filter> range = CompileFilter(*Doc(R"({"n": {"$gte": 5}})"));
  ASSERT_TRUE(range.Ok());
  EXPECT_TRUE(range->Matches(*DocWith("n", Value::Int32(5))));
  EXPECT_TRUE(range->Matches(*DocWith("n", Value::Int64(6))));
}

// A comparison against a value of another type, or against a missing field, never matches in
// either direction. Strings compare byte by byte, so "a" (0x61) is greater than "B" (0x42).
TEST(FilterTest, Comparisons) {
  ExpectMatches({
      {R"({"age": {"$gte": 18, "$lt": 65}})", R"({"age": 18})", true},
      {R"({"age": {"$gte": 18, "$lt": 65}})", R"({"age": 65})", false},
      {R"({"age": {"$gte": 18, "$lt": 65}})", R"({"age": 17})", false},
      {R"({"age": {"$gt": 5}})", R"({"age": "old"})", false},
      {R"({"age": {"$lt": 5}})", R"({"age": "old"})", false},
      {R"({"age": {"$gt": 5}})", R"({})", false},
      {R"({"age": {"$lte": 5}})", R"({"age": 5})", true},
      {R"({"age": {"$gt": 5}})", R"({"age": 5})", false},
      {R"({"name": {"$gt": "B"}})", R"({"name": "a"})", true},  // byte order
      {R"({"name": {"$gt": "a"}})", R"({"name": "ab"})", true},
      {R"({"a": {"$gte": null}})", R"({"a": null})", true},
      {R"({"a": {"$gt": {"x": 1}}})", R"({"a": {"x": 2}})", false},  // documents never compare
      {R"({"d": {"$gt": {"$date": "2024-01-01T00:00:00Z"}}})",
       R"({"d": {"$date": "2024-05-01T00:00:00Z"}})", true},
  });
}

// Unlike plain equality, "$in": [null] does not match a missing field, and "$in": [] matches
// nothing. "$all" needs an array, ignores element order, and "$all": [] matches only an array.
TEST(FilterTest, ListOperators) {
  ExpectMatches({
      {R"({"a": {"$in": [1, 2]}})", R"({"a": 2})", true},
      {R"({"a": {"$in": [1, 2]}})", R"({"a": 3})", false},
      {R"({"a": {"$in": [null]}})", R"({})", false},
      {R"({"a": {"$in": [null]}})", R"({"a": null})", true},
      {R"({"a": {"$in": []}})", R"({"a": 1})", false},
      {R"({"a": {"$in": [[1, 2]]}})", R"({"a": [1, 2]})", true},
      {R"({"a": {"$nin": [1]}})", R"({})", true},
      {R"({"a": {"$nin": [1]}})", R"({"a": 1})", false},
      {R"({"a": {"$nin": [1]}})", R"({"a": 2})", true},
      {R"({"a": {"$all": []}})", R"({"a": []})", true},
      {R"({"a": {"$all": []}})", R"({"a": 1})", false},
      {R"({"a": {"$all": []}})", R"({})", false},
      {R"({"a": {"$all": [1, 3]}})", R"({"a": [3, 2, 1]})", true},
      {R"({"a": {"$all": [1, 4]}})", R"({"a": [3, 2, 1]})", false},
      {R"({"a": {"$all": [1]}})", R"({"a": 1})", false},
  });
}

// Long lists are hashed; the answers must be those of the plain scan.
TEST(FilterTest, LongListsMatchLikeShortOnes) {
  // Builds in_list from the 400 even numbers 0 to 798 and array from 0 to 399. Both are long
  // enough to take the hashed path, so the same questions can be asked of it as of the short scan.
  std::string in_list = "[";
  std::string array = "[";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) {
      in_list += ',';
      array += ',';
    }
    in_list += std::to_string(i * 2);
    array += std::to_string(i);
  }
  // Appends -0, a nested document whose inner keys are out of order, a string and null, so every
  // kind of value also passes through the hashed set.
  in_list += R"(, -0, {"k": [1, {"z": 2, "y": 1}]}, "s", null])";
  array += "]";
  // Each c_str() points into a temporary string that lives until the end of the full expression,
  // which includes the ExpectMatches call. Row 1 matches because 398 = 2 × 199 is in the list, and
  // 399 is odd so it is not. The nested-document probe matches with its keys reordered but fails
  // once its array elements are swapped.
  ExpectMatches({
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({"a": 398})", true},
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({"a": 399})", false},
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({"a": 0})", true},
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({"a": {"k": [1, {"y": 1, "z": 2}]}})",
       true},
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({"a": {"k": [{"y": 1, "z": 2}, 1]}})",
       false},
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({"a": null})", true},
      {(R"({"a": {"$in": )" + in_list + "}}").c_str(), R"({})", false},
      {(R"({"a": {"$nin": )" + in_list + "}}").c_str(), R"({"a": "t"})", true},
      {(R"({"a": {"$nin": )" + in_list + "}}").c_str(), R"({"a": "s"})", false},
      {(R"({"a": {"$all": )" + array + "}}").c_str(), (R"({"a": )" + array + "}").c_str(), true},
      {(R"({"a": {"$all": [0, 399, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18]}})"),
       (R"({"a": )" + array + "}").c_str(), true},
      {(R"({"a": {"$all": [0, 400, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18]}})"),
       (R"({"a": )" + array + "}").c_str(), false},
  });
  // Integer kinds stay distinct from doubles in the hashed set too.
  Result<Filter> filter = CompileFilter(*Doc(("{\"a\": {\"$in\": " + in_list + "}}").c_str()));
  ASSERT_TRUE(filter.Ok());
  EXPECT_FALSE(filter->Matches(*DocWith("a", Value::Int32(2))));
  EXPECT_TRUE(filter->Matches(*DocWith("a", Value::Double(-0.0))));
  EXPECT_FALSE(filter->Matches(*DocWith("a", Value::Double(std::nan("")))));
}

TEST(FilterTest, ArrayOperators) {
  ExpectMatches({
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 5}}}})", R"({"items": [3, {"qty": 9}]})", true},
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 5}}}})", R"({"items": [{"qty": 1}]})", false},
      {R"({"items": {"$elemMatch": {}}})", R"({"items": [1, 2]})", false},
      {R"({"items": {"$elemMatch": {}}})", R"({"items": [1, {}]})", true},
      {R"({"items": {"$elemMatch": {"qty": 1}}})", R"({"items": {"qty": 1}})", false},
      {R"({"a": {"$size": 2}})", R"({"a": [1, 2]})", true},
      {R"({"a": {"$size": 2.9}})", R"({"a": [1, 2]})", true},
      {R"({"a": {"$size": 2}})", R"({"a": [1]})", false},
      {R"({"a": {"$size": "x"}})", R"({"a": []})", true},
      {R"({"a": {"$size": -1}})", R"({"a": []})", false},
      {R"({"a": {"$size": 0}})", R"({"a": "s"})", false},
  });
}

// A zero divisor never matches. 7.9 acts as 7, and 7 mod 3 = 1. The remainder keeps the dividend's
// sign: -2 mod 3 is -2, so [3, -2] matches and [3, 1] does not. For regexes, "i", "m", "s" and "x"
// switch on case folding, line anchors, dot-matches-newline and extended syntax. An uncompilable
// pattern and a non-string "$options" match nothing, and "$options" on its own matches everything.
TEST(FilterTest, ModExistsAndRegex) {
  ExpectMatches({
      {R"({"n": {"$mod": [0, 0]}})", R"({"n": 0})", false},
      {R"({"n": {"$mod": [3, 1]}})", R"({"n": 4})", true},
      {R"({"n": {"$mod": [3, 1]}})", R"({"n": 7})", true},
      {R"({"n": {"$mod": [3, 1]}})", R"({"n": 7.9})", true},
      {R"({"n": {"$mod": [3, 1]}})", R"({"n": -2})", false},
      {R"({"n": {"$mod": [3, -2]}})", R"({"n": -2})", true},
      {R"({"n": {"$mod": [2, 0]}})", R"({"n": "x"})", true},
      {R"({"n": {"$mod": [2, 0]}})", R"({})", false},
      {R"({"n": {"$mod": [-1, 0]}})", R"({"n": -9.3e18})", true},
      {R"({"a": {"$exists": true}})", R"({"a": null})", true},
      {R"({"a": {"$exists": false}})", R"({})", true},
      {R"({"a": {"$exists": false}})", R"({"a": 1})", false},
      {R"({"s": {"$regex": "^ab", "$options": "i"}})", R"({"s": "ABc"})", true},
      {R"({"s": {"$regex": "^ab"}})", R"({"s": "ABc"})", false},
      {R"({"s": {"$regex": "b"}})", R"({"s": "abc"})", true},
      {R"({"s": {"$regex": "b"}})", R"({"s": ["b"]})", false},
      {R"({"s": {"$regex": "b"}})", R"({})", false},
      {R"({"s": {"$regex": "("}})", R"({"s": "("})", false},
      {R"({"s": {"$regex": "^b$"}})", R"({"s": "a\nb"})", false},
      {R"({"s": {"$regex": "^b$", "$options": "m"}})", R"({"s": "a\nb"})", true},
      {R"({"s": {"$regex": "a.b"}})", R"({"s": "a\nb"})", false},
      {R"({"s": {"$regex": "a.b", "$options": "smx"}})", R"({"s": "a\nb"})", true},
      {R"({"s": {"$regex": "A", "$options": 1}})", R"({"s": "a"})", false},
      {R"({"s": {"$options": "i"}})", R"({})", true},
  });
}

// An empty "$and" or "$nor" matches and an empty "$or" does not. "$not" takes a whole filter and
// negates its result, so a missing or mistyped field passes. A top-level operator is ANDed with
// the field conditions beside it.
TEST(FilterTest, LogicalOperators) {
  ExpectMatches({
      {R"({"$and": []})", R"({})", true},
      {R"({"$nor": []})", R"({})", true},
      {R"({"$or": []})", R"({})", false},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", true},
      {R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"c": 1})", false},
      {R"({"$and": [{"a": 1}, {"b": 1}]})", R"({"a": 1, "b": 1})", true},
      {R"({"$and": [{"a": 1}, {"b": 1}]})", R"({"a": 1})", false},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"a": 2})", true},
      {R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", false},
      {R"({"$not": {"age": {"$gt": 5}}})", R"({"age": 5})", true},
      {R"({"$not": {"age": {"$gt": 5}}})", R"({"age": "x"})", true},
      {R"({"$not": {"age": {"$gt": 5}}})", R"({})", true},
      {R"({"$not": {"age": {"$gt": 5}}})", R"({"age": 6})", false},
      {R"({"$or": [{"a": 1}], "b": 2})", R"({"a": 1, "b": 2})", true},
      {R"({"$or": [{"a": 1}], "b": 2})", R"({"a": 1})", false},
  });
}

// The list covers: plain keys inside an operator document (a sub-document must go through "$eq"),
// mixed operator and plain keys, field-level "$not", misspelled or wrongly cased operators,
// operands of the wrong type or count, and errors nested inside "$or" or "$elemMatch".
TEST(FilterTest, CompileErrorsAreInvalidOperator) {
  const char* invalid[] = {
      R"({"a": {"b": 1}})",
      R"({"address": {"zip": 1}})",
      R"({"a": {"$gt": 1, "b": 1}})",
      R"({"age": {"$not": {"$gt": 5}}})",
      R"({"a": {"$exist": true}})",
      R"({"a": {"$EQ": 1}})",
      R"({"a": {"$exists": 1}})",
      R"({"a": {"$in": 1}})",
      R"({"a": {"$nin": {}}})",
      R"({"a": {"$all": "x"}})",
      R"({"n": {"$mod": [2]}})",
      R"({"n": {"$mod": [2, 0, 1]}})",
      R"({"n": {"$mod": 2}})",
      R"({"s": {"$regex": 5}})",
      R"({"a": {"$elemMatch": 1}})",
      R"({"a": {"$elemMatch": {"b": {"c": 1}}}})",
      R"({"$and": {}})",
      R"({"$or": [1]})",
      R"({"$nor": "x"})",
      R"({"$not": [{"a": 1}]})",
      R"({"$or": [{"a": {"$bad": 1}}]})",
  };
  // Both the error code and the exact message are fixed, so callers can depend on either.
  for (const char* text : invalid) {
    Result<Filter> filter = CompileFilter(*Doc(text));
    ASSERT_FALSE(filter.Ok()) << text;
    EXPECT_TRUE(filter.GetStatus().Is(kErrInvalidOperator)) << text;
    EXPECT_EQ(filter.GetStatus().Message(), "invalid operator") << text;
  }
}

// Only top-level comparisons joined by AND are listed, in filter order. A range on one field
// yields one predicate per bound, while "$ne" and "$or" yield none.
TEST(FilterTest, ConjunctivePredicatesListTopLevelComparisons) {
  Result<Filter> filter =
      CompileFilter(*Doc(R"({"a": 1, "b": {"$gte": 2, "$lt": 9}, "c": {"$in": [1, 2]},
               "d": {"$ne": 1}, "$or": [{"e": 1}]})"));
  ASSERT_TRUE(filter.Ok());
  std::vector<FieldPredicate> predicates = filter->ConjunctivePredicates();
  // Four predicates: a eq, b gte, b lt, c in. The "$ne" on d and the "$or" clause are left out.
  ASSERT_EQ(predicates.size(), 4u);
  EXPECT_EQ(predicates[0].op, FieldPredicate::Op::kEq);
  EXPECT_EQ(predicates[0].path->Text(), "a");
  EXPECT_TRUE(predicates[0].operand->Equal(Value::Double(1)));
  EXPECT_EQ(predicates[1].op, FieldPredicate::Op::kGte);
  EXPECT_EQ(predicates[2].op, FieldPredicate::Op::kLt);
  EXPECT_EQ(predicates[2].path->Text(), "b");
  EXPECT_EQ(predicates[3].op, FieldPredicate::Op::kIn);
  EXPECT_EQ(predicates[3].values->size(), 2u);

  // A filter that is nothing but a disjunction yields an empty list, so no single predicate can be
  // relied on.
  Result<Filter> disjunction = CompileFilter(*Doc(R"({"$or": [{"a": 1}, {"b": 1}]})"));
  ASSERT_TRUE(disjunction.Ok());
  EXPECT_TRUE(disjunction->ConjunctivePredicates().empty());
}

// Four threads call Matches on one compiled filter, which includes a case-insensitive regex. Each
// thread writes only its own hits slot, so the counters are not shared.
TEST(FilterTest, SharedBetweenThreads) {
  Result<Filter> filter =
      CompileFilter(*Doc(R"({"s": {"$regex": "^x.*y$", "$options": "i"}, "n": {"$gt": 3}})"));
  ASSERT_TRUE(filter.Ok());
  DocumentPtr yes = Doc(R"({"s": "XabY", "n": 4})");
  DocumentPtr no = Doc(R"({"s": "Xab", "n": 4})");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each iteration adds 1 for yes and 0 for no, giving 2000 per thread when every answer is
      // right.
      for (int i = 0; i < 2000; ++i) hits[t] += filter->Matches(*yes) + filter->Matches(*no);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

TEST(FilterTest, DeepQueriesFromJsonCompile) {
  // Nesting as deep as the JSON reader allows compiles and matches.
  std::string query;
  const int depth = 200;
  // Wraps {"a": 1} in 200 levels of "$and", each adding an object and an array level to the JSON.
  for (int i = 0; i < depth; ++i) query += R"({"$and": [)";
  query += R"({"a": 1})";
  for (int i = 0; i < depth; ++i) query += "]}";
  Result<Filter> filter = CompileFilter(*Doc(query));
  ASSERT_TRUE(filter.Ok());
  EXPECT_TRUE(filter->Matches(*Doc(R"({"a": 1})")));

  // "$not" costs one level of JSON per step: the deepest chain there is.
  std::string negations;
  // Each "$not" step is one JSON object level, so an even number of steps restores the plain
  // match. For example, two steps give not(not(a = 1)), which matches {"a": 1}.
  const int steps = kMaxJSONDepth - 3;
  for (int i = 0; i < steps; ++i) negations += R"({"$not": )";
  negations += R"({"a": 1})";
  negations.append(steps, '}');
  Result<Filter> negated = CompileFilter(*Doc(negations));
  ASSERT_TRUE(negated.Ok());
  EXPECT_EQ(negated->Matches(*Doc(R"({"a": 1})")), steps % 2 == 0);
}

}  // namespace
}  // namespace corvane
