// Restarts: after a clean stop and after kill -9 in the middle of a
// concurrent load, the server holds exactly the acknowledged writes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// Files each document under the text up to the first "}," plus the closing brace, which is the
// whole _id sub-document when _id comes first; for {"_id":{"$oid":"ab"},"v":0} the key is
// {"_id":{"$oid":"ab"}. A document with no "}," gets the empty key, since npos + 1 wraps to zero.
std::map<std::string, std::string> ById(const std::vector<std::string>& docs) {
  std::map<std::string, std::string> out;
  for (const std::string& d : docs) out[d.substr(0, d.find("},") + 1)] = d;
  return out;
}

// A failed query is reported without stopping the test, and its (possibly empty) documents are
// still returned.
std::vector<std::string> Query(WireClient& client, std::string_view db, std::string_view coll) {
  Reply reply = client.Call(kOpQuery, QueryBody(db, coll));
  EXPECT_EQ(reply.ok, 1) << reply.error;
  return reply.documents;
}

// Returns the error text when no document comes back, so a failed command shows its message in the
// comparison instead of an empty string.
std::string ListOf(WireClient& client, std::string_view db, std::string_view command,
                   std::optional<std::string_view> args = std::nullopt) {
  Reply reply = client.Call(kOpCommand, CommandBody(db, command, args));
  return reply.documents.empty() ? reply.error : reply.documents[0];
}

// Builds state through every kind of write, then restarts three times (SIGTERM, SIGINT, SIGTERM by
// round parity) and once after kill -9, checking that documents, indexes and drops replay the same
// each time.
TEST(ServerRestartTest, CleanStopsKeepDataDefinitionsAndDrops) {
  ServerProcess server;
  server.Start();
  std::map<std::string, std::string> expected;
  {
    WireClient c(server.Port());
    ASSERT_EQ(c.Call(kOpInsert,
                     InsertBody("shop", "items",
                                {R"({"name":"a","n":1,"when":{"$date":"2024-05-01T10:20:30.5Z"}})",
                                 R"({"_id":{"$oid":"65f000000000000000000001"},"name":"b","n":2})",
                                 R"({"name":"c","n":3,"nested":{"x":[1,"two",null]}})"}))
                  .n,
              3);
    ASSERT_EQ(c.Call(kOpUpdate, UpdateBody("shop", "items", R"({"name":"a"})",
                                           R"({"$inc":{"n":10},"$set":{"tag":"t"}})", false))
                  .n,
              1);
    ASSERT_EQ(c.Call(kOpDelete, DeleteBody("shop", "items", R"({"name":"c"})", false)).n, 1);
    ASSERT_EQ(
        c.Call(kOpCreateIndex, CreateIndexBody("shop", "items", "name_1", R"({"name":1})", true))
            .ok,
        1);
    ASSERT_EQ(
        c.Call(kOpCreateIndex, CreateIndexBody("shop", "items", "gone", R"({"n":1})", false)).ok,
        1);
    ASSERT_EQ(c.Call(kOpDropIndex, DropIndexBody("shop", "items", "gone")).ok, 1);
    ASSERT_EQ(c.Call(kOpCommand, CommandBody("shop", "createCollection", R"({"name":"empty"})")).ok,
              1);
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("shop", "dropped", {R"({"x":1})"})).n, 1);
    ASSERT_EQ(c.Call(kOpCommand, CommandBody("shop", "dropCollection", R"({"name":"dropped"})")).ok,
              1);
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("olddb", "c", {R"({"x":1})"})).n, 1);
    ASSERT_EQ(c.Call(kOpCommand, CommandBody("olddb", "dropDatabase")).ok, 1);
    // Two documents remain: "a" (updated) and "b"; "c" was deleted.
    expected = ById(Query(c, "shop", "items"));
    ASSERT_EQ(expected.size(), 2u);
    // Dates and identifiers keep their types: both are found by value.
    ASSERT_EQ(c.Call(kOpQuery,
                     QueryBody("shop", "items", R"({"when":{"$date":"2024-05-01T10:20:30.5Z"}})"))
                  .n,
              1);
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The log keeps growing across restarts, so searching from here only matches the line written
    // by this start.
    size_t from = server.Log().size();
    ASSERT_EQ(server.Stop(round % 2 == 0 ? SIGTERM : SIGINT), 0);
    server.Start();
    EXPECT_NE(server.Log().find("[Recover] Applied ", from), std::string::npos);
    WireClient c(server.Port());
    EXPECT_EQ(ById(Query(c, "shop", "items")), expected);
    EXPECT_EQ(c.Call(kOpQuery,
                     QueryBody("shop", "items", R"({"when":{"$date":"2024-05-01T10:20:30.5Z"}})"))
                  .n,
              1);
    EXPECT_EQ(c.Call(kOpQuery,
                     QueryBody("shop", "items", R"({"_id":{"$oid":"65f000000000000000000001"}})"))
                  .n,
              1);
    EXPECT_EQ(ListOf(c, "shop", "listIndexes", R"({"name":"items"})"), R"({"indexes":["name_1"]})");
    // "b" already exists, so this insert is refused only if the unique index name_1 was rebuilt by
    // replay.
    Reply dup = c.Call(kOpInsert, InsertBody("shop", "items", {R"({"name":"b"})"}));
    EXPECT_EQ(dup.error.rfind("duplicate key: ", 0), 0u) << dup.error;
    std::string collections = ListOf(c, "shop", "listCollections");
    EXPECT_NE(collections.find("\"empty\""), std::string::npos) << collections;
    EXPECT_EQ(collections.find("\"dropped\""), std::string::npos) << collections;
    EXPECT_EQ(ListOf(c, "", "listDatabases").find("olddb"), std::string::npos);
  }
  // Writes after restarts are numbered after the old ones and replay too.
  {
    WireClient c(server.Port());
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("shop", "items", {R"({"name":"late"})"})).n, 1);
    expected = ById(Query(c, "shop", "items"));
  }
  // After the clean restarts, a kill must still replay the write made since the last start on top
  // of the older history.
  server.Kill();
  server.Start();
  WireClient c(server.Port());
  EXPECT_EQ(ById(Query(c, "shop", "items")), expected);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Ordinary sub-documents shaped like an identifier, a date or binary data
