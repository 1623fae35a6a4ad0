/*
 * Checks ParseProjection and Projection::Apply with a table of projection, document and expected
 * output. It covers how include and exclude modes are chosen and when mixing them fails. The last
 * test checks that a result of Apply can be changed deeply without changing the document it came
 * from.
 */
#include <gtest/gtest.h>

#include "corvane/query/projection.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Doc;
using test::Json;

struct ProjectionCase {
  const char* projection;
  const char* doc;
  const char* expected;
};

TEST(ProjectionTest, ApplyTable) {
  // The rows expect _id to be kept unless it is given as 0 or false. A value other than 0, 0.0 or
  // false includes, even a string or null. An included path missing from the document is left out.
  // A dotted include through an array drops the field. A dotted exclude removes only a top-level
  // key spelled "a.b", not the nested b.
  const ProjectionCase cases[] = {
      {R"({})", R"({"_id": 1, "a": 2})", R"({"_id":1})"},
      {R"({})", R"({"a": 2})", R"({})"},
      {R"({"_id": 0})", R"({"_id": 1, "a": 2})", R"({})"},
      {R"({"name": 1})", R"({"_id": 1, "name": "x", "age": 3})", R"({"_id":1,"name":"x"})"},
      {R"({"name": 1, "_id": 0})", R"({"_id": 1, "name": "x", "age": 3})", R"({"name":"x"})"},
      {R"({"name": 1})", R"({"_id": 1, "age": 3})", R"({"_id":1})"},
      {R"({"name": 0})", R"({"_id": 1, "name": "x", "age": 3})", R"({"_id":1,"age":3})"},
      {R"({"name": 0, "_id": 0})", R"({"_id": 1, "name": "x", "age": 3})", R"({"age":3})"},
      {R"({"name": "yes"})", R"({"_id": 1, "name": "x", "age": 3})", R"({"_id":1,"name":"x"})"},
      {R"({"name": null})", R"({"_id": 1, "name": "x", "age": 3})", R"({"_id":1,"name":"x"})"},
      {R"({"name": false})", R"({"_id": 1, "name": "x", "age": 3})", R"({"_id":1,"age":3})"},
      {R"({"name": 0.0})", R"({"_id": 1, "name": "x", "age": 3})", R"({"_id":1,"age":3})"},
      {R"({"_id": "x"})", R"({"_id": 1, "a": 2})", R"({"_id":1})"},
      {R"({"_id": "x", "a": 0})", R"({"_id": 1, "a": 2, "b": 3})", R"({"_id":1,"b":3})"},
      {R"({"a.b": 1})", R"({"_id": 1, "a": {"b": 1, "c": 2}})", R"({"_id":1,"a":{"b":1}})"},
      {R"({"a.b": 1})", R"({"_id": 1, "a": {"c": 2}})", R"({"_id":1,"a":{}})"},
      {R"({"a.b": 1})", R"({"_id": 1, "a": [{"b": 1}]})", R"({"_id":1})"},
      {R"({"a.b.c": 1})", R"({"a": {"b": {"c": 1, "d": 2}, "e": 3}})", R"({"a":{"b":{"c":1}}})"},
      {R"({"a": 1, "a.b": 1})", R"({"_id": 1, "a": {"b": 1, "c": 2}})",
       R"({"_id":1,"a":{"b":1,"c":2}})"},
      {R"({"a.b": 0})", R"({"_id": 1, "a": {"b": 1}})", R"({"_id":1,"a":{"b":1}})"},
      {R"({"a.b": 0})", R"({"_id": 1, "a.b": 1, "c": 2})", R"({"_id":1,"c":2})"},
  };
  for (const ProjectionCase& c : cases) {
    // Both the projection and the document are parsed from text for each row; Apply returns a new
    // document, which is rendered for the comparison.
    Result<Projection> projection = ParseProjection(*Doc(c.projection));
    ASSERT_TRUE(projection.Ok()) << c.projection;
    EXPECT_EQ(Json(*projection->Apply(*Doc(c.doc))), c.expected) << c.projection << " on " << c.doc;
  }
}

// _id does not decide the mode: name 1 with _id 0 is include, _id 0 alone is include, and a false
// with _id 1 is exclude. Only mixing other fields fails.
TEST(ProjectionTest, ModesAndMixing) {
  Result<Projection> mixed = ParseProjection(*Doc(R"({"name": 1, "age": 0})"));
  ASSERT_FALSE(mixed.Ok());
  EXPECT_TRUE(mixed.GetStatus().Is(kErrInvalidProjection));
  EXPECT_EQ(mixed.GetStatus().Message(), "invalid projection: cannot mix include and exclude");

  Result<Projection> with_id = ParseProjection(*Doc(R"({"name": 1, "_id": 0})"));
  ASSERT_TRUE(with_id.Ok());
  EXPECT_EQ(with_id->GetMode(), Projection::Mode::kInclude);
  EXPECT_FALSE(with_id->IncludeId());

  Result<Projection> only_id = ParseProjection(*Doc(R"({"_id": 0})"));
  ASSERT_TRUE(only_id.Ok());
  EXPECT_EQ(only_id->GetMode(), Projection::Mode::kInclude);

  Result<Projection> exclude = ParseProjection(*Doc(R"({"a": false, "_id": 1})"));
  ASSERT_TRUE(exclude.Ok());
  EXPECT_EQ(exclude->GetMode(), Projection::Mode::kExclude);
}

TEST(ProjectionTest, ResultIsIndependentOfSource) {
  DocumentPtr stored = Doc(R"({"_id": 1, "a": {"b": [1, 2]}, "c": {"d": 1}})");
  const std::string before = Json(*stored);
  // The three specs cover inclusion of a whole and a dotted path, _id exclusion alone, and
  // exclusion of a field the document lacks.
  for (const char* spec : {R"({"a": 1, "c.d": 1})", R"({"_id": 0})", R"({"x": 0})"}) {
    Result<Projection> projection = ParseProjection(*Doc(spec));
    ASSERT_TRUE(projection.Ok());
    DocumentPtr result = projection->Apply(*stored);
    // The result is changed at every depth: the array a.b is cleared, a key is added to a, c.d is
    // overwritten and a top-level key is added.
    if (const Value* a = result->Find("a")) {
      a->AsDocument()->Get("b")->AsArray()->MutableElements().clear();
      a->AsDocument()->Set("new", Value::Int32(1));
    }
    if (const Value* c = result->Find("c")) c->AsDocument()->Set("d", Value::Int32(9));
    result->Put("z", Value::Int32(1));
  }
  // The stored document must render as before, so none of those changes may reach it through a
  // value shared with the result.
  EXPECT_EQ(Json(*stored), before);
}

}  // namespace
}  // namespace corvane
