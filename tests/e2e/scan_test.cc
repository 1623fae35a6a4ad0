// The scan operation over the wire: pages in record order that together
// hold every document present throughout exactly once, while other clients
// insert and delete; typed forms, of scans and of queries and aggregations
// that ask for them; filters; index definitions.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane/client/client.h"
#include "corvane/engine/document.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// The record ID of a scanned document (its "_id", or the ID derived from it).
ObjectID RecordID(const std::string& text) {
  // A text that does not parse, or that has no _id, is recorded as a non-fatal failure. It then
  // yields a default-constructed ObjectID, so the caller's loop keeps going and reports every bad
  // document rather than only the first.
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  EXPECT_TRUE(doc.Ok()) << text;
  if (!doc.Ok()) return ObjectID();
  const Value* id = (*doc)->Find("_id");
  EXPECT_NE(id, nullptr) << text;
  if (id == nullptr) return ObjectID();
  // An ObjectID _id is used as it is. Any other _id, such as the string "s7" or the number 7.5
  // inserted below, goes through DeriveRecordID. This lets all three kinds of identifier be
  // compared and ordered together, as the scan test does with std::set and operator<.
  return id->IsObjectID() ? id->AsObjectID() : DeriveRecordID(*id);
}

// {"_id": …} of a scanned document, for the next page's After.
std::string AfterOf(const std::string& text) {
  // Only the _id is carried over. The scan loop passes this text as After and expects the next
  // page to continue just past the record it names.
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  auto after = DocumentValue::Make();
  after->Put("_id", *(*doc)->Find("_id"));
  return *ToJSON(*after, JSONDateForm::kLog);
}

// Each test gets a server process of its own, started in SetUp and stopped in TearDown, so the
// collections one test fills never reach another.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    client_.emplace("127.0.0.1:" + std::to_string(server_.Port()));
    // A failed Connect is a fatal assertion in SetUp, and gtest then skips the test body.
    ASSERT_TRUE(client_->Connect().Ok());
  }
  // The test expects Stop(SIGTERM) to report 0 for every test, so a server that shuts down badly
  // fails the test that used it.
  void TearDown() override { EXPECT_EQ(server_.Stop(SIGTERM), 0); }

  ServerProcess server_;
  std::optional<Client> client_;  // made once the server listens
};

TEST_F(ScanTest, PagesHoldEveryLastingDocumentOnceInRecordOrder) {
  // Identifiers the server makes, strings and numbers as "_id".
  std::vector<std::string> docs;
  // The 1800 documents use three kinds of identifier: 1200 with no _id (the server makes an
  // ObjectID), 300 with string _ids "s0" to "s299", and 300 with fractional numeric _ids 0.5 to
  // 299.5.
  for (int i = 0; i < 1200; ++i) docs.push_back(R"({"k":)" + std::to_string(i) + "}");
  for (int i = 0; i < 300; ++i) {
    docs.push_back(R"({"_id":"s)" + std::to_string(i) + R"(","k":)" + std::to_string(i) + "}");
  }
  for (int i = 0; i < 300; ++i) {
    docs.push_back(R"({"_id":)" + std::to_string(i) + R"(.5,"k":)" + std::to_string(i) + "}");
  }
  ASSERT_EQ(*client_->InsertTexts("db", "c", docs), static_cast<int32_t>(docs.size()));
  // A limit of 100000 is above the 1800 documents, so a single page holds all of them and n equals
  // the page size.
  Result<ScanPage> all = client_->Scan("db", "c", std::nullopt, std::nullopt, 100000);
  ASSERT_TRUE(all.Ok()) << all.GetStatus().Message();
  ASSERT_EQ(all->n, 1800);
  ASSERT_EQ(all->documents.size(), 1800u);

  // Between pages another client deletes a random tenth of the documents
  // and inserts new ones; every other document must come exactly once.
  Client other("127.0.0.1:" + std::to_string(server_.Port()));
  ASSERT_TRUE(other.Connect().Ok());
  // The fixed seed 24 picks the same 180 doomed documents on every run, so a failure can be
  // repeated.
  std::mt19937 random(24);
  std::set<ObjectID> lasting;
  for (const std::string& text : all->documents) lasting.insert(RecordID(text));
  std::vector<std::string> doomed = all->documents;
  std::shuffle(doomed.begin(), doomed.end(), random);
  // 180 of 1800 is the tenth. After the erase below, lasting holds the other 1620 IDs, the
  // documents present from start to end.
  doomed.resize(180);
  for (const std::string& text : doomed) lasting.erase(RecordID(text));

  // seen counts appearances per ID over all pages. This includes doomed documents read before
  // their deletion and the {"new":…} documents inserted meanwhile.
  std::map<ObjectID, int> seen;
  std::optional<std::string> after;
  // last carries the previous document's ID across page boundaries, so record order is also
  // checked between the end of one page and the start of the next.
  std::optional<ObjectID> last;
  size_t next_doomed = 0;
  for (int page_no = 0;; ++page_no) {
    // The first call has no After and starts at the beginning. Each later call starts after the
    // last record of the previous page.
    Result<ScanPage> page = client_->Scan("db", "c", std::nullopt, after, 250);
    ASSERT_TRUE(page.Ok()) << page.GetStatus().Message();
    ASSERT_LE(page->documents.size(), 250u);
    for (const std::string& text : page->documents) {
      const ObjectID id = RecordID(text);
      if (last) {
        // A strict less-than: a record repeated at a page boundary fails here as well as in the
        // count check at the end.
        EXPECT_LT(*last, id) << text;
      }
      last = id;
      ++seen[id];
    }
    // The loop stops at the first page that holds as many documents as the reply's n. Until then
    // another page is fetched.
    if (page->documents.size() == static_cast<size_t>(page->n)) break;
    // This guards against a scan that never ends. About 1800 documents at 250 per page, plus 2 new
    // ones per page, need far fewer than 100 pages.
    ASSERT_LT(page_no, 100);
    after = AfterOf(page->documents.back());
    // Twenty deletions per page means all 180 doomed documents are gone after nine pages. A doomed
    // document may be seen once before its deletion or not at all, which is why lasting leaves
    // them out.
    for (int i = 0; i < 20 && next_doomed < doomed.size(); ++i, ++next_doomed) {
      Result<DocumentPtr> doc = ParseJSONDocument(doomed[next_doomed]);
      auto filter = DocumentValue::Make();
      filter->Put("_id", *(*doc)->Find("_id"));
      // Each doomed _id matches exactly one stored document that has not been deleted yet, so the
      // delete must report 1.
      ASSERT_EQ(*other.Delete("db", "c", filter, true), 1);
    }
    // New documents get server-made IDs. They may or may not appear in later pages, but the final
    // loop over seen still requires each to appear at most once.
    ASSERT_EQ(*other.InsertTexts("db", "c", {R"({"new":1})", R"({"new":2})"}), 2);
  }
  // seen[id] inserts a zero count for a lasting ID that never appeared, and that zero fails here.
  for (const ObjectID& id : lasting) EXPECT_EQ(seen[id], 1) << id.Hex();
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id.Hex();
}

