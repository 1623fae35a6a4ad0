// What connections cost the real server: idle connections and ones that
// stalled inside a frame hold no thread and little memory, while a
// well-behaved client is served; a connection whose thread cannot be
// started is closed and the server goes on serving.
//
// CORVANE_IDLE_CONNECTIONS sets the number of idle connections (default
// 2000, the short version CI runs; 10000 for the full measurement).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

constexpr int kStalled = 200;

int IdleConnections() {
  const char* text = std::getenv("CORVANE_IDLE_CONNECTIONS");
  const int count = text ? std::atoi(text) : 0;
  return count > 0 ? count : 2000;
}

// This process needs a descriptor per connection too.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs `count` insert-and-find round trips; returns the mean time of one
// in microseconds.
double RoundTrips(WireClient& client, const std::string& coll, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string doc = R"({"i":)" + std::to_string(i) + "}";
    EXPECT_EQ(client.Call(kOpInsert, InsertBody("cost", coll, {doc})).n, 1);
    Reply found =
        client.Call(kOpQuery, QueryBody("cost", coll, doc, std::nullopt, R"({"_id":0,"i":1})"));
    EXPECT_EQ(found.documents, std::vector<std::string>{doc});
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         count;
}

TEST(ConnectionCostTest, IdleAndStalledConnectionsHoldNoThread) {
  RaiseDescriptorLimit();
  const int idle_count = IdleConnections();
  ServerProcess server;
  server.Start();
  WireClient good(server.Port());
  const double alone_us = RoundTrips(good, "before", 200);
  const int64_t base_rss = ProcStatus(server.Pid(), "VmRSS");
  const int64_t base_threads = ProcStatus(server.Pid(), "Threads");

  std::vector<RawSocket> sockets;
  sockets.reserve(idle_count + kStalled);
  for (int i = 0; i < idle_count; ++i) {
    sockets.emplace_back(server.Port());
    ASSERT_TRUE(sockets.back().Connected()) << i;
  }
  const std::string header("\x40\x00\x00\x00", 4);
  for (int i = 0; i < kStalled; ++i) {
    sockets.emplace_back(server.Port());
    ASSERT_TRUE(sockets.back().Connected());
    ASSERT_TRUE(sockets.back().Send(header.substr(0, 3)));  // three header bytes, then nothing
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (OpenConnections(good) < idle_count + kStalled + 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(OpenConnections(good), idle_count + kStalled + 1);
  // The stalled connections had a thread for their three bytes; after the
  // idle timeout they wait without one. How soon the threads are gone
  // depends on the machine's load, so the wait ends when they are (or at a
  // deadline far past the timeout, and the check below fails).
  const auto parked_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ProcStatus(server.Pid(), "Threads") >= base_threads + 8 &&
         std::chrono::steady_clock::now() < parked_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double meanwhile_us = RoundTrips(good, "meanwhile", 200);

  const int64_t rss = ProcStatus(server.Pid(), "VmRSS");
  const int64_t threads = ProcStatus(server.Pid(), "Threads");
  std::printf(
      "%d idle and %d stalled connections: RSS %.1f MiB (%.1f MiB over the %.1f MiB "
      "before), %lld threads (%lld before)\n",
      idle_count, kStalled, static_cast<double>(rss) / kMiB,
      static_cast<double>(rss - base_rss) / kMiB, static_cast<double>(base_rss) / kMiB,
      static_cast<long long>(threads), static_cast<long long>(base_threads));
  std::printf("a round trip took %.0f us alone, %.0f us beside them\n", alone_us, meanwhile_us);
  EXPECT_LT(threads, base_threads + 8);
  // A few KiB per connection; a thread each took several times that.
  EXPECT_LT(rss - base_rss, ((idle_count + kStalled) * 4096 + 16 * kMiB) * kMemoryBoundScale);
  sockets.clear();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// With thread creation failing (the shim plays a task limit), a new
// connection that sends is closed with a log line; the server stays up and
// serves connections once threads can be had again.
TEST(ConnectionCostTest, AConnectionWithoutAThreadIsClosedAndTheServerGoesOn) {
  ServerProcess server;
  ::setenv("LD_PRELOAD", (BinDir() + "/libcorvane_fault_shim.so").c_str(), 1);
  ::setenv("CORVANE_FAULT_FILE", (server.Dir() + "/fault").c_str(), 1);
  server.Start();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("CORVANE_FAULT_FILE");
  WireClient earlier(server.Port());
  ASSERT_EQ(earlier.Call(kOpCommand, CommandBody("cost", "ping")).ok, 1);

  std::ofstream(server.Dir() + "/fault") << "threads-eagain";
  for (int i = 0; i < 3; ++i) {
    WireClient refused(server.Port());
    refused.Send(kOpCommand, CommandBody("cost", "ping"));
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  EXPECT_TRUE(server.WaitForLog("closed: cannot start a thread: Resource temporarily unavailable"));

  std::ofstream(server.Dir() + "/fault") << "none";
  WireClient later(server.Port());
  EXPECT_EQ(later.Call(kOpCommand, CommandBody("cost", "ping")).ok, 1);
  EXPECT_EQ(earlier.Call(kOpCommand, CommandBody("cost", "ping")).ok, 1);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Started with a soft descriptor limit of 128, the server raises it to the
// hard limit and serves 500 connections at once.
TEST(ConnectionCostTest, TheServerRaisesItsDescriptorLimit) {
  RaiseDescriptorLimit();
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit " << mine.rlim_max;
  ServerProcess server;
  rlimit low = mine;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by the server only
  server.Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::vector<WireClient> clients;
  for (int i = 0; i < 500; ++i) clients.emplace_back(server.Port());
  for (WireClient& client : clients) client.Send(kOpCommand, CommandBody("cost", "ping"));
  int served = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (WireClient& client : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<Frame> reply = client.Receive(std::max(left, std::chrono::milliseconds(1)));
    served += reply && DecodeReply(*reply).ok == 1;
  }
  EXPECT_EQ(served, 500);
  clients.clear();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
