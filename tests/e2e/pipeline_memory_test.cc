// Aggregation under its memory limit, against the real server: pipelines
// that would hold far more than the limit (unwinding arrays into their
// cross product, thousands of accumulators per group, sorting or pushing a
// whole collection) are refused with "stage <name>: exceeded memory limit
// of <n> bytes", a trailing "$limit" ends an unwind early, and the server
// keeps serving with its resident memory bounded. Peak RSS is printed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

constexpr int64_t kDefaultLimit = 256 * kMiB;

// Samples the server's resident memory and keeps the peak. A server that
// passes `cap` is killed, so that a pipeline without a bound fails the test
// (its requests then get no reply) instead of exhausting the machine.
class MemoryGuard {
 public:
  MemoryGuard(pid_t pid, int64_t cap) : pid_(pid), cap_(cap), thread_([this] { Loop(); }) {}
  ~MemoryGuard() {
    stop_ = true;
    thread_.join();
  }
  int64_t Peak() const { return peak_; }
  bool Killed() const { return killed_; }

 private:
  void Loop() {
    while (!stop_ && !killed_) {
      const int64_t rss = ProcStatus(pid_, "VmRSS");
      peak_ = std::max<int64_t>(peak_, rss);
      if (rss > cap_) {
        ::kill(pid_, SIGKILL);
        killed_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const pid_t pid_;
  const int64_t cap_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

std::string LimitError(std::string_view stage, int64_t limit) {
  return "stage " + std::string(stage) + ": exceeded memory limit of " + std::to_string(limit) +
         " bytes";
}

// [0,1,…,n-1]
std::string Numbers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(i);
  }
  return out + "]";
}

void InsertAll(WireClient& client, std::string_view coll, const std::vector<std::string>& docs) {
  constexpr size_t kBatch = 500;
  for (size_t i = 0; i < docs.size(); i += kBatch) {
    std::vector<std::string> batch(
        docs.begin() + static_cast<std::ptrdiff_t>(i),
        docs.begin() + static_cast<std::ptrdiff_t>(std::min(docs.size(), i + kBatch)));
    ASSERT_EQ(client.Call(kOpInsert, InsertBody("agg", coll, batch)).n,
              static_cast<int32_t>(batch.size()));
  }
}

Reply Aggregate(WireClient& client, std::string_view coll, const std::string& pipeline) {
  return client.Call(kOpAggregate, AggregateBody("agg", coll, pipeline));
}

// The outside review's cases, under the default limit.
TEST(PipelineMemoryTest, DefaultLimitBoundsUnwindAndGroup) {
  ServerProcess server;
  server.Start();
  MemoryGuard guard(server.Pid(), 1536 * kMiB * kMemoryBoundScale);
  WireClient client(server.Port());

  // One 14.7 KB document whose three arrays unwind into 10^9 documents.
  const std::string arrays = Numbers(1000);
  InsertAll(client, "cross",
            {R"({"a":)" + arrays + R"(,"b":)" + arrays + R"(,"c":)" + arrays + "}"});
  const std::string unwind3 = R"([{"$unwind":"a"},{"$unwind":"b"},{"$unwind":"c"})";
  Reply first = Aggregate(client, "cross", unwind3 + R"(,{"$limit":1}])");
  EXPECT_EQ(first.ok, 1) << first.error;
  ASSERT_EQ(first.documents.size(), 1u);
  EXPECT_TRUE(first.documents[0].ends_with(R"(,"a":0,"b":0,"c":0})")) << first.documents[0];

  // 5,000 tiny documents, each its own group of 4,000 accumulators.
  std::vector<std::string> tiny;
  for (int i = 0; i < 5000; ++i) tiny.push_back(R"({"k":)" + std::to_string(i) + "}");
  InsertAll(client, "tiny", tiny);
  std::string group = R"([{"$group":{"_id":"k")";
  for (int i = 0; i < 4000; ++i) {
    group += ",\"f";
    group += std::to_string(i);
    group += R"(":{"$sum":1})";
  }
  group += "}}]";

  for (int round = 0; round < 2; ++round) {  // the second finds everything freed
    Reply unbounded = Aggregate(client, "cross", unwind3 + "]");
    EXPECT_EQ(unbounded.ok, 0);
    EXPECT_EQ(unbounded.error, LimitError("$unwind", kDefaultLimit));
    Reply groups = Aggregate(client, "tiny", group);
    EXPECT_EQ(groups.ok, 0);
    EXPECT_EQ(groups.error, LimitError("$group", kDefaultLimit));
  }

  // Still serving, and a pipeline within the limit still runs.
  EXPECT_EQ(WireClient(server.Port()).Call(kOpCommand, CommandBody("agg", "ping")).ok, 1);
  Reply counted = Aggregate(client, "tiny", R"([{"$group":{"_id":"x","n":{"$sum":1}}}])");
  EXPECT_EQ(counted.documents, std::vector<std::string>{R"({"_id":"null","n":5000})"});

  std::printf("peak RSS %.1f MiB\n", static_cast<double>(guard.Peak()) / kMiB);
  EXPECT_FALSE(guard.Killed());
  // The limit, plus the server's own working set and the allocator's slack.
  EXPECT_LT(guard.Peak(), kDefaultLimit + 256 * kMiB * kMemoryBoundScale);
}

// A limit set in the configuration file; every stage that holds documents
// counts them against it.
TEST(PipelineMemoryTest, ConfiguredLimitCoversEveryHoldingStage) {
  constexpr int64_t kLimit = 16 * kMiB;
  ServerOptions options;
  options.extra_config = "[server]\npipeline_memory_limit = " + std::to_string(kLimit) + "\n";
  ServerProcess server(options);
  server.Start();
  MemoryGuard guard(server.Pid(), 1024 * kMiB * kMemoryBoundScale);
  WireClient client(server.Port());

  // About 25 MB of documents.
  std::vector<std::string> docs;
  const std::string pad(5000, 'p');
  for (int i = 0; i < 5000; ++i) {
    docs.push_back(R"({"i":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}");
  }
  InsertAll(client, "wide", docs);

  struct Case {
    const char* pipeline;
    const char* stage;  // the one over the limit; nullptr: within it
    int32_t n;
  };
  const Case cases[] = {
      {R"([{"$sort":{"i":-1}},{"$limit":3}])", "$sort", 0},
      {R"([{"$group":{"_id":"none","all":{"$push":"pad"}}}])", "$group", 0},
      {R"([{"$addFields":{"x":1}}])", "$addFields", 0},
      {R"([{"$match":{"i":{"$lt":100}}},{"$sort":{"i":-1}}])", nullptr, 100},
      {R"([{"$sort":{"i":-1}},{"$project":{"i":1}}])", "$sort", 0},
      {R"([{"$project":{"i":1}},{"$sort":{"i":-1}}])", nullptr, 5000},
      {R"([{"$limit":10}])", nullptr, 10},
  };
  for (const Case& c : cases) {
    Reply reply = Aggregate(client, "wide", c.pipeline);
    if (c.stage == nullptr) {
      EXPECT_EQ(reply.ok, 1) << c.pipeline << ": " << reply.error;
      EXPECT_EQ(reply.n, c.n) << c.pipeline;
    } else {
      EXPECT_EQ(reply.ok, 0) << c.pipeline;
      EXPECT_EQ(reply.error, LimitError(c.stage, kLimit)) << c.pipeline;
    }
  }
  EXPECT_EQ(WireClient(server.Port()).Call(kOpCommand, CommandBody("agg", "ping")).ok, 1);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(guard.Peak()) / kMiB);
  EXPECT_FALSE(guard.Killed());
}

}  // namespace
}  // namespace corvane::e2e
