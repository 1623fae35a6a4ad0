// The "backup" command under writes: the directory it writes, started as a
// server of its own, holds exactly one consistent state, every write
// acknowledged before the backup began and none sent after it ended, with
// no write of one writer missing before another that is there.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/json/json_reader.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

constexpr int kWriters = 4;

std::string BackupArgs(const std::string& dir) { return "{\"dir\":" + Quote(dir) + "}"; }

double NumberField(const std::string& json, const char* field) {
  Result<DocumentPtr> doc = ParseJSONDocument(json);
  EXPECT_TRUE(doc.Ok()) << json;
  if (!doc.Ok()) return -1;
  const Value* v = (*doc)->Find(field);
  return v != nullptr && v->IsDouble() ? v->AsDouble() : -1;
}

TEST(BackupTest, TakenUnderWritesRestoresOneConsistentState) {
  ServerProcess source;
  source.Start();
  WireClient admin(source.Port());
  std::vector<std::string> base;
  for (int i = 0; i < 20000; ++i) base.push_back("{\"k\":" + std::to_string(i) + "}");
  ASSERT_EQ(admin.Call(kOpInsert, InsertBody("shop", "base", base)).n, 20000);
  ASSERT_EQ(
      admin.Call(kOpCreateIndex, CreateIndexBody("shop", "base", "k_idx", R"({"k":1})", true)).ok,
      1);
  for (int w = 0; w < kWriters; ++w) {
    const std::string counter = "{\"_id\":\"c" + std::to_string(w) + "\",\"n\":0}";
    ASSERT_EQ(admin.Call(kOpInsert, InsertBody("shop", "counters", {counter})).n, 1);
  }

  // Each writer inserts {w, i} and then counts it in its counter, one
  // acknowledged request after the other.
  std::atomic<bool> stop{false};
  std::atomic<int> done[kWriters] = {};     // iterations fully acknowledged
  std::atomic<int> started[kWriters] = {};  // iterations whose first request was sent
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      WireClient c(source.Port());
      const std::string id = "\"c" + std::to_string(w) + "\"";
      for (int i = 0; !stop.load(); ++i) {
        started[w].store(i + 1);
        const std::string doc = "{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) + "}";
        if (c.Call(kOpInsert, InsertBody("shop", "seq", {doc})).n != 1) ++failures;
        if (c.Call(kOpUpdate, UpdateBody("shop", "counters", "{\"_id\":" + id + "}",
                                         R"({"$inc":{"n":1}})", false))
                .n != 1) {
          ++failures;
        }
        done[w].store(i + 1);
      }
    });
  }
  // Until every writer runs (bounded), so that the backup meets writes.
  auto wait_until = [&](auto&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  wait_until([&] {
    for (int w = 0; w < kWriters; ++w) {
      if (done[w].load() < 20) return false;
    }
    return true;
  });

  ServerProcess restored(ServerOptions{});
  int acked_before[kWriters];
  for (int w = 0; w < kWriters; ++w) acked_before[w] = done[w].load();
  Reply backup =
      admin.Call(kOpCommand, CommandBody("admin", "backup", BackupArgs(restored.DataDir())));
  int sent_after[kWriters];
  for (int w = 0; w < kWriters; ++w) sent_after[w] = started[w].load();
  // The server kept serving: every writer goes on.
  wait_until([&] {
    for (int w = 0; w < kWriters; ++w) {
      if (done[w].load() <= sent_after[w]) return false;
    }
    return true;
  });
  stop = true;
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(backup.ok, 1) << backup.error;
  ASSERT_EQ(backup.documents.size(), 1u);
  EXPECT_GE(NumberField(backup.documents[0], "documents"), 20000 + kWriters);
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) EXPECT_GT(done[w].load(), sent_after[w]) << w;

  // A directory that holds something is refused.
  Reply again =
      admin.Call(kOpCommand, CommandBody("admin", "backup", BackupArgs(restored.DataDir())));
  EXPECT_EQ(again.ok, 0);
  EXPECT_EQ(again.error, "backup: directory " + restored.DataDir() + " exists and is not empty");
  EXPECT_EQ(admin.Call(kOpCommand, CommandBody("admin", "backup", "{}")).error,
            R"(backup: want {"dir": "<directory>"})");
  EXPECT_EQ(source.Stop(SIGTERM), 0);

  restored.Start();
  WireClient r(restored.Port());
  EXPECT_EQ(r.Call(kOpQuery, QueryBody("shop", "base")).n, 20000);
  EXPECT_EQ(r.Call(kOpInsert, InsertBody("shop", "base", {R"({"k":7})"})).ok, 0)
      << "the unique index came back";
  for (int w = 0; w < kWriters; ++w) {
    Reply seq = r.Call(kOpQuery, QueryBody("shop", "seq", "{\"w\":" + std::to_string(w) + "}"));
    std::set<int> seen;
    for (const std::string& doc : seq.documents)
      seen.insert(static_cast<int>(NumberField(doc, "i")));
    const int k = static_cast<int>(seen.size());
    EXPECT_TRUE(k == 0 || (*seen.begin() == 0 && *seen.rbegin() == k - 1)) << "a gap, writer " << w;
    EXPECT_GE(k, acked_before[w]) << w;
    EXPECT_LE(k, sent_after[w]) << w;
    Reply counter =
        r.Call(kOpQuery, QueryBody("shop", "counters", "{\"_id\":\"c" + std::to_string(w) + "\"}"));
    ASSERT_EQ(counter.documents.size(), 1u);
    const int n = static_cast<int>(NumberField(counter.documents[0], "n"));
    EXPECT_TRUE(n == k || n == k - 1) << "writer " << w << ": " << k << " inserts, counted " << n;
  }

  // The restored server numbers its own changes above the backup's: they
  // survive its restart.
  ASSERT_EQ(r.Call(kOpInsert, InsertBody("shop", "after", {R"({"x":1})"})).n, 1);
  restored.Kill();
  restored.Start();
  EXPECT_EQ(WireClient(restored.Port()).Call(kOpQuery, QueryBody("shop", "after")).n, 1);
  EXPECT_EQ(restored.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
