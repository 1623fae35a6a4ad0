/*
 * Tests DocumentValue, a document that keeps its fields sorted by name. It covers dotted-path Get,
 * Set and Delete, and sorting and deduplicating fields. It also covers equality, deep cloning, the
 * size estimate and canonical JSON text. Get, Set and Delete split paths on every dot and descend
 * only through subdocuments, never arrays.
 */
#include "corvane/types/document_value.h"

#include <gtest/gtest.h>

#include "corvane/json/json_reader.h"
#include "corvane/json/value_text.h"

namespace corvane {
namespace {

// On a parse failure it records a test failure and returns an empty document, so the remaining
// cases still run.
DocumentPtr Doc(std::string_view json) {
  Result<DocumentPtr> doc = ParseJSONDocument(json);
  EXPECT_TRUE(doc.Ok()) << json << ": " << doc.GetStatus().Message();
  return doc.Ok() ? *doc : DocumentValue::Make();
}

TEST(DocumentValueTest, GetDottedPaths) {
  struct Case {
    const char* json;
    const char* path;
    const char* want;  // text of the value found, or nullptr
  };
  // Arrays stop a path, even with a numeric segment such as "a.0". Empty segments are ordinary
  // names, so "a..b" goes through the field "". A key that contains a dot is never reached by a
  // dotted path.
  const Case cases[] = {
      {R"({"a":{"b":1}})", "a.b", "1"},
      {R"({"a":{"b":1}})", "a", R"({"b":1})"},
      {R"({"a":[{"b":1}]})", "a.b", nullptr},
      {R"({"a":5})", "a.b", nullptr},
      {R"({"a":[7]})", "a.0", nullptr},
      {R"({"":3})", "", "3"},
      {R"({"a":{"":{"b":2}}})", "a..b", "2"},
      {R"({"a.b":4})", "a.b", nullptr},
      {R"({"x":{"y":{"z":"deep"}}})", "x.y.z", "deep"},
      {R"({"x":{"y":{"z":"deep"}}})", "x.y.z.w", nullptr},
      {R"({})", "a", nullptr},
  };
  for (const auto& c : cases) {
    DocumentPtr doc = Doc(c.json);
    const Value* got = doc->Get(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.json << " " << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.json << " " << c.path;
      EXPECT_EQ(ValueString(*got), c.want);
    }
  }
}

TEST(DocumentValueTest, SetCreatesAndReplacesIntermediates) {
  struct Case {
    const char* json;
    const char* path;
    const char* want;
  };
  // Any non-document step, such as a string or an array, is replaced by a new document. Siblings
  // such as "c" are kept, and the output comes back in sorted order.
  const Case cases[] = {
      {R"({})", "x.y.z", R"({"x":{"y":{"z":9}}})"},
      {R"({"a":"x"})", "a.b", R"({"a":{"b":9}})"},
      {R"({"a":[1,2]})", "a.b", R"({"a":{"b":9}})"},
      {R"({"a":{"c":1}})", "a.b", R"({"a":{"b":9,"c":1}})"},
      {R"({"a":1})", "a", R"({"a":9})"},
      {R"({})", "a..b", R"({"a":{"":{"b":9}}})"},
      {R"({"b":1})", "a", R"({"a":9,"b":1})"},
  };
  for (const auto& c : cases) {
    DocumentPtr doc = Doc(c.json);
    doc->Set(c.path, Value::Double(9));
    EXPECT_EQ(DocumentString(*doc), c.want) << c.json << " " << c.path;
  }
}

TEST(DocumentValueTest, SetRefusesPathsDeeperThanAnyStorableDocument) {
  std::string path = "a";
  // Builds a path of exactly kMaxPathSegments segments, the deepest one Set accepts.
  for (size_t i = 1; i < DocumentValue::kMaxPathSegments; ++i) path += ".a";
  DocumentValue doc;
  EXPECT_TRUE(doc.Set(path, Value::Null()));
  EXPECT_NE(doc.Get(path), nullptr);
  DocumentValue other;
  // One segment more is refused, and the document is left untouched, not half built.
  EXPECT_FALSE(other.Set(path + ".a", Value::Null()));
  EXPECT_TRUE(other.Empty());
  // A million dots make 1000001 empty segments, far past the limit, so Set refuses them too.
  EXPECT_FALSE(other.Set(std::string(1000000, '.'), Value::Null()));
}

TEST(DocumentValueTest, SetThroughSharedDocumentIsSeenByEveryCopy) {
  DocumentPtr doc = Doc(R"({"a":{}})");
  // A Value copy shares the nested document rather than holding its own copy, so a change made
  // through doc shows in inner.
  Value inner = *doc->Get("a");
  doc->Set("a.b", Value::Double(1));
  EXPECT_EQ(ValueString(inner), R"({"b":1})");
}

TEST(DocumentValueTest, Delete) {
  struct Case {
    const char* json;
    const char* path;
    const char* want;
  };
  // Deleting the last child leaves an empty parent behind. A missing field, a scalar or an array
  // along the path leaves the document unchanged.
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2}})", "a.b", R"({"a":{"c":2}})"},
      {R"({"a":{"b":1}})", "a.b", R"({"a":{}})"},
      {R"({"a":{"b":{"c":1}}})", "a", R"({})"},
      {R"({"x":1})", "a.b", R"({"x":1})"},
      {R"({"a":5})", "a.b", R"({"a":5})"},
      {R"({"a":[{"b":1}]})", "a.b", R"({"a":[{"b":1}]})"},
      {R"({"a":1})", "b", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    DocumentPtr doc = Doc(c.json);
    doc->Delete(c.path);
    EXPECT_EQ(DocumentString(*doc), c.want) << c.json << " " << c.path;
  }
}

