// Load and hostile clients against the real server: a thousand open
// connections with 64 busy ones, and clients that stall, send a maximal
// frame slowly, churn connections or never read their replies. Every
// well-behaved request must be answered correctly and the server's memory
// must stay bounded; peak RSS is printed.
//
// CORVANE_SOAK_SECONDS sets how long the busy connections run (default 3,
// the short version CI runs).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int SoakSeconds() {
  const char* text = std::getenv("CORVANE_SOAK_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 3;
}

// Samples the server's resident memory until stopped; prints the series.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { Loop(); }) {}
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Peak() const { return ProcStatus(pid_, "VmHWM"); }
  // The highest sample in the first and in the second half of the run.
  std::pair<int64_t, int64_t> Halves() const {
    int64_t first = 0, second = 0;
    for (size_t i = 0; i < samples_.size(); ++i) {
      int64_t& half = i < samples_.size() / 2 ? first : second;
      half = std::max(half, samples_[i]);
    }
    return {first, second};
  }

 private:
  void Loop() {
    while (!stop_) {
      samples_.push_back(ProcStatus(pid_, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::vector<int64_t> samples_;
  std::thread thread_;
};

// A well-behaved client's round trip: insert a document, read it back.
void RoundTrip(WireClient& client, const std::string& coll, int i) {
  std::string doc = R"({"i":)" + std::to_string(i) + "}";
  Reply inserted = client.Call(kOpInsert, InsertBody("load", coll, {doc}));
  ASSERT_EQ(inserted.n, 1) << inserted.error;
  Reply found =
      client.Call(kOpQuery, QueryBody("load", coll, doc, std::nullopt, R"({"_id":0,"i":1})"));
  ASSERT_EQ(found.documents, std::vector<std::string>{doc});
}

TEST(LoadHostileTest, MisbehavingClientsDoNotHoldUpOthersOrGrowMemory) {
  ServerProcess server;
  server.Start();
  RssSampler rss(server.Pid());
  const uint16_t port = server.Port();
  std::atomic<bool> done{false};
  std::vector<std::thread> hostile;

  // Half a header, then nothing.
  RawSocket stalled(port);
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Send(FrameHeader(100, kOpQuery).substr(0, 8)));

  // A frame of the largest allowed size, sent in slow pieces.
  std::atomic<bool> big_sent{false};
  hostile.emplace_back([&] {
    RawSocket big(port);
    const std::string chunk(kMiB, 'x');
    bool ok = big.Send(FrameHeader(0x3000000, kOpInsert));
    for (int64_t sent = 16; ok && sent < 0x3000000; sent += kMiB) {
      ok = big.Send(std::string_view(chunk).substr(0, std::min<int64_t>(kMiB, 0x3000000 - sent)));
      std::this_thread::sleep_for(milliseconds(5));
    }
    big_sent = ok;
  });

  // Connections opened and closed in a tight loop, some after a request.
  std::atomic<int> churned{0};
  hostile.emplace_back([&] {
    while (!done) {
      RawSocket s(port);
      if (churned % 2 == 0) s.Send(FrameBytes(kOpCommand, CommandBody("load", "ping")));
      ++churned;
    }
  });

  // Requests with large replies that are never read.
  std::atomic<int> unread{0};
  hostile.emplace_back([&] {
    WireClient filler(port);
    std::vector<std::string> docs(20, R"({"pad":")" + std::string(10000, 'p') + "\"}");
    ASSERT_EQ(filler.Call(kOpInsert, InsertBody("load", "big", docs)).n, 20);
    RawSocket deaf(port);
    const std::string query = FrameBytes(kOpQuery, QueryBody("load", "big"));
    while (!done && deaf.Send(query)) ++unread;
  });

  WireClient good(port);
  for (int i = 0; i < 300; ++i) RoundTrip(good, "good", i);
  done = true;
  for (std::thread& t : hostile) t.join();
  EXPECT_TRUE(big_sent.load());
  for (int i = 300; i < 320; ++i) RoundTrip(good, "good", i);
  EXPECT_EQ(WireClient(port).Call(kOpCommand, CommandBody("load", "ping")).ok, 1);

  rss.Stop();
  std::printf("churned connections %d, unread requests %d, peak RSS %.1f MiB\n", churned.load(),
              unread.load(), static_cast<double>(rss.Peak()) / kMiB);
  // One maximal frame in flight plus the working set; far from a leak per
  // connection or per unread reply.
  EXPECT_LT(rss.Peak(), 400 * kMiB * kMemoryBoundScale);
  server.Kill();
}

// A client that begins transaction after transaction, never ending one,
// and connections that close with one open: each abandoned transaction is
// let go, so the server's memory does not grow with their number.
TEST(LoadHostileTest, AbandonedTransactionsAreLetGo) {
  ServerProcess server;
  server.Start();
  WireClient looping(server.Port());
  auto begin_many = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(looping.Call(kOpBeginTx, TxBody("load", 0)).ok, 1);
      if (i % 1000 == 0) {
        WireClient closing(server.Port());
        ASSERT_EQ(closing.Call(kOpBeginTx, TxBody("load", 0)).ok, 1);
      }
    }
  };
  begin_many(20000);
  const int64_t settled = ProcStatus(server.Pid(), "VmRSS");
  begin_many(200000);
  const int64_t grown = ProcStatus(server.Pid(), "VmRSS") - settled;
  std::printf("RSS growth over 200,000 abandoned transactions: %.1f MiB\n",
              static_cast<double>(grown) / kMiB);
  // Kept, they would take some 40 MiB.
  EXPECT_LT(grown, 8 * kMiB * kMemoryBoundScale);
  server.Kill();
}

