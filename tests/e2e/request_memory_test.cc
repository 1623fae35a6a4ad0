// What one request may cost the real server: large bodies, filters,
// documents and replies are parsed, refused or rendered within bounds that
// do not grow with the input, and a request that parses a large body holds
// up no other writer. Memory figures come from /proc/<pid>/status.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

double MiB(int64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// A JSON array of `count` numbers 0, 1, 2, … (or all zeros).
std::string NumberArray(size_t count, bool counting = true) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += counting ? std::to_string(i) : "0";
  }
  out += ']';
  return out;
}

class RequestMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }
  void TearDown() override { EXPECT_EQ(server_.Stop(SIGTERM), 0); }
  int64_t Rss() const { return ProcStatus(server_.Pid(), "VmRSS"); }
  // Starts a peak measurement; returns the RSS it starts from.
  int64_t StartPeak() {
    EXPECT_TRUE(ResetPeakRss(server_.Pid()));
    return Rss();
  }
  int64_t Peak() const { return ProcStatus(server_.Pid(), "VmHWM"); }

  ServerProcess server_;
};

// An insert whose documents take a second to parse (all but the last too
// large to store), a createCollection that then waits for the writers, and
// a tiny insert behind it: the tiny one is done while the large one is
// still parsing, because parsing holds no lock. Held up, it would find the
// large insert's last document stored.
TEST_F(RequestMemoryTest, ALargeBodyBeingParsedHoldsUpNoWriter) {
  WireClient big(server_.Port()), definer(server_.Port()), writer(server_.Port());
  // 3.5 million numbers: well over the document limit once encoded.
  const std::string doc = R"({"a":)" + NumberArray(3'500'000, false) + "}";
  big.Send(kOpInsert, InsertBody("mem", "big", {doc, doc, doc, doc, R"({"last":1})"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  definer.Send(kOpCommand, CommandBody("mem", "createCollection", R"({"name":"defined"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Reply tiny = writer.Call(kOpInsert, InsertBody("mem", "small", {R"({"x":1})"}));
  EXPECT_EQ(tiny.n, 1) << tiny.error;
  EXPECT_EQ(writer.Call(kOpQuery, QueryBody("mem", "big")).n, 0);

  std::optional<Frame> big_reply = big.Receive(std::chrono::seconds(60));
  ASSERT_TRUE(big_reply.has_value());
  EXPECT_EQ(DecodeReply(*big_reply).n, 1);
  std::optional<Frame> defined = definer.Receive();
  ASSERT_TRUE(defined.has_value());
  EXPECT_EQ(DecodeReply(*defined).ok, 1) << DecodeReply(*defined).error;
  EXPECT_EQ(writer.Call(kOpQuery, QueryBody("mem", "big")).n, 1);
}

// A 1 MiB filter on each of many connections, which then stay open and
// idle: the parser memory each grew is given back after its request.
TEST_F(RequestMemoryTest, ParsersGiveBackWhatALargeFilterTook) {
  constexpr int kConnections = 32;
  const std::string filter = R"({"a":{"$in":)" + NumberArray(170'000) + "}}";
  ASSERT_GT(filter.size(), size_t{1} << 20);
  std::vector<WireClient> clients;
  for (int i = 0; i < kConnections; ++i) clients.emplace_back(server_.Port());
  ASSERT_EQ(clients[0].Call(kOpQuery, QueryBody("mem", "c", filter)).ok, 1);
  const int64_t before = Rss();
  for (WireClient& client : clients) {
    Reply reply = client.Call(kOpQuery, QueryBody("mem", "c", filter));
    ASSERT_EQ(reply.ok, 1) << reply.error;
  }
  const int64_t grown = Rss() - before;
  std::printf("RSS growth after a 1 MiB filter on each of %d idle connections: %.1f MiB\n",
              kConnections, MiB(grown));
  // Kept, the parsers would hold some 20 MiB per connection.
  EXPECT_LT(grown, 48 * kMiB * kMemoryBoundScale);
  EXPECT_EQ(clients.back().Call(kOpCommand, CommandBody("mem", "ping")).ok, 1);
}

// A frame holding one document of 18 million numbers: too many values
// ever to store, so it is passed over before a tree is built for it, and
// the document beside it is stored.
TEST_F(RequestMemoryTest, ADocumentOfTooManyValuesIsPassedOverUnbuilt) {
  WireClient client(server_.Port());
  const std::string huge = R"({"a":)" + NumberArray(18'000'000, false) + "}";
  const int64_t before = StartPeak();
  Reply reply = client.Call(kOpInsert, InsertBody("mem", "c", {huge, R"({"ok":1})"}));
  EXPECT_EQ(reply.n, 1) << reply.error;
  const int64_t peak = Peak() - before;
  std::printf("peak RSS growth for a 48 MiB frame holding a 36 MB document: %.1f MiB\n", MiB(peak));
  // Building its tree took some 1.8 GiB; the frame and its decoded body
  // alone take a few hundred MiB.
  EXPECT_LT(peak, 512 * kMiB * kMemoryBoundScale);
  EXPECT_EQ(client.Call(kOpQuery, QueryBody("mem", "c")).n, 1);
}

// A query whose reply would be some 130 MB: it is refused once rendering
// passes the frame limit, the connection stays open, and a query with a
// limit gets its documents.
TEST_F(RequestMemoryTest, AReplyOverTheFrameLimitIsRefusedUnbuilt) {
  WireClient client(server_.Port());
  const std::vector<std::string> docs(20, R"({"pad":")" + std::string(1 << 20, 'p') + "\"}");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.Call(kOpInsert, InsertBody("mem", "c", docs)).n, 20);
  const int64_t before = StartPeak();
  Reply refused = client.Call(kOpQuery, QueryBody("mem", "c"));
  const int64_t peak = Peak() - before;
  std::printf("peak RSS growth for a query whose reply would be 140 MB: %.1f MiB\n", MiB(peak));
  EXPECT_EQ(refused.ok, 0);
  EXPECT_TRUE(refused.error.starts_with("reply too large: ")) << refused.error;
  EXPECT_TRUE(
      refused.error.ends_with(" bytes exceeds the frame limit; use skip/limit or a projection"))
      << refused.error;
  // Rendered whole, the reply and its encoded copy take some 280 MiB.
  EXPECT_LT(peak, 128 * kMiB * kMemoryBoundScale);
  Reply limited =
      client.Call(kOpQuery, QueryBody("mem", "c", std::nullopt, std::nullopt, std::nullopt, 0, 10));
  EXPECT_EQ(limited.ok, 1);
  EXPECT_EQ(limited.n, 100);
  EXPECT_EQ(limited.documents.size(), 10u);
}

// With authentication required, connections that have not authenticated
// send 40 MB command bodies: each is refused, read but neither kept nor
// decoded. Authentication and "ping" bodies are decoded only up to 64 KiB;
// once authenticated, the same body is served.
TEST(UnauthenticatedRequestMemoryTest, LargeBodiesAreRefusedUndecoded) {
  ServerProcess server(ServerOptions{.extra_config = "[auth]\nrequire_auth = true\n"
                                                     "default_user = root\ndefault_pass = pw\n"});
  server.Start();
  std::string body = R"({"Database":"a","Command":"ping","Args":null,"Pad":)";
  body += NumberArray(20'000'000, false) + "}";
  ASSERT_TRUE(ResetPeakRss(server.Pid()));
  const int64_t before = ProcStatus(server.Pid(), "VmRSS");
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      WireClient client(server.Port());
      EXPECT_EQ(client.Call(kOpCommand, body).error, "authentication required");
    });
  }
  for (std::thread& t : senders) t.join();
  const int64_t peak = ProcStatus(server.Pid(), "VmHWM") - before;
  std::printf("peak RSS growth for four unauthenticated 40 MB command bodies: %.1f MiB\n",
              MiB(peak));
  // Decoded, each body took some 400 MiB; it is not even kept.
  EXPECT_LT(peak, 32 * kMiB * kMemoryBoundScale);

  WireClient client(server.Port());
  const std::string big_auth =
      R"({"Username":"root","Password":")" + std::string(70'000, 'p') + "\"}";
  EXPECT_EQ(client.Call(kOpAuth, big_auth).error,
            "authentication request too large: " + std::to_string(big_auth.size()) +
                " bytes (max 65536)");
  EXPECT_EQ(client.Call(kOpCommand, CommandBody("a", "ping")).ok, 1);
  EXPECT_EQ(client.Call(kOpAuth, AuthBody("root", "pw")).ok, 1);
  EXPECT_EQ(client.Call(kOpCommand, body).ok, 1);  // no bound once authenticated
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
