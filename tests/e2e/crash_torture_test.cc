// Crash torture: a mixed concurrent workload against the real server, killed
// with SIGKILL at random moments and restarted, again and again. After each
// restart the whole state (every document's JSON, the collection and index
// lists of several databases) must be the acknowledged one.
//
// Each worker owns a few collections spread over three databases and keeps a
// model of them: the state after every acknowledged operation, plus the one
// operation whose reply it may not have seen when the server died. After a
// restart each document must match the model or, for the in-flight
// operation, its result (documents one by one: the log holds one record per
// document, so a multi-document request may have reached the log in part);
// the collection's existence and index list match before or after as a
// whole. Refused operations (duplicate keys) must leave no trace.
//
// The server checkpoints every second once its log has grown by 16 KiB (a
// few dozen to a few hundred operations), so kills land while a snapshot is
// written, while it is made current and while the log behind it is
// deleted, and restarts load a snapshot and replay the log above it.
//
// CORVANE_TORTURE_CYCLES sets the number of kill/restart cycles (default 3,
// the short version CI runs); every tenth cycle stops the server cleanly
// instead, so a restart from a snapshot with an empty log is exercised too.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

constexpr int kWorkers = 6;
constexpr size_t kMaxDocsPerCollection = 25;
const char* const kDatabases[] = {"torture_a", "torture_b", "torture_c"};

int CyclesFromEnvironment() {
  const char* text = std::getenv("CORVANE_TORTURE_CYCLES");
  int cycles = text ? std::atoi(text) : 0;
  return cycles > 0 ? cycles : 3;
}

// One document as the server renders it (members after "_id" in name
// order): {"_id":{"$oid":id}[,"at":date],"n":n,"s":s,"u":u}; replies show
// dates as RFC 3339 strings. An `at` of "?" stands for a date the server
// chose and the worker has not seen yet.
struct Doc {
  int64_t u = 0;
  int64_t n = 0;
  std::string s;
  std::optional<std::string> at;

  std::string Head(const std::string& id) const { return R"({"_id":{"$oid":")" + id + R"("})"; }
  std::string Tail() const {
    return R"(,"n":)" + std::to_string(n) + R"(,"s":")" + s + R"(","u":)" + std::to_string(u) + "}";
  }
  std::string Render(const std::string& id) const {
    return Head(id) + (at ? R"(,"at":)" + *at : "") + Tail();
  }
  // Whether the server's JSON `actual` is this document.
  bool Matches(const std::string& id, const std::string& actual) const {
    if (!at || *at != "?") return actual == Render(id);
    std::string date = DateIn(actual);
    return date.size() > 2 && date.front() == '"' &&
           actual == Head(id) + R"(,"at":)" + date + Tail();
  }
  // The "at" member's JSON in a rendered document.
  static std::string DateIn(const std::string& json) {
    size_t begin = json.find(R"(,"at":)");
    size_t end = json.find(R"(,"n":)", begin + 1);
    if (begin == std::string::npos || end == std::string::npos) return "";
    return json.substr(begin + 6, end - begin - 6);
  }
};

struct Coll {
  bool exists = false;
  std::set<std::string> indexes;
  std::map<std::string, Doc> docs;  // by _id hex
};

// A worker's collections by "db/name".
using State = std::map<std::string, Coll>;

// What the server holds for one collection: existence, index names and
// document JSON texts by _id hex.
struct Actual {
  bool exists = false;
  std::set<std::string> indexes;
  std::map<std::string, std::string> docs;
};

std::string Split(const std::string& key, std::string* coll) {
  size_t slash = key.find('/');
  *coll = key.substr(slash + 1);
  return key.substr(0, slash);
}

