// Every request handler over the wire: success and error replies, implicit
// creation, counters, transactions and authentication.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <barrier>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "support/server_process.h"
#include "support/shared_server.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// The document's JSON without its _id.
std::string WithoutID(const std::string& json) {
  // On a parse failure this returns a marked string instead of failing, so a comparison that uses
  // it shows the bad text in its message.
  Result<DocumentPtr> doc = ParseJSONDocument(json);
  if (!doc.Ok()) return "unparsable: " + json;
  (*doc)->Remove("_id");
  // The _id is removed because server-made ObjectIDs change from run to run. What is left is
  // rewritten by ToJSON, and the expected texts below are in that written form.
  return *ToJSON(**doc);
}

std::vector<std::string> WithoutIDs(const std::vector<std::string>& docs) {
  std::vector<std::string> out;
  for (const std::string& d : docs) out.push_back(WithoutID(d));
  return out;
}

// Tests sort results from queries that have no sort, so that their comparisons do not depend on
// the order the server returns.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The server comes from SharedServerTest. Each test uses database names of its own, such as qdb,
// idb and sdb, so that their data cannot meet.
class ServerHandlersTest : public SharedServerTest<ServerHandlersTest> {
 protected:
  // Every test opens a fresh connection to the server.
  void SetUp() override { client_.emplace(Server().Port()); }

  Reply Call(int32_t op, const std::string& body) { return client_->Call(op, body); }
  Reply Command(std::string_view db, std::string_view command,
                std::optional<std::string_view> args = std::nullopt) {
    return Call(kOpCommand, CommandBody(db, command, args));
  }
  // A query without a filter returns every document of the collection.
  std::vector<std::string> All(std::string_view db, std::string_view coll) {
    return Call(kOpQuery, QueryBody(db, coll)).documents;
  }

  std::optional<WireClient> client_;
};

TEST_F(ServerHandlersTest, QueryCreatesWhatItNames) {
  // A query of names that do not exist succeeds with an empty, non-null document list. The lines
  // below show that it also created the database and the collection.
  Reply reply = Call(kOpQuery, QueryBody("qdb", "qc"));
  EXPECT_EQ(reply.ok, 1);
  EXPECT_EQ(reply.n, 0);
  EXPECT_FALSE(reply.documents_null);
  EXPECT_TRUE(reply.documents.empty());
  EXPECT_NE(Command("", "listDatabases").documents.at(0).find("\"qdb\""), std::string::npos);
  EXPECT_EQ(Command("qdb", "listCollections").documents.at(0), R"({"collections":["qc"]})");
}

TEST_F(ServerHandlersTest, InsertPassesOverNonObjectsAndRendersCanonicalJSON) {
  Reply reply = Call(kOpInsert, InsertBody("idb", "c",
                                           {R"({"name":"Bob","age":30})", "[1,2]",
                                            R"({"z":true,"a":null})", "nonsense"}));
  EXPECT_EQ(reply.ok, 1);
  // The array and "nonsense" are passed over without an error: ok stays 1 and n is 2. An insert
  // reply carries a null document list.
  EXPECT_EQ(reply.n, 2);
  EXPECT_TRUE(reply.documents_null);
  std::vector<std::string> docs = All("idb", "c");
  ASSERT_EQ(docs.size(), 2u);
  // Every stored document starts with a 24-hex-digit ObjectID _id.
  std::regex shape(R"(\{"_id":\{"\$oid":"[0-9a-f]{24}"\},.*\})");
  for (const std::string& d : docs) EXPECT_TRUE(std::regex_match(d, shape)) << d;
  EXPECT_EQ(Sorted(WithoutIDs(docs)),
            (std::vector<std::string>{R"({"a":null,"z":true})", R"({"age":30,"name":"Bob"})"}));
}

TEST_F(ServerHandlersTest, IdentifiersFreshOrKept) {
  // The same text without _id twice gives two identifiers; a given _id is
  // kept and a second live record with it is passed over.
  EXPECT_EQ(Call(kOpInsert, InsertBody("ids", "c", {R"({"a":1})", R"({"a":1})"})).n, 2);
  std::vector<std::string> two = All("ids", "c");
  EXPECT_NE(two[0], two[1]);
  std::string given = R"({"_id":{"$oid":"0123456789abcdef01234567"},"k":"v"})";
  // The second copy of the given _id is passed over, so n is 1 and only one document is stored.
  EXPECT_EQ(Call(kOpInsert, InsertBody("ids", "d", {given, given})).n, 1);
  EXPECT_EQ(All("ids", "d"), std::vector<std::string>{given});
  Reply by_id =
      Call(kOpQuery, QueryBody("ids", "d", R"({"_id":{"$oid":"0123456789abcdef01234567"}})"));
  EXPECT_EQ(by_id.n, 1);
}