TEST_F(ScanTest, TypedFormsFiltersAndErrors) {
  ASSERT_EQ(
      *client_->InsertTexts(
          "db", "t",
          {R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"at":{"$date":"2024-05-01T10:20:30.5Z"},)"
           R"("bin":{"$binary":"AP8="},"n":1,"s":"x"})",
           R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f7"},"n":2})"}),
      2);
  // Scans write dates and binary data in the forms the insert reads back.
  Result<ScanPage> page = client_->Scan("db", "t", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(page.Ok()) << page.GetStatus().Message();
  // A limit of 0 still returns both documents, so 0 does not mean an empty page.
  ASSERT_EQ(page->documents.size(), 2u);
  EXPECT_EQ(page->documents[0],
            R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"at":{"$date":"2024-05-01T10:20:30.5Z"},)"
            R"("bin":{"$binary":"AP8="},"n":1,"s":"x"})");
  // Queries keep the reply forms.
  Result<QueryResult> queried = client_->Query("db", "t", nullptr, nullptr, nullptr, 0, 1);
  ASSERT_TRUE(queried.Ok());

  // Only the second document has n greater than 1. The reply's n counts the filtered documents,
  // not the whole collection.
  page = client_->Scan("db", "t", R"({"n":{"$gt":1}})", std::nullopt, 0);
  ASSERT_TRUE(page.Ok());
  EXPECT_EQ(page->n, 1);
  ASSERT_EQ(page->documents.size(), 1u);
  EXPECT_EQ(page->documents[0], R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f7"},"n":2})");
  page =
      client_->Scan("db", "t", std::nullopt, R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}})", 0);
  ASSERT_TRUE(page.Ok());
  // After names the first document's _id, so the scan starts past it and only the second document
  // remains.
  EXPECT_EQ(page->n, 1);

  // An empty error means only the failure is checked; the message is not pinned.
  struct Case {
    std::string db, coll;
    std::optional<std::string> filter, after;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"db", "missing", std::nullopt, std::nullopt, "server error: collection not found"},
           {"nodb", "t", std::nullopt, std::nullopt, "server error: collection not found"},
           {"db", "t", std::nullopt, R"({"x":1})", "server error: scan: After has no _id"},
           {"db", "t", R"({"n":)", std::nullopt, ""},
       }) {
    Result<ScanPage> failed = client_->Scan(c.db, c.coll, c.filter, c.after, 0);
    ASSERT_FALSE(failed.Ok()) << c.coll;
    if (!c.error.empty()) {
      EXPECT_EQ(failed.GetStatus().Message(), c.error);
    }
  }
  // A scan creates nothing.
  Result<CommandResult> dbs = client_->SendCommand("admin", "listDatabases", nullptr);
  ASSERT_TRUE(dbs.Ok());
  // The scans of "missing" and "nodb" left nothing behind: only "db", made by the insert, is
  // listed.
  EXPECT_EQ(*dbs->data, R"({"databases":["db"]})");
}