// The quoted names in a list reply such as {"indexes":["a","b"]}.
std::set<std::string> NamesIn(const std::string& json) {
  std::set<std::string> out;
  size_t open = json.find('[');
  for (size_t i = json.find('"', open); open != std::string::npos && i != std::string::npos;
       i = json.find('"', i + 1)) {
    size_t end = json.find('"', i + 1);
    out.insert(json.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

std::string IdOf(const std::string& json) {
  const std::string marker = R"({"_id":{"$oid":")";
  return json.starts_with(marker) ? json.substr(marker.size(), 24) : json;
}

class Worker {
 public:
  Worker(int id, unsigned seed) : id_(id), rng_(seed) {
    for (int i = 0; i < 3; ++i) {
      keys_.push_back(std::string(kDatabases[(id + i) % 3]) + "/w" + std::to_string(id) + "_" +
                      std::to_string(i));
      model_[keys_.back()];
    }
  }

  // Runs operations until the connection breaks (the kill). A reply that
  // contradicts the model is recorded in `failure_`.
  void Run(uint16_t port) {
    try {
      WireClient client(port);
      while (failure_.empty()) Step(client);
    } catch (const std::exception&) {
    }
  }

  // Compares the restarted server's state with the model; on success the
  // model takes the actual state (resolving dates and the in-flight
  // operation). Returns the differences.
  std::string Verify(const std::map<std::string, Actual>& actual) {
    std::string diff = failure_;
    failure_.clear();
    const State& before = model_;
    const State& after = pending_ ? *pending_ : model_;
    State resolved;
    for (const std::string& key : keys_) {
      const Actual& got = actual.at(key);
      const Coll& b = before.at(key);
      const Coll& a = after.at(key);
      bool shape_before = got.exists == b.exists && (!got.exists || got.indexes == b.indexes);
      bool shape_after = got.exists == a.exists && (!got.exists || got.indexes == a.indexes);
      if (!shape_before && !shape_after) {
        diff += key + ": existence or indexes differ (exists " + std::to_string(got.exists) + ", " +
                std::to_string(got.indexes.size()) + " indexes)\n";
      }
      Coll& now = resolved[key];
      now.exists = got.exists;
      now.indexes = got.indexes;
      std::set<std::string> ids;
      for (const auto& [id, doc] : b.docs) ids.insert(id);
      for (const auto& [id, doc] : a.docs) ids.insert(id);
      for (const auto& [id, json] : got.docs) {
        if (!ids.contains(id)) diff += key + ": unexpected document " + json + "\n";
      }
      for (const std::string& id : ids) {
        auto g = got.docs.find(id);
        auto bd = b.docs.find(id);
        auto ad = a.docs.find(id);
        const Doc* match = nullptr;
        bool ok = false;
        if (g == got.docs.end()) {
          ok = bd == b.docs.end() || ad == a.docs.end();
        } else if (bd != b.docs.end() && bd->second.Matches(id, g->second)) {
          ok = true, match = &bd->second;
        } else if (ad != a.docs.end() && ad->second.Matches(id, g->second)) {
          ok = true, match = &ad->second;
        }
        if (!ok) {
          diff += key + ": document " + id + " is " +
                  (g == got.docs.end() ? std::string("missing") : g->second) + ", acknowledged " +
                  (bd == b.docs.end() ? std::string("absent") : bd->second.Render(id)) + "\n";
        }
        if (match) {
          Doc doc = *match;
          if (doc.at && *doc.at == "?") doc.at = Doc::DateIn(g->second);
          now.docs[id] = doc;
        }
      }
    }
    model_ = std::move(resolved);
    pending_.reset();
    return diff;
  }

  const std::vector<std::string>& Keys() const { return keys_; }
  int64_t Acknowledged() const { return acknowledged_; }
  int64_t Refused() const { return refused_; }

 private:
  std::string NewId() {
    char hex[25];
    std::snprintf(hex, sizeof(hex), "%08x%016llx", id_ + 0x1000,
                  static_cast<unsigned long long>(next_id_++));
    return hex;
  }
  static std::string IdFilter(const std::string& id) {
    return R"({"_id":{"$oid":")" + id + R"("}})";
  }
  std::string AnyId(const Coll& c) {
    auto it = c.docs.begin();
    std::advance(it, rng_() % c.docs.size());
    return it->first;
  }

  // Sends one request with `after` as the state it leads to; returns the
  // reply (throws when the connection broke, leaving `pending_` set).
  Reply Call(WireClient& client, int32_t op, const std::string& body, const State& after) {
    pending_ = after;
    Reply reply = client.Call(op, body);
    // A server stopping cleanly refuses writes it can no longer log; a
    // request of several documents may have been logged in part, so it
    // counts as in flight.
    if (reply.ok == 0 && (reply.error.find("storage not initialized") != std::string::npos ||
                          reply.error.find("write-ahead log is closed") != std::string::npos)) {
      throw std::runtime_error("server stopping");
    }
    pending_.reset();
    return reply;
  }
  void Expect(bool condition, const Reply& reply, const std::string& what) {
    if (!condition) {
      failure_ += "worker " + std::to_string(id_) + ": " + what +
                  " got ok=" + std::to_string(reply.ok) + " n=" + std::to_string(reply.n) +
                  " error=" + reply.error + "\n";
    }
  }

  void Step(WireClient& client) {
    const std::string key = keys_[rng_() % keys_.size()];
    std::string name;
    const std::string db = Split(key, &name);
    Coll& c = model_[key];
    State next = model_;
    Coll& n = next[key];
    int choice = static_cast<int>(rng_() % 100);
    if (!c.exists || c.docs.empty()) choice = choice % 2 == 0 ? 0 : 90;
    if (c.docs.size() >= kMaxDocsPerCollection && choice < 25) choice = 60;

    if (choice < 25) {  // insert one to three documents
      std::vector<std::string> bodies;
      int count = 1 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < count; ++i) {
        std::string id = NewId();
        Doc doc{
            next_u_++, static_cast<int64_t>(rng_() % 100), "s" + std::to_string(rng_() % 1000), {}};
        bodies.push_back(doc.Render(id));
        n.docs[id] = doc;
      }
      n.exists = true;
      Reply r = Call(client, kOpInsert, InsertBody(db, name, bodies), next);
      Expect(r.ok == 1 && r.n == count, r, "insert into " + key);
    } else if (choice < 40) {  // $inc and $set on one document
      std::string id = AnyId(c);
      int delta = static_cast<int>(rng_() % 7) - 3;
      std::string s = "t" + std::to_string(rng_() % 1000);
      n.docs[id].n += delta;
      n.docs[id].s = s;
      Reply r = Call(
          client, kOpUpdate,
          UpdateBody(db, name, IdFilter(id),
                     R"({"$inc":{"n":)" + std::to_string(delta) + R"(},"$set":{"s":")" + s + "\"}}",
                     false),
          next);
      Expect(r.ok == 1 && r.n == 1, r, "$inc/$set in " + key);
    } else if (choice < 48) {  // $currentDate, then read the date back
      std::string id = AnyId(c);
      n.docs[id].at = "?";
      Reply r =
          Call(client, kOpUpdate,
               UpdateBody(db, name, IdFilter(id), R"({"$currentDate":{"at":true}})", false), next);
      Expect(r.ok == 1 && r.n == 1, r, "$currentDate in " + key);
      model_ = next;
      Reply read = client.Call(kOpQuery, QueryBody(db, name, IdFilter(id)));
      if (read.documents.size() == 1 && n.docs[id].Matches(id, read.documents[0])) {
        model_[key].docs[id].at = Doc::DateIn(read.documents[0]);
      } else {
        Expect(false, read, "reading back $currentDate in " + key);
      }
      ++acknowledged_;
      return;
    } else if (choice < 54) {  // $inc on every document
      for (auto& [id, doc] : n.docs) doc.n += 1;
      Reply r =
          Call(client, kOpUpdate, UpdateBody(db, name, "{}", R"({"$inc":{"n":1}})", true), next);
      Expect(r.ok == 1 && r.n == static_cast<int32_t>(c.docs.size()), r, "multi $inc in " + key);
    } else if (choice < 64) {  // delete one
      std::string id = AnyId(c);
      n.docs.erase(id);
      Reply r = Call(client, kOpDelete, DeleteBody(db, name, IdFilter(id), true), next);
      Expect(r.ok == 1 && r.n == 1, r, "delete in " + key);
    } else if (choice < 68) {  // delete many by value
      int64_t limit = 50 + static_cast<int64_t>(rng_() % 50);
      std::erase_if(n.docs, [&](const auto& kv) { return kv.second.n >= limit; });
      int32_t expected = static_cast<int32_t>(c.docs.size() - n.docs.size());
      Reply r = Call(client, kOpDelete,
                     DeleteBody(db, name, R"({"n":{"$gte":)" + std::to_string(limit) + "}}", false),
                     next);
      Expect(r.ok == 1 && r.n == expected, r, "delete many in " + key);
    } else if (choice < 76) {  // create or drop an index
      bool unique = rng_() % 2 == 0;
      std::string index = unique ? "u_1" : "n_1";
      if (c.indexes.contains(index)) {
        n.indexes.erase(index);
        Reply r = Call(client, kOpDropIndex, DropIndexBody(db, name, index), next);
        Expect(r.ok == 1, r, "dropIndex " + index + " in " + key);
      } else {
        n.indexes.insert(index);
        Reply r = Call(
            client, kOpCreateIndex,
            CreateIndexBody(db, name, index, unique ? R"({"u":1})" : R"({"n":1})", unique), next);
        Expect(r.ok == 1, r, "createIndex " + index + " in " + key);
      }
    } else if (choice < 84) {  // refused: a duplicate _id, or a duplicate u under the unique index
      std::string id = AnyId(c);
      const Doc& doc = c.docs.at(id);
      bool by_u = c.indexes.contains("u_1") && rng_() % 2 == 0;
      std::string body = Doc{doc.u, doc.n, doc.s, {}}.Render(by_u ? NewId() : id);
      Reply r = Call(client, kOpInsert, InsertBody(db, name, {body}), model_);
      // A live _id is passed over (n 0); a unique index value ends the request.
      Expect(by_u ? r.ok == 0 && r.error.starts_with("duplicate key") : r.ok == 1 && r.n == 0, r,
             "duplicate insert into " + key);
      ++refused_;
      return;
    } else {  // create or drop the collection
      if (c.exists && rng_() % 3 != 0) {
        n = Coll{};
        Reply r = Call(client, kOpCommand,
                       CommandBody(db, "dropCollection", R"({"name":")" + name + "\"}"), next);
        Expect(r.ok == 1, r, "dropCollection " + key);
      } else if (!c.exists) {
        n.exists = true;
        Reply r = Call(client, kOpCommand,
                       CommandBody(db, "createCollection", R"({"name":")" + name + "\"}"), next);
        Expect(r.ok == 1, r, "createCollection " + key);
      } else {
        return;
      }
    }
    model_ = std::move(next);
    ++acknowledged_;
  }

  const int id_;
  std::mt19937 rng_;
  std::vector<std::string> keys_;
  State model_;
  std::optional<State> pending_;
  std::string failure_;
  uint64_t next_id_ = 0;
  int64_t next_u_ = 1;
  int64_t acknowledged_ = 0;
  int64_t refused_ = 0;
};

