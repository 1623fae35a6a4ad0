#include "corvane/engine/document.h"

#include <gtest/gtest.h>

#include "corvane/encode/encoder.h"
#include "corvane/json/json_reader.h"

namespace corvane {
namespace {

DocumentPtr Doc(std::string_view json) { return *ParseJSONDocument(json); }

TEST(DocumentTest, NewDocumentWithoutIdGetsAFreshObjectID) {
  DocumentPtr data = Doc(R"({"name":"x"})");
  std::shared_ptr<Document> record = NewDocument(data);
  EXPECT_EQ(record->Version, 1);
  EXPECT_EQ(record->Data, data);  // the caller's document, not a copy
  const Value* id = data->Find("_id");
  ASSERT_NE(id, nullptr);
  ASSERT_TRUE(id->IsObjectID());
  EXPECT_EQ(id->AsObjectID(), record->ID);
  EXPECT_GT(record->CreatedAt, 0);
  EXPECT_GE(record->UpdatedAt, record->CreatedAt);
}

TEST(DocumentTest, ObjectIDIdIsTheRecordID) {
  DocumentPtr data = Doc(R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"a":1})");
  std::shared_ptr<Document> record = NewDocument(data);
  EXPECT_EQ(record->ID.Hex(), "65a1f0c2e4b0a1b2c3d4e5f6");
  EXPECT_EQ(data->FieldCount(), 2u);
}

TEST(DocumentTest, OtherIdsAreKeptAndDeriveStableIDs) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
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
    EXPECT_EQ(ra->ID == rb->ID, c.same) << c.a << " vs " << c.b;
  }
  DocumentPtr typed = DocumentValue::Make();
  typed->Put("_id", Value::Int32(7));
  EXPECT_NE(NewDocument(typed)->ID, NewDocument(Doc(R"({"_id":7})"))->ID);
}

TEST(DocumentTest, UpdateKeepsIdentityAndCountsVersions) {
  std::shared_ptr<Document> record = NewDocument(Doc(R"({"a":1})"));
  const ObjectID id = record->ID;
  const int64_t created = record->CreatedAt;
  DocumentPtr next = Doc(R"({"a":2})");
  record->Update(next);
  record->Update(Doc(R"({"a":3})"));
  EXPECT_EQ(record->Version, 3);
  EXPECT_EQ(record->ID, id);
  EXPECT_EQ(record->CreatedAt, created);
  EXPECT_GE(record->UpdatedAt, created);
  EXPECT_EQ(record->Data->Find("a")->AsDouble(), 3);
}

TEST(DocumentTest, ToBSONIsTheEncodingOfData) {
  std::shared_ptr<Document> record = NewDocument(Doc(R"({"a":"x"})"));
  Result<std::string> bson = record->ToBSON();
  ASSERT_TRUE(bson.ok());
  EXPECT_EQ(*bson, *Encode(*record->Data));
}

}  // namespace
}  // namespace corvane