// (updates can leave them; inserts read such shapes as typed values) are
// logged so that replay restores them as documents, and typed values stay
// typed: after kill -9 filters, documents and a unique index answer as
// before, and no record is refused.
TEST(ServerRestartTest, SubDocumentsShapedLikeTypedValuesSurviveReplay) {
  // One identifier used both as k3's typed value and as k1's look-alike fields.
  const std::string hex = "65f0000000000000000000aa";
  const std::string oid = R"({"$oid":")" + hex + R"("})";
  const std::string date = R"({"$date":"2020-01-01T00:00:00Z"})";
  // Each matches one document: k1's look-alikes or k3's typed values.
  const std::vector<std::string> probes = {
      R"({"a.$oid":")" + hex + R"("})",
      R"({"a":)" + oid + "}",
      R"({"y.$date":"2020-01-01T00:00:00Z"})",
      R"({"y":)" + date + "}",
      R"({"b.$binary":"AAEC"})",
      R"({"w.$doc.q":1})",
      R"({"v.$doc":{"$oid":")" + hex + R"("}})",
  };
  // Sorted by k so the text is comparable between runs; exactly three documents are expected each
  // time.
  auto documents = [](WireClient& c) {
    Reply all = c.Call(kOpQuery, QueryBody("db", "c", std::nullopt, R"({"k":1})"));
    EXPECT_EQ(all.n, 3) << all.error;
    std::string out;
    for (const std::string& doc : all.documents) out += doc + "\n";
    return out;
  };
  ServerProcess server;
  server.Start();
  std::string before;
  {
    WireClient c(server.Port());
    // The unique index exists before the inserts, so every later write and its replay goes through
    // it.
    ASSERT_EQ(c.Call(kOpCreateIndex, CreateIndexBody("db", "c", "a_1", R"({"a":1})", true)).ok, 1);
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("db", "c",
                                           {R"({"k":1,"a":{"z":1},"y":{},"b":{},"w":{},"v":{}})",
                                            R"({"k":2,"a":{}})",
                                            R"({"k":3,"a":)" + oid + R"(,"y":)" + date + "}"}))
                  .n,
              3);
    // k2 gets a look-alike with a different hex, so only k1 answers the "a.$oid" probe and the
    // unique index sees no clash between k1 and k2.
    const std::vector<std::pair<std::string, std::string>> updates = {
        // k1.a ends as {"$oid": hex} by losing its other field.
        {R"({"k":1})", R"({"$set":{"a.$oid":")" + hex + R"("}})"},
        {R"({"k":1})", R"({"$unset":{"a.z":""}})"},
        {R"({"k":2})", R"({"$set":{"a.$oid":"65f0000000000000000000bb"}})"},
        {R"({"k":1})", R"({"$set":{"y.$date":"2020-01-01T00:00:00Z","b.$binary":"AAEC",)"
                       R"("w.$doc":{"q":1},"v.$doc":{"$oid":")" +
                           hex + R"("}}})"},
    };
    for (const auto& [filter, update] : updates) {
      Reply r = c.Call(kOpUpdate, UpdateBody("db", "c", filter, update, false));
      ASSERT_EQ(r.n, 1) << update << ": " << r.error;
    }
    for (const std::string& filter : probes) {
      EXPECT_EQ(c.Call(kOpQuery, QueryBody("db", "c", filter)).n, 1) << filter;
    }
    before = documents(c);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t from = server.Log().size();
    server.Kill();
    server.Start();
    // Searching from the offset taken before the kill finds only what this replay logged.
    EXPECT_EQ(server.Log().find("apply failed", from), std::string::npos) << server.Log();
    WireClient c(server.Port());
    for (const std::string& filter : probes) {
      EXPECT_EQ(c.Call(kOpQuery, QueryBody("db", "c", filter)).n, 1) << filter;
    }
    EXPECT_EQ(documents(c), before);
    // The unique index holds the identifier and its look-alike apart.
    Reply dup = c.Call(kOpInsert, InsertBody("db", "c", {R"({"k":4,"a":)" + oid + "}"}));
    EXPECT_EQ(dup.error.rfind("duplicate key: ", 0), 0u) << dup.error;
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// One writer of a disjoint set of documents. It remembers the last
// acknowledged state of each of its documents and the one request whose
// reply it may not have seen.
class Writer {
 public:
  // Each writer gets its own seed, so its sequence of operations is fixed for a given seed.
  Writer(int id, unsigned seed) : id_(id), rng_(seed) {}