// Reads every worker collection's state from the server.
std::map<std::string, Actual> ReadState(uint16_t port,
                                        const std::vector<std::unique_ptr<Worker>>& workers) {
  WireClient client(port);
  std::map<std::string, std::set<std::string>> collections;
  for (const char* db : kDatabases) {
    Reply r = client.Call(kOpCommand, CommandBody(db, "listCollections"));
    collections[db] = r.documents.empty() ? std::set<std::string>{} : NamesIn(r.documents[0]);
  }
  std::map<std::string, Actual> out;
  for (const auto& worker : workers) {
    for (const std::string& key : worker->Keys()) {
      std::string name;
      std::string db = Split(key, &name);
      Actual& actual = out[key];
      // Only collections that exist are read: a query would create one.
      actual.exists = collections[db].contains(name);
      if (!actual.exists) continue;
      Reply indexes =
          client.Call(kOpCommand, CommandBody(db, "listIndexes", R"({"name":")" + name + "\"}"));
      if (!indexes.documents.empty()) actual.indexes = NamesIn(indexes.documents[0]);
      Reply docs = client.Call(kOpQuery, QueryBody(db, name));
      EXPECT_EQ(docs.ok, 1) << docs.error;
      for (const std::string& json : docs.documents) actual.docs[IdOf(json)] = json;
    }
  }
  return out;
}

