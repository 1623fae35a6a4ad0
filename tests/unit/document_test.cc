/*
 * Tests how NewDocument wraps parsed data in a record. A missing _id gets a generated ObjectID
 * written into the caller's document. An ObjectID _id becomes the record id directly. Any other
 * _id stays as given and yields a record id derived from its value. The tests also check that
 * Update bumps the version while keeping identity, and that ToBSON matches Encode of the data.
 */
#include "corvane/engine/document.h"

#include <gtest/gtest.h>

#include "corvane/encode/encoder.h"
#include "corvane/json/json_reader.h"

namespace corvane {
namespace {

// Assumes the JSON parses; the result is dereferenced without a check.
DocumentPtr Doc(std::string_view json) { return *ParseJSONDocument(json); }

TEST(DocumentTest, NewDocumentWithoutIdGetsAFreshObjectID) {
  DocumentPtr data = Doc(R"({"name":"x"})");
  std::shared_ptr<Document> record = NewDocument(data);
  EXPECT_EQ(record->version, 1);
  // The generated _id is written into this same document, so the lookup below finds it.
  EXPECT_EQ(record->data, data);  // the caller's document, not a copy
  const Value* id = data->Find("_id");
  ASSERT_NE(id, nullptr);
  ASSERT_TRUE(id->IsObjectID());
  EXPECT_EQ(id->AsObjectID(), record->id);
  EXPECT_GT(record->created_at, 0);
  EXPECT_GE(record->updated_at, record->created_at);
}

TEST(DocumentTest, ObjectIDIdIsTheRecordID) {
  DocumentPtr data = Doc(R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"a":1})");
  std::shared_ptr<Document> record = NewDocument(data);
  EXPECT_EQ(record->id.Hex(), "65a1f0c2e4b0a1b2c3d4e5f6");
  // The ObjectID is reused rather than added, so the field count stays at 2.
  EXPECT_EQ(data->FieldCount(), 2u);
}

TEST(DocumentTest, OtherIdsAreKeptAndDeriveStableIDs) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Derived ids follow value equality: 0 and -0.0 match, even nested, while differing types, array
  // order or extra fields beside "$oid" give different ids.
  const Case cases[] = {
      {R"({"_id":7})", R"({"_id":7,"other":1})", true},
      {R"({"_id":0})", R"({"_id":-0.0})", true},
      {R"({"_id":{"x":[0,"s"]}})", R"({"_id":{"x":[-0.0,"s"]}})", true},
      {R"({"_id":"a"})", R"({"_id":"a"})", true},
      {R"({"_id":7})", R"({"_id":8})", false},
      {R"({"_id":"7"})", R"({"_id":7})", false},
      {R"({"_id":null})", R"({"_id":false})", false},
      {R"({"_id":[1,2]})", R"({"_id":[2,1]})", false},
      {R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6","x":1}})",
       R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6","x":2}})", false},
  };
  for (const auto& c : cases) {
    DocumentPtr a = Doc(c.a);
    DocumentPtr b = Doc(c.b);
    const Value kept = *a->Find("_id");
    std::shared_ptr<Document> ra = NewDocument(a);
    std::shared_ptr<Document> rb = NewDocument(b);
    EXPECT_TRUE(a->Find("_id")->Equal(kept)) << c.a;  // kept as given
    EXPECT_EQ(ra->id == rb->id, c.same) << c.a << " vs " << c.b;
  }
  // JSON numbers parse as doubles, so an Int32 7 derives a different id than JSON 7.
  DocumentPtr typed = DocumentValue::Make();
  typed->Put("_id", Value::Int32(7));
  EXPECT_NE(NewDocument(typed)->id, NewDocument(Doc(R"({"_id":7})"))->id);
}

TEST(DocumentTest, UpdateKeepsIdentityAndCountsVersions) {
  std::shared_ptr<Document> record = NewDocument(Doc(R"({"a":1})"));
  const ObjectID id = record->id;
  const int64_t created = record->created_at;
  DocumentPtr next = Doc(R"({"a":2})");
  record->Update(next);
  record->Update(Doc(R"({"a":3})"));
  // The version starts at 1 and each Update adds one, so two updates give 3.
  EXPECT_EQ(record->version, 3);
  EXPECT_EQ(record->id, id);
  EXPECT_EQ(record->created_at, created);
  EXPECT_GE(record->updated_at, created);
  EXPECT_EQ(record->data->Find("a")->AsDouble(), 3);
}

TEST(DocumentTest, ToBSONIsTheEncodingOfData) {
  std::shared_ptr<Document> record = NewDocument(Doc(R"({"a":"x"})"));
  Result<std::string> bson = record->ToBSON();
  ASSERT_TRUE(bson.Ok());
  EXPECT_EQ(*bson, *Encode(*record->data));
}

}  // namespace
}  // namespace corvane