TEST_F(ServerHandlersTest, SortSkipLimitProjection) {
  std::vector<std::string> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(R"({"a":)" + std::to_string(i) + R"(,"b":"x"})");
  ASSERT_EQ(Call(kOpInsert, InsertBody("sdb", "c", docs)).n, 5);

  // This sorts by a ascending, skips 1 and takes 2 over a = 0 to 4, which gives a = 1 and a = 2. N
  // is 5, the match count before skip and limit. The projection keeps a and drops _id.
  Reply page =
      Call(kOpQuery, QueryBody("sdb", "c", std::nullopt, R"({"a":1})", R"({"a":1,"_id":0})", 1, 2));
  EXPECT_EQ(page.n, 5);
  EXPECT_EQ(page.documents, (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));

  // With no limit, a >= 3 sorted descending gives 4 then 3.
  Reply desc = Call(kOpQuery, QueryBody("sdb", "c", R"({"a":{"$gte":3}})", R"({"a":-1})"));
  EXPECT_EQ(WithoutIDs(desc.documents),
            (std::vector<std::string>{R"({"a":4,"b":"x"})", R"({"a":3,"b":"x"})"}));

  // Skipping 5 of 5 matches leaves an empty page, while N still reports the 5 matches.
  Reply past_end = Call(kOpQuery, QueryBody("sdb", "c", "{}", std::nullopt, std::nullopt, 5));
  EXPECT_EQ(past_end.n, 5);
  EXPECT_TRUE(past_end.documents.empty());

  // With an index on the sort field, a page of a sorted range comes from a
  // walk in sort order; N still counts every match, with or without a
  // further condition.
  ASSERT_EQ(Call(kOpCreateIndex, CreateIndexBody("sdb", "c", "a_1", R"({"a":1})", false)).ok, 1);
  // a >= 1 matches a = 1 to 4, so N is 4. Sorted descending they are 4, 3, 2, 1; skipping 1 and
  // taking 2 gives 3 and 2. The second filter adds b:"x", which every document has, so the
  // expected result is the same.
  for (const char* filter : {R"({"a":{"$gte":1}})", R"({"a":{"$gte":1},"b":"x"})"}) {
    Reply walked =
        Call(kOpQuery, QueryBody("sdb", "c", filter, R"({"a":-1})", R"({"a":1,"_id":0})", 1, 2));
    EXPECT_EQ(walked.n, 4) << filter;
    EXPECT_EQ(walked.documents, (std::vector<std::string>{R"({"a":3})", R"({"a":2})"})) << filter;
  }

  // Unusable sort or projection texts are ignored.
  Reply mixed = Call(kOpQuery, QueryBody("sdb", "c", R"({"a":0})", "not json", R"({"a":1,"b":0})"));
  EXPECT_EQ(mixed.ok, 1);
  EXPECT_EQ(WithoutIDs(mixed.documents), std::vector<std::string>{R"({"a":0,"b":"x"})"});
}

TEST_F(ServerHandlersTest, QueryErrors) {
  EXPECT_EQ(Call(kOpQuery, QueryBody("edb", "c", R"({"a":{"$bogus":1}})")).error,
            "invalid operator");
  Reply not_json = Call(kOpQuery, QueryBody("edb", "c", "{oops"));
  EXPECT_EQ(not_json.ok, 0);
  EXPECT_FALSE(not_json.error.empty());
  EXPECT_EQ(Call(kOpQuery, QueryBody("edb", "c", "[1]")).ok, 0);
  // A null filter is accepted like a missing one, while the array filter above is refused.
  EXPECT_EQ(Call(kOpQuery, QueryBody("edb", "c", "null")).ok, 1);
}