TEST(CrashTortureTest, EveryRestartHoldsExactlyTheAcknowledgedState) {
  const int cycles = CyclesFromEnvironment();
  ServerProcess server(ServerOptions{
      .extra_config = "[storage]\ncheckpoint_interval = 1\ncheckpoint_log_bytes = 16384\n"});
  server.Start();
  std::mt19937 rng(std::random_device{}());
  unsigned seed = rng();
  std::printf("seed %u, %d cycles\n", seed, cycles);
  rng.seed(seed);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = 0; w < kWorkers; ++w) workers.push_back(std::make_unique<Worker>(w, rng()));

  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " seed " + std::to_string(seed));
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w, port = server.Port()] { w->Run(port); });
    // Past the first checkpoint tick (one second after the start) most times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 2000));
    if (cycle % 10 == 9) {
      ASSERT_EQ(server.Stop(SIGTERM), 0);
    } else {
      server.Kill();
    }
    for (std::thread& t : threads) t.join();

    server.Start();
    std::map<std::string, Actual> actual = ReadState(server.Port(), workers);
    for (auto& w : workers) {
      std::string diff = w->Verify(actual);
      ASSERT_TRUE(diff.empty()) << diff;
    }
  }
  int64_t acknowledged = 0;
  int64_t refused = 0;
  for (auto& w : workers) acknowledged += w->Acknowledged(), refused += w->Refused();
  size_t snapshots = 0;
  const std::string log = server.Log();
  for (size_t at = log.find("[Checkpoint] Snapshot at LSN"); at != std::string::npos;
       at = log.find("[Checkpoint] Snapshot at LSN", at + 1)) {
    ++snapshots;
  }
  std::printf("cycles %d, acknowledged operations %lld, refused %lld, snapshots %zu\n", cycles,
              static_cast<long long>(acknowledged), static_cast<long long>(refused), snapshots);
  EXPECT_GT(acknowledged, cycles) << "the load did not run";
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