TEST(DocumentValueTest, FieldsStaySortedAndUnique) {
  DocumentValue doc;
  doc.Put("b", Value::Int32(1));
  doc.Put("a", Value::Int32(2));
  // Names compare by byte value, so "B" sorts before "a". Putting "a" again replaces its value
  // instead of adding a second field.
  doc.Put("B", Value::Int32(3));
  doc.Put("a", Value::Int32(4));
  ASSERT_EQ(doc.FieldCount(), 3u);
  EXPECT_EQ(doc.Fields()[0].first, "B");
  EXPECT_EQ(doc.Fields()[1].first, "a");
  EXPECT_EQ(doc.Find("a")->AsInt32(), 4);
  EXPECT_TRUE(doc.Remove("a"));
  EXPECT_FALSE(doc.Remove("a"));
  EXPECT_EQ(doc.Find("a"), nullptr);

  DocumentValue built;
  // Each value is the field count at append time, giving z0, m1, a2, m3, z4, z5.
  for (const char* name : {"z", "m", "a", "m", "z", "z"}) {
    built.AppendUnsorted(name, Value::Int32(static_cast<int32_t>(built.FieldCount())));
  }
  // Deduplication keeps the last value appended for each name.
  built.SortAndDeduplicate();
  ASSERT_EQ(built.Keys(), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(built.Find("m")->AsInt32(), 3);  // the later duplicate wins
  EXPECT_EQ(built.Find("z")->AsInt32(), 5);
}

TEST(DocumentValueTest, Equality) {
  // Field insertion order does not affect equality, since both documents sort their fields.
  DocumentValue ab, ba;
  ab.Put("a", Value::Double(1));
  ab.Put("b", Value::String("x"));
  ba.Put("b", Value::String("x"));
  ba.Put("a", Value::Double(1));
  EXPECT_TRUE(ab.Equals(ba));

  DocumentValue as_double, as_int;
  as_double.Put("a", Value::Double(1));
  as_int.Put("a", Value::Int32(1));
  // Numeric kind matters: Double 1 does not equal Int32 1.
  EXPECT_FALSE(as_double.Equals(as_int));
  EXPECT_FALSE(ab.Equals(as_double));

  EXPECT_TRUE(Doc(R"({"a":{"b":[1,{"c":null}]}})")->Equals(*Doc(R"({"a":{"b":[1,{"c":null}]}})")));
  // Arrays compare by position and by length.
  EXPECT_FALSE(Doc(R"({"a":{"b":[1,2]}})")->Equals(*Doc(R"({"a":{"b":[2,1]}})")));
  EXPECT_FALSE(Doc(R"({"a":[1,2]})")->Equals(*Doc(R"({"a":[1,2,3]})")));

  auto doc = Value::Document(Doc(R"({"a":1})"));
  EXPECT_FALSE(doc.Equal(Value::Array(ArrayValue::Make())));
  EXPECT_TRUE(doc.Equal(Value::Document(Doc(R"({"a":1})"))));
}

TEST(DocumentValueTest, CloneIsDeep) {
  DocumentPtr original = Doc(R"({"a":{"b":1},"l":[{"c":2}]})");
  original->Put("bin", Value::Binary(0, "xyz"));
  DocumentPtr clone = original->Clone();
  EXPECT_TRUE(clone->Equals(*original));
  clone->Set("a.b", Value::Double(5));
  clone->Get("l")->AsArray()->Elements()[0].AsDocument()->Put("c", Value::Double(7));
  EXPECT_EQ(original->Get("a.b")->AsDouble(), 1);
  EXPECT_EQ(original->Get("l")->AsArray()->Elements()[0].AsDocument()->Find("c")->AsDouble(), 2);
  // Binary bytes are copied into a new buffer, not shared with the original.
  EXPECT_NE(clone->Find("bin")->AsBinary().data.data(),
            original->Find("bin")->AsBinary().data.data());
}

TEST(DocumentValueTest, SizeEstimate) {
  DocumentValue empty;
  // An empty document or array counts 5 bytes, a 4-byte length and a terminator.
  EXPECT_EQ(empty.Size(), 5);
  EXPECT_EQ(ArrayValue().Size(), 5);

  DocumentValue xyz;
  xyz.Put("a", Value::String("xyz"));
  // The total is 5 + 1 type byte + 2 for "a\0" + 4 length + 3 text + 1 terminator = 16.
  EXPECT_EQ(xyz.Size(), 16);

  DocumentValue null_field;
  null_field.Put("n", Value::Null());
  // The estimate counts 4 bytes for a null: 5 + 3 + 4 = 12.
  EXPECT_EQ(null_field.Size(), 12);

  DocumentValue all;
  all.Put("d", Value::Double(1));        // 3 + 8
  all.Put("i", Value::Int32(1));         // 3 + 4
  all.Put("l", Value::Int64(1));         // 3 + 8
  all.Put("t", Value::DateTime(1));      // 3 + 8
  all.Put("b", Value::Boolean(true));    // 3 + 1
  all.Put("o", Value::ObjectId({}));     // 3 + 12
  all.Put("x", Value::Binary(0, "ab"));  // 3 + 7
  all.Put("r", Value::Regex("a", ""));   // 3 + 4
  EXPECT_EQ(all.Size(), 5 + 8 * 3 + 8 + 4 + 8 + 8 + 1 + 12 + 7 + 4);

  // Array positions count as names: "0".."9" one byte, "10" two.
  std::vector<Value> eleven(11, Value::Boolean(true));
  EXPECT_EQ(ArrayValue(eleven).Size(), 5 + 10 * (1 + 2 + 1) + (2 + 2 + 1));

  DocumentValue nested;
  nested.Put("s", Value::Document(std::make_shared<DocumentValue>(xyz)));
  // A subdocument adds its type byte and "s\0" (3 bytes) plus its own size of 16.
  EXPECT_EQ(nested.Size(), 5 + 3 + 16);
}

TEST(DocumentValueTest, StringIsCanonicalJSONOrEmpty) {
  DocumentValue doc;
  doc.Put("b", Value::Double(1));
  doc.Put("a", Value::String("x"));
  EXPECT_EQ(DocumentString(doc), R"({"a":"x","b":1})");
  EXPECT_EQ(DocumentString(DocumentValue()), "{}");
  doc.Put("nan", Value::Double(std::numeric_limits<double>::quiet_NaN()));
  // Keys come out sorted and whole doubles print without a fraction. A NaN anywhere makes the
  // entire string empty.
  EXPECT_EQ(DocumentString(doc), "");
}

}  // namespace
}  // namespace corvane