// A query or an aggregation with "Typed": true answers in the typed form,
// where a date, binary data and a string or document shaped like them
// differ; without it the reply form stays as it was.
TEST_F(ScanTest, QueriesAndAggregationsAnswerTypedWhenAsked) {
  WireClient c(server_.Port());
  ASSERT_EQ(c.Call(kOpInsert,
                   InsertBody("db", "t",
                              {R"({"_id":1,"at":{"$date":"2024-05-01T10:20:30.5Z"},)"
                               R"("bin":{"$binary":"AP8="},"s":"2024-05-01T10:20:30.5Z","o":{}})"}))
                .n,
            1);
  ASSERT_EQ(
      c.Call(kOpUpdate, UpdateBody("db", "t", R"({"_id":1})",
                                   R"({"$set":{"o.$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}})", false))
          .n,
      1);
  auto typed = [](std::string body) {
    return body.substr(0, body.size() - 1) + R"(,"Typed":true})";
  };
  const std::string plain_text =
      R"({"_id":1,"at":"2024-05-01T10:20:30.5Z","bin":"AP8=","o":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},)"
      R"("s":"2024-05-01T10:20:30.5Z"})";
  const std::string typed_text =
      R"({"_id":1,"at":{"$date":"2024-05-01T10:20:30.5Z"},"bin":{"$binary":"AP8="},)"
      R"("o":{"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}},"s":"2024-05-01T10:20:30.5Z"})";
  const std::string query = QueryBody("db", "t", R"({"_id":1})");
  const std::string projected = QueryBody("db", "t", std::nullopt, std::nullopt, R"({"s":0})");
  const std::string aggregate = AggregateBody("db", "t", R"([{"$match":{"_id":1}}])");
  struct Case {
    int32_t op;
    std::string body, text;
  };
  const std::string without_s =
      R"({"_id":1,"at":{"$date":"2024-05-01T10:20:30.5Z"},)"
      R"("bin":{"$binary":"AP8="},"o":{"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}}})";
  for (const Case& k : std::vector<Case>{
           {kOpQuery, query, plain_text},
           {kOpQuery, typed(query), typed_text},
           {kOpQuery, typed(projected), without_s},
           {kOpAggregate, aggregate, plain_text},
           {kOpAggregate, typed(aggregate), typed_text},
       }) {
    Reply reply = c.Call(k.op, k.body);
    ASSERT_EQ(reply.ok, 1) << k.body << ": " << reply.error;
    ASSERT_EQ(reply.documents.size(), 1u) << k.body;
    EXPECT_EQ(reply.documents[0], k.text) << k.body;
  }
}

TEST_F(ScanTest, IndexDefinitionsAsCreated) {
  auto keys = *ParseJSONDocument(R"({"b":-1,"a":1})");
  ASSERT_TRUE(client_->CreateIndex("db", "c", "ab", keys, true).Ok());
  ASSERT_TRUE(
      client_->CreateIndex("db", "c", "age_idx", *ParseJSONDocument(R"({"age":1})"), false).Ok());
  auto args = *ParseJSONDocument(R"({"name":"c"})");
  Result<CommandResult> defs = client_->SendCommand("db", "indexDefinitions", args);
  ASSERT_TRUE(defs.Ok()) << defs.GetStatus().Message();
  // The keys were created as {"b":-1,"a":1} and come back as {"a":1,"b":-1}. The unique flag is
  // kept for each index.
  EXPECT_EQ(*defs->data, R"({"indexes":[{"keys":{"a":1,"b":-1},"name":"ab","unique":true},)"
                         R"({"keys":{"age":1},"name":"age_idx","unique":false}]})");
  // They survive a restart, which replays them from the log.
  ASSERT_EQ(server_.Stop(SIGTERM), 0);
  // The same ServerProcess object is started again, and a new client connects to it.
  server_.Start();
  Client again("127.0.0.1:" + std::to_string(server_.Port()));
  ASSERT_TRUE(again.Connect().Ok());
  Result<CommandResult> replayed = again.SendCommand("db", "indexDefinitions", args);
  ASSERT_TRUE(replayed.Ok());
  // The definitions after the restart must be the exact text given before it.
  EXPECT_EQ(*replayed->data, *defs->data);
  auto missing = *ParseJSONDocument(R"({"name":"nope"})");
  // An unknown collection name makes the command fail.
  EXPECT_FALSE(again.SendCommand("db", "indexDefinitions", missing).Ok());
}

}  // namespace
}  // namespace corvane::e2e