TEST_F(ServerHandlersTest, OversizedAndOverlyDeepDocumentsArePassedOver) {
  // One document holds a 17 MiB string and the other nests 150 levels. Both are passed over
  // without an error, so only {"ok":1} is stored.
  std::string huge = R"({"s":")" + std::string(17 * 1024 * 1024, 'x') + R"("})";
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 150; ++i) deep += "}";
  Reply reply = Call(kOpInsert, InsertBody("big", "c", {huge, deep, R"({"ok":1})"}));
  EXPECT_EQ(reply.ok, 1);
  EXPECT_EQ(reply.n, 1);
  EXPECT_EQ(WithoutIDs(All("big", "c")), std::vector<std::string>{R"({"ok":1})"});
}

TEST_F(ServerHandlersTest, UpdateOneManyAndErrors) {
  ASSERT_EQ(Call(kOpInsert, InsertBody("udb", "c",
                                       {R"({"k":1,"v":0})", R"({"k":1,"v":0})", R"({"k":1,"v":0})",
                                        R"({"k":2,"v":0})"}))
                .n,
            4);
  // With false only one of the three k:1 documents is updated, so exactly one has v:1.
  EXPECT_EQ(Call(kOpUpdate, UpdateBody("udb", "c", R"({"k":1})", R"({"$inc":{"v":1}})", false)).n,
            1);
  EXPECT_EQ(Call(kOpQuery, QueryBody("udb", "c", R"({"v":1})")).n, 1);
  // With true all three k:1 documents get v:5.
  EXPECT_EQ(Call(kOpUpdate, UpdateBody("udb", "c", R"({"k":1})", R"({"$set":{"v":5}})", true)).n,
            3);
  EXPECT_EQ(Call(kOpQuery, QueryBody("udb", "c", R"({"v":5})")).n, 3);
  // A null filter matches every document.
  EXPECT_EQ(Call(kOpUpdate, UpdateBody("udb", "c", "null", R"({"$set":{"w":1}})", true)).n, 4);

  // An empty update document has its own message, while an empty filter text is simply refused.
  EXPECT_EQ(Call(kOpUpdate, UpdateBody("udb", "c", "{}", "{}", true)).error, "empty update");
  EXPECT_EQ(Call(kOpUpdate, UpdateBody("udb", "c", "", R"({"$set":{"a":1}})", true)).ok, 0);
  EXPECT_EQ(
      Call(kOpUpdate, UpdateBody("udb", "c", R"({"a":{"$x":1}})", R"({"$set":{"a":1}})", true))
          .error,
      "invalid operator");
  // Missing collection: created, nothing changed.
  Reply missing = Call(kOpUpdate, UpdateBody("udb", "none", "{}", R"({"$set":{"a":1}})", true));
  EXPECT_EQ(missing.ok, 1);
  EXPECT_EQ(missing.n, 0);
  EXPECT_NE(Command("udb", "listCollections").documents.at(0).find("\"none\""), std::string::npos);
}