// The counter `key` in a statistics reply.
int64_t Counter(const std::string& stats, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(stats, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

struct Tally {
  std::atomic<int64_t> insert{0}, query{0}, update{0}, remove{0}, wrong{0};
};

// One busy connection: a mixed workload on a collection of its own,
// checking every reply against what it wrote.
void Busy(WireClient& client, int id, steady_clock::time_point end, Tally& tally) {
  const std::string coll = "busy" + std::to_string(id);
  int64_t next = 0, oldest = 0;
  while (steady_clock::now() < end) {
    std::string key = std::to_string(next);
    tally.insert++;
    if (client.Call(kOpInsert, InsertBody("load", coll, {R"({"k":)" + key + R"(,"v":0})"})).n != 1)
      tally.wrong++;
    tally.update++;
    if (client
            .Call(kOpUpdate,
                  UpdateBody("load", coll, R"({"k":)" + key + "}", R"({"$inc":{"v":2}})", false))
            .n != 1)
      tally.wrong++;
    tally.query++;
    Reply found = client.Call(kOpQuery, QueryBody("load", coll, R"({"k":)" + key + "}",
                                                  std::nullopt, R"({"_id":0,"k":1,"v":1})"));
    if (found.documents != std::vector<std::string>{R"({"k":)" + key + R"(,"v":2})"}) tally.wrong++;
    ++next;
    // The data set stops growing at 50 documents per connection.
    if (next - oldest > 50) {
      tally.remove++;
      if (client
              .Call(kOpDelete,
                    DeleteBody("load", coll, R"({"k":)" + std::to_string(oldest++) + "}", true))
              .n != 1)
        tally.wrong++;
    }
  }
}

TEST(LoadHostileTest, ThousandConnectionsWithSixtyFourBusy) {
  constexpr int kConnections = 1000;
  constexpr int kBusy = 64;
  const int seconds = SoakSeconds();
  ServerProcess server;
  server.Start();
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.push_back(std::make_unique<WireClient>(server.Port()));
  RssSampler rss(server.Pid());

  Tally tally;
  const auto end = steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.emplace_back([&, i] {
      try {
        Busy(*clients[i], i, end, tally);
      } catch (const std::exception&) {
        tally.wrong++;
      }
    });
  }
  // Meanwhile every idle connection is served, round after round.
  int rounds = 0;
  int64_t unanswered = 0;
  while (steady_clock::now() < end) {
    for (int i = kBusy; i < kConnections; ++i) {
      if (clients[i]->Call(kOpCommand, CommandBody("load", "ping")).ok != 1) ++unanswered;
    }
    ++rounds;
  }
  for (std::thread& t : busy) t.join();
  rss.Stop();

  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(tally.insert.load(), kBusy);
  Reply stats = clients.back()->Call(kOpStats, "{}");
  ASSERT_EQ(stats.documents.size(), 1u);
  const std::string& s = stats.documents[0];
  EXPECT_EQ(Counter(s, "op_count_insert"), tally.insert.load()) << s;
  EXPECT_EQ(Counter(s, "op_count_update"), tally.update.load()) << s;
  EXPECT_EQ(Counter(s, "op_count_query"), tally.query.load()) << s;
  EXPECT_EQ(Counter(s, "op_count_delete"), tally.remove.load()) << s;
  EXPECT_GE(Counter(s, "op_count"), tally.insert + tally.update + tally.query + tally.remove) << s;
  EXPECT_EQ(Counter(s, "connection_count"), kConnections) << s;

  auto [first, second] = rss.Halves();
  std::printf(
      "%d s, %lld operations, %d idle rounds, peak RSS %.1f MiB (max first half %.1f, second half "
      "%.1f)\n",
      seconds, static_cast<long long>(tally.insert + tally.update + tally.query + tally.remove),
      rounds, static_cast<double>(rss.Peak()) / kMiB, static_cast<double>(first) / kMiB,
      static_cast<double>(second) / kMiB);
  EXPECT_LT(rss.Peak(), 1024 * kMiB * kMemoryBoundScale);
  clients.clear();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
