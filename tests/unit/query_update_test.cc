/*
 * Tests the compiled update operators. An update document is compiled once by UpdateCompiler into
 * an UpdateOperator, and Apply then edits a target document in place; the tests compare the JSON
 * written back out. Table-driven cases go through Compile, Updated and ExpectUpdates, which turn
 * compile or apply failures into test failures. Cases cover plain fields, the order operators run
 * in, arithmetic over double and integer kinds, array operators, rename, current dates, compile
 * refusals, the path-depth limit, and operands copied into each target.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "corvane/json/value_text.h"
#include "corvane/query/update_operator.h"
#include "query_test_support.h"

namespace corvane {
namespace {

using test::Doc;
using test::DocWith;
using test::Json;

// Returns null after recording the failure, so callers must check it before use. The update text
// is parsed through Doc, so malformed JSON also fails the test there.
std::unique_ptr<UpdateOperator> Compile(const char* update) {
  Result<std::unique_ptr<UpdateOperator>> op = UpdateCompiler(*Doc(update));
  EXPECT_TRUE(op.Ok()) << update << ": " << op.GetStatus().Message();
  return op.Ok() ? std::move(op).Value() : nullptr;
}

// Applies the update to a fresh document parsed from doc_json and returns its JSON. When compiling
// failed it returns "<no operator>", which no expected JSON text equals. An Apply failure is
// recorded, but the document is still written out.
std::string Updated(const char* update, const char* doc_json) {
  std::unique_ptr<UpdateOperator> op = Compile(update);
  if (op == nullptr) return "<no operator>";
  DocumentPtr doc = Doc(doc_json);
  Status status = op->Apply(*doc);
  EXPECT_TRUE(status.Ok()) << status.Message();
  return Json(*doc);
}

// One table row: the update, the starting document, and the exact expected JSON text, key order
// included.
struct UpdateCase {
  const char* update;
  const char* doc;
  const char* expected;
};

void ExpectUpdates(const std::vector<UpdateCase>& cases) {
  for (const UpdateCase& c : cases) {
    EXPECT_EQ(Updated(c.update, c.doc), c.expected) << c.update << " on " << c.doc;
  }
}

// A plain key sets that field and leaves the others in place. Setting "a.b" where a is a string
// turns a into a document. $unset of a missing path, or of a path through a non-document, changes
// nothing. $setOnInsert does nothing to an existing document under Apply.
TEST(UpdateTest, SetUnsetAndPlainFields) {
  ExpectUpdates({
      {R"({"name": "x"})", R"({"name": "a", "age": 3})", R"({"age":3,"name":"x"})"},
      {R"({"$set": {"a.b": 1}})", R"({"a": "x"})", R"({"a":{"b":1}})"},
      {R"({"$set": {"x.y.z": 1}})", R"({})", R"({"x":{"y":{"z":1}}})"},
      {R"({"$unset": {"a": ""}})", R"({"a": 1, "b": 2})", R"({"b":2})"},
      {R"({"$unset": {"x": 1, "a.b": 1}})", R"({"a": 5})", R"({"a":5})"},
      {R"({"$unset": {"a.b": 1}})", R"({"a": {"b": 1, "c": 2}})", R"({"a":{"c":2}})"},
      {R"({"$setOnInsert": {"a": 1}})", R"({"b": 2})", R"({"b":2})"},
  });
}

// Operators run in the byte order of their keys, not in the order they were written. "$inc" sorts
// before "n", so n becomes 2 and is then set to 5. "$inc" runs before "$set", giving 7+1 and then
// 1. "$set" runs before "$unset", so n ends up removed. "$pull" runs before "$push", so both 1s go
// before 2 is appended, leaving [3,2].
TEST(UpdateTest, OperatorsRunInByteOrder) {
  ExpectUpdates({
      {R"({"$inc": {"n": 1}, "n": 5})", R"({"n": 1})", R"({"n":5})"},
      {R"({"$set": {"n": 1}, "$inc": {"n": 1}})", R"({"n": 7})", R"({"n":1})"},
      {R"({"$unset": {"n": 1}, "$set": {"n": 1}})", R"({"n": 7})", R"({})"},
      {R"({"$push": {"a": 2}, "$pull": {"a": 1}})", R"({"a": [1, 1, 3]})", R"({"a":[3,2]})"},
      // "#" sorts before "$": the plain key runs first.
      {R"({"#": 1, "$set": {"#": 2}})", R"({})", R"({"#":2})"},
      {R"({"z": 1, "$set": {"z": 2}})", R"({})", R"({"z":1})"},
  });
}

// On a missing field, $inc and $mul both store the operand, so $mul 2 on {} gives 2, not 0. A
// non-numeric existing value or operand leaves an existing field unchanged. A string $inc operand
// on a missing field is stored as it is. Apply still reports success in every row.
TEST(UpdateTest, IncAndMulOnDoubles) {
  ExpectUpdates({
      {R"({"$inc": {"n": 1}})", R"({})", R"({"n":1})"},
      {R"({"$inc": {"n": 1}})", R"({"n": 2.5})", R"({"n":3.5})"},
      {R"({"$inc": {"n": 1}})", R"({"n": "s"})", R"({"n":"s"})"},
      {R"({"$inc": {"n": "s"}})", R"({})", R"({"n":"s"})"},
      {R"({"$inc": {"n": "s"}})", R"({"n": 1})", R"({"n":1})"},
      {R"({"$inc": {"a.n": 2}})", R"({"a": {"n": 1}})", R"({"a":{"n":3}})"},
      {R"({"$mul": {"n": 2}})", R"({})", R"({"n":2})"},
      {R"({"$mul": {"n": 2}})", R"({"n": 1.5})", R"({"n":3})"},
      {R"({"$mul": {"n": 2}})", R"({"n": [1]})", R"({"n":[1]})"},
  });
}

// Integer kinds do not come from JSON; they come from earlier operators.
TEST(UpdateTest, IntegerArithmeticWraps) {
  // The rows hold Values directly because JSON text would make every number a double.
  struct Case {
    const char* op;
    Value existing;
    Value operand;
    Value expected;
  };
  const int32_t max32 = std::numeric_limits<int32_t>::max();
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  // Integer results wrap in two's complement: int32 max + 1 gives int32 min, and int64 max + 1
  // gives int64 min. Mixing int32 with int64 gives int64 (2147483647 + 1 = 2147483648), and adding
  // a double gives a double. With $mul, 65536 * 65536 = 2^32 wraps to 0 in int32, and int64 max *
  // 2 wraps to -2. When the kinds differ, $mul leaves the value unchanged, unlike $inc.
  const Case cases[] = {
      {"$inc", Value::Int32(max32), Value::Int32(1),
       Value::Int32(std::numeric_limits<int32_t>::min())},
      {"$inc", Value::Int32(max32), Value::Int64(1), Value::Int64(int64_t{max32} + 1)},
      {"$inc", Value::Int64(max64), Value::Int64(1),
       Value::Int64(std::numeric_limits<int64_t>::min())},
      {"$inc", Value::Int64(max64), Value::Int32(1),
       Value::Int64(std::numeric_limits<int64_t>::min())},
      {"$inc", Value::Int32(2), Value::Double(0.5), Value::Double(2.5)},
      {"$inc", Value::Double(0.5), Value::Int64(2), Value::Double(2.5)},
      {"$mul", Value::Int32(65536), Value::Int32(65536), Value::Int32(0)},
      {"$mul", Value::Int64(3), Value::Int64(-4), Value::Int64(-12)},
      {"$mul", Value::Int64(max64), Value::Int64(2), Value::Int64(-2)},
      {"$mul", Value::Int32(3), Value::Double(2), Value::Int32(3)},  // kinds differ: unchanged
      {"$mul", Value::Int32(3), Value::Int64(2), Value::Int32(3)},
      {"$mul", Value::Double(3), Value::Int32(2), Value::Double(3)},
  };
  for (const Case& c : cases) {
    // Building {op: {"n": operand}} from Values keeps the operand's integer kind, which JSON
    // parsing would lose.
    DocumentPtr argument = DocWith("n", c.operand);
    DocumentPtr update = DocWith(c.op, Value::Document(argument));
    Result<std::unique_ptr<UpdateOperator>> op = UpdateCompiler(*update);
    ASSERT_TRUE(op.Ok());
    DocumentPtr doc = DocWith("n", c.existing);
    ASSERT_TRUE((*op)->Apply(*doc).Ok());
    const Value* n = doc->Find("n");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->Equal(c.expected)) << c.op << " " << ValueString(c.existing) << " by "
                                      << ValueString(c.operand) << " gave " << ValueString(*n);
  }
}

// The field is replaced only when the operand is lower ($min) or higher ($max). A missing field
// takes the operand, and strings compare with strings ("b" over "a"). A string field under a
// numeric $min is left as it is.
TEST(UpdateTest, MinAndMax) {
  ExpectUpdates({
      {R"({"$min": {"n": 5}})", R"({"n": 3})", R"({"n":3})"},
      {R"({"$min": {"n": 5}})", R"({"n": 7})", R"({"n":5})"},
      {R"({"$min": {"n": 5}})", R"({"n": "s"})", R"({"n":"s"})"},
      {R"({"$min": {"n": 5}})", R"({})", R"({"n":5})"},
      {R"({"$max": {"n": 5}})", R"({"n": 3})", R"({"n":5})"},
      {R"({"$max": {"n": 5}})", R"({"n": 7})", R"({"n":7})"},
      {R"({"$max": {"s": "b"}})", R"({"s": "a"})", R"({"s":"b"})"},
  });
}

// $push appends its operand as a single element, an array included, and makes a one-element array
// for a missing field. Non-array fields are left unchanged. $addToSet skips values already
// present, comparing documents by content. $pull removes every equal element, and {"$gt": 1} is
// matched as a literal value. $pullAll needs an array operand. $pop removes the last element for 1
// and the first for -1, and ignores other values.
TEST(UpdateTest, ArrayOperators) {
  ExpectUpdates({
      {R"({"$push": {"a": [1, 2]}})", R"({"a": [0]})", R"({"a":[0,[1,2]]})"},
      {R"({"$push": {"a": [1, 2]}})", R"({})", R"({"a":[[1,2]]})"},
      {R"({"$push": {"a": 1}})", R"({"a": "s"})", R"({"a":"s"})"},
      {R"({"$addToSet": {"a": 1}})", R"({"a": [1, 2]})", R"({"a":[1,2]})"},
      {R"({"$addToSet": {"a": 3}})", R"({"a": [1, 2]})", R"({"a":[1,2,3]})"},
      {R"({"$addToSet": {"a": {"x": 1}}})", R"({"a": [{"x": 1}]})", R"({"a":[{"x":1}]})"},
      {R"({"$addToSet": {"a": 3}})", R"({})", R"({"a":[3]})"},
      {R"({"$pull": {"a": 2}})", R"({"a": [1, 2, 2, 3]})", R"({"a":[1,3]})"},
      {R"({"$pull": {"a": {"$gt": 1}}})", R"({"a": [1, 2, {"$gt": 1}]})", R"({"a":[1,2]})"},
      {R"({"$pull": {"a": 2}})", R"({"a": 2})", R"({"a":2})"},
      {R"({"$pullAll": {"a": [1, 3]}})", R"({"a": [1, 2, 3]})", R"({"a":[2]})"},
      {R"({"$pullAll": {"a": 1}})", R"({"a": [1, 2, 3]})", R"({"a":[1,2,3]})"},
      {R"({"$pullAll": {"a": [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]}})",
       R"({"a": [1, 99, 3, -1]})", R"({"a":[99,-1]})"},
      {R"({"$pop": {"a": 1}})", R"({"a": [1, 2, 3]})", R"({"a":[1,2]})"},
      {R"({"$pop": {"a": -1}})", R"({"a": [1, 2, 3]})", R"({"a":[2,3]})"},
      {R"({"$pop": {"a": 2}})", R"({"a": [1, 2, 3]})", R"({"a":[1,2,3]})"},
      {R"({"$pop": {"a": "1"}})", R"({"a": [1, 2, 3]})", R"({"a":[1,2,3]})"},
      {R"({"$pop": {"a": 1}})", R"({"a": []})", R"({"a":[]})"},
      {R"({"$pop": {"a": 1}})", R"({"a": [7]})", R"({"a":[]})"},
  });
}

// $rename moves the value, building documents along a dotted target. It overwrites an existing
// target and does nothing when the source is missing. The value also survives when the target is
// the source itself, a path inside it, or its parent: "a.b" to "a" on {"a":{"b":{"b":2}}} leaves
// {"b":2} at a.
TEST(UpdateTest, Rename) {
  ExpectUpdates({
      {R"({"$rename": {"a": "b"}})", R"({"a": 1})", R"({"b":1})"},
      {R"({"$rename": {"a": "x.y"}})", R"({"a": 1})", R"({"x":{"y":1}})"},
      {R"({"$rename": {"a": "b"}})", R"({"c": 1})", R"({"c":1})"},
      {R"({"$rename": {"a": "b"}})", R"({"a": 1, "b": 2})", R"({"b":1})"},
      // Onto itself, into its own subtree, onto its parent: never lost.
      {R"({"$rename": {"a": "a"}})", R"({"a": 1})", R"({"a":1})"},
      {R"({"$rename": {"a": "a.b"}})", R"({"a": 1})", R"({"a":{"b":1}})"},
      {R"({"$rename": {"a": "a.b"}})", R"({"a": {"c": 1}})", R"({"a":{"b":{"c":1}}})"},
      {R"({"$rename": {"a.b": "a"}})", R"({"a": {"b": {"b": 2}}})", R"({"a":{"b":2}})"},
  });
}

TEST(UpdateTest, CurrentDate) {
  // Both a false flag and a numeric flag store a DateTime. The existing "t" is replaced, and "u.v"
  // is created inside a new "u" document.
  std::unique_ptr<UpdateOperator> op = Compile(R"({"$currentDate": {"t": false, "u.v": 1}})");
  ASSERT_NE(op, nullptr);
  DocumentPtr doc = Doc(R"({"t": 1})");
  ASSERT_TRUE(op->Apply(*doc).Ok());
  ASSERT_TRUE(doc->Find("t")->IsDateTime());
  // A zero or default time would fail this bound, so the stored value must come from the clock.
  EXPECT_GT(doc->Find("t")->AsDateTime(), 1700000000000);  // after 2023
  EXPECT_TRUE(doc->Get("u.v")->IsDateTime());
}

// A refusal fails the whole compile, and the message text is compared exactly.
TEST(UpdateTest, CompileErrors) {
  struct Case {
    const char* update;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "empty update"},
      {R"({"$set": 5})", "update operator $set requires a document"},
      {R"({"$inc": [1]})", "update operator $inc requires a document"},
      {R"({"$setOnInsert": "x"})", "update operator $setOnInsert requires a document"},
      {R"({"$rename": {"a": 1}})", "update operator $rename requires a string target for a"},
      // A misspelt operator is refused as a whole, the valid operator
      // beside it included, rather than stored as a field.
      {R"({"$sett": {"age": 27}})", "unknown update operator: $sett"},
      {R"({"$set": {"a": 1}, "$sett": {"a": 2}})", "unknown update operator: $sett"},
      {R"({"$": 1})", "unknown update operator: $"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<UpdateOperator>> op = UpdateCompiler(*Doc(c.update));
    ASSERT_FALSE(op.Ok()) << c.update;
    EXPECT_EQ(op.GetStatus().Message(), c.message);
  }
}

// Paths deeper than a storable document are refused, not silently skipped.
TEST(UpdateTest, PathsDeeperThanStorableAreRefused) {
  // Builds a dotted path of exactly kMaxPathSegments segments, which compiles, and one a segment
  // longer, which must be refused as a $set key, as a plain key and as a $rename target alike.
  std::string deepest = "a";
  for (size_t i = 1; i < DocumentValue::kMaxPathSegments; ++i) deepest += ".a";
  const std::string too_deep = deepest + ".a";
  EXPECT_TRUE(UpdateCompiler(*Doc(R"({"$set": {")" + deepest + R"(": 1}})")).Ok());
  const std::string refused[] = {
      R"({"$set": {")" + too_deep + R"(": 1}})",
      R"({")" + too_deep + R"(": 1})",
      R"({"$rename": {"a": ")" + too_deep + R"("}})",
  };
  for (const std::string& update : refused) {
    Result<std::unique_ptr<UpdateOperator>> op = UpdateCompiler(*Doc(update));
    ASSERT_FALSE(op.Ok()) << update;
    // The message fixes the counts at 102 and 101, so changing kMaxPathSegments means changing
    // this text too.
    EXPECT_EQ(op.GetStatus().Message(), "update path has 102 segments, max 101");
  }
}

// One compiled update applied to many documents: values stored in one
// document must not be shared with the operator or with other documents.
TEST(UpdateTest, OperandsAreCopiedIntoEachDocument) {
  // "$push" and "$set" sort before "d.y", so d already holds {"x":1} when the plain dotted key
  // writes y into it.
  std::unique_ptr<UpdateOperator> op =
      Compile(R"({"$set": {"d": {"x": 1}}, "d.y": 2, "$push": {"p": {"k": 1}}})");
  ASSERT_NE(op, nullptr);
  DocumentPtr first = Doc("{}");
  DocumentPtr second = Doc("{}");
  ASSERT_TRUE(op->Apply(*first).Ok());
  // Changes the pushed document inside first only. If the operand were shared, second would also
  // show k 9.
  first->Find("p")->AsArray()->Elements()[0].AsDocument()->Set("k", Value::Int32(9));
  ASSERT_TRUE(op->Apply(*second).Ok());
  EXPECT_EQ(Json(*first), R"({"d":{"x":1,"y":2},"p":[{"k":9}]})");
  EXPECT_EQ(Json(*second), R"({"d":{"x":1,"y":2},"p":[{"k":1}]})");
}

}  // namespace
}  // namespace corvane