// Racing updates and deletes whose filter only the unchanged document
// matches: the first changes or deletes it, and the others must then find
// that it no longer matches rather than change or delete it all the same.
TEST_F(ServerHandlersTest, WritesApplyOnlyWhileTheirFilterStillMatches) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 200;
  // A round's document, which is also the writers' filter for that round.
  auto unchanged = [](int round) { return R"({"r":)" + std::to_string(round) + R"(,"k":0})"; };
  // Each round's document is inserted as the writers gather for it.
  int phase = 0;
  // The completion function runs once per barrier phase, before any writer goes on. Round r starts
  // at phase 2r, where its document is inserted; odd phases end a round. For example, phase 4
  // inserts {"r":2,"k":0}.
  std::barrier gather(kWriters, [&]() noexcept {
    if (phase % 2 == 0) {
      EXPECT_EQ(Call(kOpInsert, InsertBody("race", "c", {unchanged(phase / 2)})).n, 1);
    }
    ++phase;
  });
  std::vector<std::thread> writers;
  std::vector<std::vector<int>> counts(kWriters, std::vector<int>(kRounds, 0));
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes before the thread reads it.
    writers.emplace_back([&, w] {
      WireClient client(Server().Port());
      for (int r = 0; r < kRounds; ++r) {
        gather.arrive_and_wait();
        const std::string filter = unchanged(r);
        // Even writers increment k, so the document no longer matches; odd writers delete it. Each
        // reports 0 or 1.
        counts[w][r] = w % 2 == 0 ? client
                                        .Call(kOpUpdate, UpdateBody("race", "c", filter,
                                                                    R"({"$inc":{"k":1}})", false))
                                        .n
                                  : client.Call(kOpDelete, DeleteBody("race", "c", filter, true)).n;
        // The second wait keeps the next round's insert until every writer has finished this
        // round.
        gather.arrive_and_wait();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int r = 0; r < kRounds; ++r) {
    int changed = 0;
    for (int w = 0; w < kWriters; ++w) changed += counts[w][r];
    // Exactly one of the eight writers may have found the document still matching.
    EXPECT_EQ(changed, 1) << "round " << r;
  }
  // Every round's document was either changed to k:1 or deleted, so none with k:0 remains.
  EXPECT_EQ(Call(kOpQuery, QueryBody("race", "c", R"({"k":0})")).n, 0);
}

TEST_F(ServerHandlersTest, UpdateToInfinityIsRefusedForThatDocument) {
  ASSERT_EQ(Call(kOpInsert, InsertBody("inf", "c", {R"({"x":1e308})", R"({"x":1})"})).n, 2);
  // 1e308 times 1e10 overflows a double to infinity, so that document is refused and keeps 1e+308.
  // The x:1 document becomes 1e10, giving ok 1 and n 1.
  Reply reply = Call(kOpUpdate, UpdateBody("inf", "c", "{}", R"({"$mul":{"x":1e10}})", true));
  EXPECT_EQ(reply.ok, 1);
  EXPECT_EQ(reply.n, 1);
  EXPECT_EQ(Sorted(WithoutIDs(All("inf", "c"))),
            (std::vector<std::string>{R"({"x":10000000000})", R"({"x":1e+308})"}));
}

TEST_F(ServerHandlersTest, DeleteOneAllAndMissing) {
  ASSERT_EQ(Call(kOpInsert, InsertBody("ddb", "c", {R"({"k":1})", R"({"k":1})", R"({"k":2})"})).n,
            3);
  // true deletes one of the two k:1 documents.
  EXPECT_EQ(Call(kOpDelete, DeleteBody("ddb", "c", R"({"k":1})", true)).n, 1);
  EXPECT_EQ(Call(kOpQuery, QueryBody("ddb", "c")).n, 2);
  // A null filter with false deletes both remaining documents.
  EXPECT_EQ(Call(kOpDelete, DeleteBody("ddb", "c", "null", false)).n, 2);
  EXPECT_EQ(Call(kOpQuery, QueryBody("ddb", "c")).n, 0);
  EXPECT_EQ(Call(kOpDelete, DeleteBody("ddb", "c", R"({"a":{"$nope":1}})", false)).error,
            "invalid operator");
  Reply missing = Call(kOpDelete, DeleteBody("ddb", "none", "{}", false));
  EXPECT_EQ(missing.ok, 1);
  EXPECT_EQ(missing.n, 0);
}

TEST_F(ServerHandlersTest, Commands) {
  EXPECT_EQ(Command("", "ping").ok, 1);
  // Command names are case-sensitive.
  EXPECT_EQ(Command("cdb", "PING").error, "unknown command: PING");
  EXPECT_EQ(Command("cdb", "listCollections").documents.at(0), R"({"collections":[]})");
  EXPECT_EQ(Command("cdb", "createCollection", R"({"name":"c"})").ok, 1);
  // Creating an existing collection again fails with "duplicate key error".
  EXPECT_EQ(Command("cdb", "createCollection", R"({"name":"c"})").error, "duplicate key error");
  EXPECT_EQ(Command("cdb", "listIndexes", R"({"name":"c"})").documents.at(0), R"({"indexes":[]})");
  EXPECT_EQ(Command("cdb", "listIndexes", R"({"name":"nope"})").error, "collection not found");
  EXPECT_EQ(
      Command("cdb", "collectionStats", R"({"name":"c"})").documents.at(0),
      R"({"DocumentCount":0,"TotalSize":0,"AvgDocumentSize":0,"IndexCount":0,"StorageSize":0})");
  EXPECT_EQ(Command("cdb", "collectionStats", R"({"name":"nope"})").error, "collection not found");
  ASSERT_EQ(Call(kOpInsert, InsertBody("cdb", "c", {R"({"a":1})", R"({"a":2})"})).n, 2);
  std::string stats = Command("cdb", "collectionStats", R"({"name":"c"})").documents.at(0);
  // Only the prefix is compared, because TotalSize and the later fields depend on how documents
  // are stored.
  EXPECT_EQ(stats.rfind(R"({"DocumentCount":2,"TotalSize":)", 0), 0u) << stats;

  EXPECT_EQ(Command("cdb", "dropCollection", R"({"name":"nope"})").error, "collection not found");
  EXPECT_EQ(Command("cdb", "dropCollection", R"({"name":"c"})").ok, 1);
  EXPECT_EQ(Command("cdb", "listCollections").documents.at(0), R"({"collections":[]})");
  EXPECT_EQ(Command("cdb", "dropDatabase").ok, 1);
  // Dropping a database that never existed still succeeds.
  EXPECT_EQ(Command("never-existed", "dropDatabase").ok, 1);
  EXPECT_EQ(Command("", "listDatabases").documents.at(0).find("\"cdb\""), std::string::npos);
  // Unreadable arguments count as the empty name.
  EXPECT_EQ(Command("cdb", "createCollection", "not json").ok, 1);
  // The unreadable arguments created a collection named "".
  EXPECT_EQ(Command("cdb", "listCollections").documents.at(0), R"({"collections":[""]})");
}

TEST_F(ServerHandlersTest, NamesTooLongForTheLogAreRefused) {
  std::string long_name(70000, 'n');
  // A refused name leaves nothing behind: no collection and no database with that name is listed
  // afterwards.
  Reply insert = Call(kOpInsert, InsertBody("ndb", long_name, {R"({"a":1})"}));
  EXPECT_EQ(insert.ok, 0);
  EXPECT_NE(insert.error.find("name too long"), std::string::npos) << insert.error;
  EXPECT_EQ(Command(long_name, "listCollections").ok, 0);
  EXPECT_EQ(Command("ndb", "createCollection", "{\"name\":\"" + long_name + "\"}").ok, 0);
  EXPECT_EQ(Command("", "listDatabases").documents.at(0).find(long_name), std::string::npos);
  EXPECT_EQ(Command("ndb", "listCollections").documents.at(0), R"({"collections":[]})");
}

TEST_F(ServerHandlersTest, Indexes) {
  ASSERT_EQ(Call(kOpInsert, InsertBody("xdb", "c", {R"({"e":"a"})", R"({"e":"a"})"})).n, 2);
  // A unique index over existing duplicate values is refused, and no index is left on "c".
  Reply refused = Call(kOpCreateIndex, CreateIndexBody("xdb", "c", "e_1", R"({"e":1})", true));
  EXPECT_EQ(refused.ok, 0);
  EXPECT_EQ(refused.error.rfind("duplicate key: ", 0), 0u) << refused.error;
  EXPECT_EQ(Command("xdb", "listIndexes", R"({"name":"c"})").documents.at(0), R"({"indexes":[]})");

  // Creating an index on "u" also creates that collection. A second index with the same name but
  // other keys is refused.
  EXPECT_EQ(Call(kOpCreateIndex, CreateIndexBody("xdb", "u", "e_1", R"({"e":1})", true)).ok, 1);
  EXPECT_EQ(Call(kOpCreateIndex, CreateIndexBody("xdb", "u", "e_1", R"({"f":1})", false)).error,
            "index already exists: e_1");
  Reply inserted = Call(
      kOpInsert,
      InsertBody("xdb", "u", {R"({"e":"x"})", R"({"e":"y"})", R"({"e":"x"})", R"({"e":"z"})"}));
  // The batch fails at the second "x"; two documents are stored, so "z" after the duplicate is
  // not.
  EXPECT_EQ(inserted.ok, 0);
  EXPECT_EQ(inserted.error.rfind("duplicate key: ", 0), 0u) << inserted.error;
  EXPECT_EQ(Call(kOpQuery, QueryBody("xdb", "u")).n, 2);
  EXPECT_EQ(Command("xdb", "listIndexes", R"({"name":"u"})").documents.at(0),
            R"({"indexes":["e_1"]})");
  // Equality lookups through the index agree with the filter, also after
  // an update moved a value and for a value no document has.
  ASSERT_EQ(
      Call(kOpUpdate, UpdateBody("xdb", "u", R"({"e":"y"})", R"({"$set":{"e":"w"}})", false)).n, 1);
  EXPECT_EQ(Call(kOpQuery, QueryBody("xdb", "u", R"({"e":"y"})")).n, 0);
  EXPECT_EQ(WithoutIDs(Call(kOpQuery, QueryBody("xdb", "u", R"({"e":"w"})")).documents),
            std::vector<std::string>{R"({"e":"w"})"});
  // No document has an f field, so the indexed value x alone does not make a match.
  EXPECT_EQ(Call(kOpQuery, QueryBody("xdb", "u", R"({"e":"x","f":1})")).n, 0);
  // Every stored document has a string e, so null matches none.
  EXPECT_EQ(Call(kOpQuery, QueryBody("xdb", "u", R"({"e":null})")).n, 0);
  EXPECT_EQ(Call(kOpDelete, DeleteBody("xdb", "u", R"({"e":"w"})", false)).n, 1);
  EXPECT_EQ(Call(kOpQuery, QueryBody("xdb", "u", R"({"e":"w"})")).n, 0);
  EXPECT_EQ(Call(kOpDropIndex, DropIndexBody("xdb", "u", "nope")).error, "index not found: nope");
  EXPECT_EQ(Call(kOpDropIndex, DropIndexBody("xdb", "u", "e_1")).ok, 1);
  // Once the unique index is dropped, another "x" is accepted.
  EXPECT_EQ(Call(kOpInsert, InsertBody("xdb", "u", {R"({"e":"x"})"})).n, 1);
}

TEST_F(ServerHandlersTest, Aggregation) {
  ASSERT_EQ(Call(kOpInsert,
                 InsertBody("adb", "c",
                            {R"({"g":"a","v":1})", R"({"g":"a","v":2})", R"({"g":"b","v":5})"}))
                .n,
            3);
  Reply all = Call(kOpAggregate, AggregateBody("adb", "c", "null"));
  EXPECT_EQ(all.ok, 1);
  EXPECT_EQ(all.n, 3);
  // Both a null pipeline and a missing one return all 3 documents.
  EXPECT_EQ(Call(kOpAggregate, AggregateBody("adb", "c", std::nullopt)).n, 3);
  Reply grouped =
      Call(kOpAggregate,
           AggregateBody("adb", "c",
                         R"([{"$match":{"g":"a"}},{"$group":{"_id":"g","total":{"$sum":"v"}}}])"));
  EXPECT_EQ(grouped.ok, 1) << grouped.error;
  // $match leaves the two g:"a" documents, and $group on g makes one group from them, so n is 1.
  EXPECT_EQ(grouped.n, 1);
  EXPECT_EQ(Call(kOpAggregate, AggregateBody("adb", "c", "[1]")).error,
            "invalid stage: not a document");
  // The pipeline must be an array: a single stage document is refused.
  EXPECT_EQ(Call(kOpAggregate, AggregateBody("adb", "c", R"({"$match":{}})")).ok, 0);
  EXPECT_EQ(Call(kOpAggregate, AggregateBody("adb", "c", "[")).ok, 0);
  // Stages work on copies: the stored documents are unchanged.
  EXPECT_EQ(Call(kOpAggregate, AggregateBody("adb", "c", R"([{"$addFields":{"v":0}}])")).n, 3);
  EXPECT_EQ(Call(kOpQuery, QueryBody("adb", "c", R"({"v":0})")).n, 0);
}

TEST_F(ServerHandlersTest, Transactions) {
  // Transaction IDs start at 1 for each database.
  Reply begin = Call(kOpBeginTx, TxBody("tdb", 0));
  EXPECT_EQ(begin.documents, std::vector<std::string>{R"({"txID":1})"});
  EXPECT_EQ(Call(kOpCommitTx, TxBody("tdb", 2)).error, "transaction ID mismatch");
  EXPECT_EQ(Call(kOpCommitTx, TxBody("other", 1)).ok, 1);  // the request's database is ignored
  // Transaction 1 was committed by the line above, so neither commit nor abort finds it.
  EXPECT_EQ(Call(kOpCommitTx, TxBody("tdb", 1)).error, "no active transaction");
  EXPECT_EQ(Call(kOpAbortTx, TxBody("tdb", 1)).error, "no active transaction");

  // Another database numbers its own transactions.
  EXPECT_EQ(Call(kOpBeginTx, TxBody("tdb2", 0)).documents.at(0), R"({"txID":1})");
  // A begin replaces the open transaction.
  EXPECT_EQ(Call(kOpBeginTx, TxBody("tdb", 0)).documents.at(0), R"({"txID":2})");
  {
    WireClient other(Server().Port());
    // The transaction belongs to the connection that began it: another connection sees none open.
    EXPECT_EQ(other.Call(kOpCommitTx, TxBody("tdb", 2)).error, "no active transaction");
  }
  // Data requests act at once: an aborted transaction undoes nothing.
  ASSERT_EQ(Call(kOpInsert, InsertBody("tdb", "c", {R"({"a":1})"})).n, 1);
  EXPECT_EQ(Call(kOpAbortTx, TxBody("tdb", 2)).ok, 1);
  EXPECT_EQ(Call(kOpQuery, QueryBody("tdb", "c")).n, 1);
}

TEST_F(ServerHandlersTest, Authentication) {
  // The default admin login answers with its role and username.
  EXPECT_EQ(Call(kOpAuth, AuthBody("admin", "quill472")).documents,
            std::vector<std::string>{R"({"role":"admin","username":"admin"})"});
  EXPECT_EQ(Call(kOpAuth, AuthBody("admin", "wrong")).error, "authentication failed");
  // User names are case-sensitive.
  EXPECT_EQ(Call(kOpAuth, AuthBody("Admin", "quill472")).error, "authentication failed");
  EXPECT_EQ(Call(kOpAuth, AuthBody("", "")).error, "authentication failed");
  // The password never appears in the server log.
  EXPECT_EQ(Server().Log().find("quill472"), std::string::npos);
}

TEST(ServerStatsTest, CountsQueriesAndInsertsFailedOnesToo) {
  // A server of its own, so the counters start from zero.
  ServerProcess server;
  server.Start();
  WireClient client(server.Port());
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("s", "c")).ok, 1);
  EXPECT_EQ(client.Call(kOpInsert, InsertBody("s", "c", {"{}"})).ok, 1);
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("s", "c", R"({"a":{"$bad":1}})")).ok, 0);
  EXPECT_EQ(client.Call(kOpUpdate, UpdateBody("s", "c", "{}", "{}", false)).ok, 0);
  EXPECT_EQ(client.Call(kOpDelete, DeleteBody("s", "c", "{}", false)).ok, 1);
  client.Call(kOpCommand, CommandBody("s", "ping"));  // not counted
  Reply stats = client.Call(kOpStats, "{}");
  ASSERT_EQ(stats.documents.size(), 1u);
  // op_count 5 covers the two queries, the insert, the update and the delete, failed ones
  // included. The ping is not counted, and neither is the stats request itself.
  std::regex shape(
      R"(\{"metrics":\{"op_count":5,"op_count_insert":1,"op_count_query":2,"op_count_update":1,)"
      R"("op_count_delete":1,"connection_count":1,"start_time":[0-9]+\},"qps":[0-9.e+-]+\})");
  EXPECT_TRUE(std::regex_match(stats.documents[0], shape)) << stats.documents[0];
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerRequireAuthTest, OnlyPingAndAuthenticationBeforeLogin) {
  // The extra config turns on require_auth and sets the default login.
  ServerProcess server(ServerOptions{.extra_config =
                                         "[auth]\nrequire_auth = true\n"
                                         "default_user = root\ndefault_pass = s3cret\n"});
  server.Start();
  WireClient client(server.Port());
  // Before authentication, queries, commands other than ping, and stats are all refused.
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("r", "c")).error, "authentication required");
  EXPECT_EQ(client.Call(kOpCommand, CommandBody("r", "listDatabases")).error,
            "authentication required");
  EXPECT_EQ(client.Call(kOpStats, "{}").error, "authentication required");
  EXPECT_EQ(client.Call(kOpCommand, CommandBody("r", "ping")).ok, 1);
  EXPECT_EQ(client.Call(kOpAuth, AuthBody("root", "nope")).error, "authentication failed");
  EXPECT_EQ(client.Call(kOpAuth, AuthBody("root", "s3cret")).documents.at(0),
            R"({"role":"admin","username":"root"})");
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("r", "c")).ok, 1);
  // Authentication belongs to the connection.
  WireClient other(server.Port());
  EXPECT_EQ(other.Call(kOpQuery, QueryBody("r", "c")).error, "authentication required");
  // The configured password is not written to the log.
  EXPECT_EQ(server.Log().find("s3cret"), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