  // Set again each round, since the restarted server may listen on a different port.
  void SetPort(uint16_t port) { port_ = port; }

  // Runs until the connection breaks.
  void Run() {
    // Any exception ends the writer; the connection breaking at the kill is the expected way out.
    try {
      WireClient client(port_);
      while (true) Step(client);
    } catch (const std::exception&) {
    }
  }

  // After a restart: the actual state must be the acknowledged one, except
  // for the pending document, which may also show the pending change.
  void Verify(const std::map<std::string, std::string>& actual, std::set<std::string>* seen) {
    for (const auto& [id, doc] : docs_) {
      // The pending document may legitimately show either state; it is handled below.
      if (pending_ && pending_->id == id) continue;
      auto it = actual.find(id);
      // An empty entry only comes from a pending document found absent in an earlier round, so it
      // must stay absent.
      if (doc.empty()) {
        EXPECT_TRUE(it == actual.end()) << "deleted document is back: " << id;
      } else {
        ASSERT_TRUE(it != actual.end()) << "acknowledged document lost: " << doc;
        EXPECT_EQ(it->second, doc);
      }
      seen->insert(id);
    }
    if (pending_) {
      auto it = actual.find(pending_->id);
      std::string now = it == actual.end() ? "" : it->second;
      EXPECT_TRUE(now == pending_->before || now == pending_->after)
          << "pending " << pending_->id << " is " << now;
      // Whatever replay kept becomes the acknowledged state for the next round.
      docs_[pending_->id] = now;
      seen->insert(pending_->id);
      pending_.reset();
    }
    // Forget deleted documents so the next round starts clean.
    std::erase_if(docs_, [](const auto& kv) { return kv.second.empty(); });
  }

 private:
  struct Pending {
    std::string id;
    std::string before;  // "" when absent
    std::string after;
  };

  // The key ById files a document under.
  static std::string IdKey(const std::string& hex) { return R"({"_id":{"$oid":")" + hex + R"("})"; }

  // Fewer than five live documents forces an insert; otherwise insert, update and delete are
  // equally likely.
  void Step(WireClient& client) {
    std::vector<std::string> live;
    for (const auto& [id, doc] : docs_) live.push_back(id);
    int choice = live.size() < 5 ? 0 : static_cast<int>(rng_() % 3);
    if (choice == 0) {
      // 8 hex digits of the writer id and 16 of its counter make 24 digits plus the terminator;
      // writer 3's eleventh insert gets 00000003000000000000000a, so no two writers share an id.
      char hex[25];
      std::snprintf(hex, sizeof(hex), "%08x%016llx", id_, static_cast<unsigned long long>(next_++));
      std::string id = IdKey(hex);
      std::string doc =
          R"({"_id":{"$oid":")" + std::string(hex) + R"("},"v":0,"w":)" + std::to_string(id_) + "}";
      // Recorded before the call, so if the kill lands before the reply, Verify accepts either the
      // old or the new state.
      pending_ = Pending{id, "", doc};
      Reply r = client.Call(kOpInsert, InsertBody("crash", "c", {doc}));
      ASSERT_EQ(r.n, 1);
      docs_[id] = doc;
    } else {
      std::string id = live[rng_() % live.size()];
      // IdKey's prefix {"_id":{"$oid":" is 16 characters, so the 24 hex digits start there.
      std::string hex = id.substr(16, 24);
      std::string filter = R"({"_id":{"$oid":")" + hex + R"("}})";
      if (choice == 1) {
        int v = static_cast<int>(rng_() % 100000);
        std::string after = R"({"_id":{"$oid":")" + hex + R"("},"v":)" + std::to_string(v) +
                            R"(,"w":)" + std::to_string(id_) + "}";
        pending_ = Pending{id, docs_[id], after};
        Reply r = client.Call(
            kOpUpdate,
            UpdateBody("crash", "c", filter, R"({"$set":{"v":)" + std::to_string(v) + "}}", false));
        ASSERT_EQ(r.n, 1);
        docs_[id] = after;
      } else {
        pending_ = Pending{id, docs_[id], ""};
        Reply r = client.Call(kOpDelete, DeleteBody("crash", "c", filter, true));
        ASSERT_EQ(r.n, 1);
        // An acknowledged delete drops the entry entirely; if the document reappears after replay,
        // no writer puts it in the seen set and the test's final check reports it.
        docs_.erase(id);
      }
    }
    // Reached only after the reply arrived, so the change is acknowledged and nothing is in doubt.
    pending_.reset();
    ++acknowledged_;
  }

 public:
  int64_t Acknowledged() const { return acknowledged_; }

 private:
  // Counts acknowledged steps across all rounds.
  int64_t acknowledged_ = 0;
  const int id_;
  uint16_t port_ = 0;
  std::mt19937 rng_;
  uint64_t next_ = 0;
  // Keyed by IdKey, matching ById's keys.
  std::map<std::string, std::string> docs_;  // id key -> JSON, "" for a deleted one
  std::optional<Pending> pending_;
};

// Eight writers on disjoint documents, killed four times mid-load; after each restart every
// acknowledged write must be present and nothing else.
TEST(ServerRestartTest, KillDuringConcurrentLoadKeepsExactlyTheAcknowledgedWrites) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 4;
  ServerProcess server;
  server.Start();
  // A fixed seed fixes writer seeds and sleep lengths, though server timing still varies from run
  // to run.
  std::mt19937 rng(12345);
  std::vector<std::unique_ptr<Writer>> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(std::make_unique<Writer>(w + 1, rng()));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> threads;
    for (auto& w : writers) {
      // The port is captured at spawn time, before the next Kill and Start can change it.
      threads.emplace_back([&w, port = server.Port()] {
        w->SetPort(port);
        w->Run();
      });
    }
    // Kills somewhere between 300 and 999 ms into the round.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 700));
    server.Kill();
    // Threads end once their connections break, so joining after the kill does not hang.
    for (std::thread& t : threads) t.join();

    server.Start();
    WireClient client(server.Port());
    std::map<std::string, std::string> actual = ById(Query(client, "crash", "c"));
    std::set<std::string> seen;
    // Each writer checks only its own documents and records every id it accounts for in seen.
    for (auto& w : writers) w->Verify(actual, &seen);
    // A document no writer claims was never acknowledged or was acknowledged as deleted.
    for (const auto& [id, doc] : actual) {
      EXPECT_TRUE(seen.contains(id)) << "unexpected document " << doc;
    }
  }
  int64_t acknowledged = 0;
  for (auto& w : writers) acknowledged += w->Acknowledged();
  // At least one acknowledgement per writer per round on average, i.e. more than 32, shows the
  // load actually ran.
  EXPECT_GT(acknowledged, kWriters * kRounds) << "the load did not run";
  std::printf("acknowledged writes: %lld\n", static_cast<long long>(acknowledged));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
