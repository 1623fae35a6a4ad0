// Connections: ids, one reply per request in order, bad frames, many
// concurrent and stalled clients.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.h"
#include "support/server_process.h"
#include "support/shared_server.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

class ServerConnectionTest : public SharedServerTest<ServerConnectionTest> {};

// Waits until the connection with id `conn_id` has been served to its end:
// opened (its line is out), then closed, so that `observer`'s connection is
// the only one left. False after 10 seconds.
bool WaitUntilServed(const ServerProcess& server, int conn_id, WireClient& observer) {
  if (!server.WaitForLog("(ID: " + std::to_string(conn_id) + ")\n")) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (OpenConnections(observer) != 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A server of its own, so that its first two connections are ours whatever
// order the tests run in.
TEST(ServerConnectionIdTest, ConnectionIdsAnswerEveryRequestInOrder) {
  ServerProcess server;
  server.Start();
  WireClient first(server.Port());
  WireClient second(server.Port());
  // Both requests identical: two replies, each addressed to the connection.
  for (int i = 0; i < 2; ++i) {
    first.Send(kOpCommand, CommandBody("", "ping"), 99);
    std::optional<Frame> reply = first.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id, 0);
    EXPECT_EQ(reply->response_to, 1);
    EXPECT_EQ(reply->op_code, kOpReply);
    EXPECT_EQ(reply->length, static_cast<int32_t>(16 + reply->body.size()));
    EXPECT_EQ(reply->body, R"({"OK":1,"N":0,"CursorID":0,"Documents":null,"ErrorMessage":""})");
  }
  Reply other = second.Call(kOpCommand, CommandBody("", "ping"));
  EXPECT_EQ(other.frame.response_to, 2);
  EXPECT_TRUE(server.WaitForLog("[Server] New connection from 127.0.0.1:"));
  EXPECT_TRUE(server.WaitForLog("(ID: 1)\n"));
  EXPECT_TRUE(server.WaitForLog("(ID: 2)\n"));

  // Pipelined requests are answered one by one, in order.
  first.Send(kOpMsg, "{}");
  first.Send(kOpCommand, CommandBody("", "ping"));
  first.Send(2011, "{}");
  EXPECT_EQ(DecodeReply(*first.Receive()).error, "unknown opcode: 1000");
  EXPECT_EQ(DecodeReply(*first.Receive()).ok, 1);
  EXPECT_EQ(DecodeReply(*first.Receive()).error, "unknown opcode: 2011");
  first.Close();
  second.Close();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(ServerConnectionTest, UnknownOpcodesAndUndecodableBodiesKeepTheConnection) {
  WireClient client(Server().Port());
  for (int32_t op : {kOpReply, kOpMsg, 2011, 0, -5, 3000}) {
    Reply reply = client.Call(op, "{}");
    EXPECT_EQ(reply.ok, 0);
    EXPECT_EQ(reply.error, "unknown opcode: " + std::to_string(op));
    EXPECT_TRUE(reply.documents_null);
  }
  for (auto [op, body] : std::vector<std::pair<int32_t, std::string>>{
           {kOpQuery, "{"},
           {kOpQuery, "[]"},
           {kOpStats, ""},
           {kOpStats, "[]"},
           {kOpQuery, R"({"Skip":1.5})"},
           {kOpQuery, R"({"Filter":"not base64!"})"},
           {kOpCommitTx, R"({"TxID":-1})"},
       }) {
    Reply reply = client.Call(op, body);
    EXPECT_EQ(reply.ok, 0) << body;
    EXPECT_FALSE(reply.error.empty()) << body;
  }
  // Keys in any letter case; null body is the all-zero record.
  EXPECT_EQ(client.Call(kOpStats, "null").ok, 1);
  Reply lower = client.Call(kOpQuery, R"({"database":"lc","collection":"c"})");
  EXPECT_EQ(lower.ok, 1);
  EXPECT_EQ(lower.documents.size(), 0u);
  EXPECT_FALSE(lower.documents_null);
}

TEST_F(ServerConnectionTest, BadLengthsCloseTheConnectionWithoutReply) {
  for (int32_t length : {15, 50331649, -1, 0}) {
    WireClient client(Server().Port());
    size_t from = Server().Log().size();
    client.SendRaw(FrameHeader(length, kOpQuery));
    EXPECT_TRUE(client.ClosedByPeer()) << length;
    EXPECT_TRUE(Server().WaitForLog(
        "[Server] Read error: invalid message length: " + std::to_string(length), from));
  }
  // The largest length is accepted: the server waits for the body.
  WireClient big(Server().Port());
  big.SendRaw(FrameHeader(50331648, kOpQuery));
  big.SendRaw("{}");
  EXPECT_FALSE(big.Receive(std::chrono::milliseconds(300)));
  size_t from = Server().Log().size();
  big.Close();
  EXPECT_TRUE(Server().WaitForLog("[Server] Read error: unexpected end of stream", from));
}

// A stream may end between two frames, or after a whole header before the
// first byte of its non-empty body, without a log line; a stream that ends
// inside a header or a body is logged. A server of its own, so that no
// other test's connection logs in between.
TEST(ServerConnectionEndTest, CleanEndsLogNothingButATruncatedFrameIsLogged) {
  ServerProcess server;
  server.Start();
  WireClient observer(server.Port());  // connection 1
  {
    WireClient client(server.Port());
    EXPECT_EQ(client.Call(kOpCommand, CommandBody("", "ping")).ok, 1);
  }
  ASSERT_TRUE(WaitUntilServed(server, 2, observer));
  {
    WireClient client(server.Port());
    client.SendRaw(FrameHeader(40, kOpQuery));
  }
  ASSERT_TRUE(WaitUntilServed(server, 3, observer));
  EXPECT_EQ(server.Log().find("Read error"), std::string::npos) << server.Log();

  int conn_id = 3;
  for (const std::string& cut :
       {FrameHeader(40, kOpQuery).substr(0, 7), FrameHeader(40, kOpQuery) + "{"}) {
    const size_t before = server.Log().size();
    {
      WireClient client(server.Port());
      client.SendRaw(cut);
    }
    ASSERT_TRUE(WaitUntilServed(server, ++conn_id, observer));
    std::string log = server.Log().substr(before);
    EXPECT_NE(log.find("[Server] Read error: unexpected end of stream\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Read error"), log.rfind("Read error")) << log;
  }
  observer.Close();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(ServerConnectionTest, StalledClientsDoNotDelayOthers) {
  // One client stops in the middle of a header, another never reads its
  // replies (its socket buffers fill up and the server blocks writing).
  WireClient half(Server().Port());
  half.SendRaw(FrameHeader(100, kOpQuery).substr(0, 9));
  WireClient deaf(Server().Port());
  std::string big_doc = R"({"pad":")" + std::string(200000, 'x') + R"("})";
  ASSERT_EQ(deaf.Call(kOpInsert, InsertBody("stall", "c", {big_doc})).ok, 1);
  // About 30 KB of requests, which the socket buffers hold; the replies
  // (about 50 MB) do not fit.
  for (int i = 0; i < 200; ++i) deaf.Send(kOpQuery, QueryBody("stall", "c"));
  WireClient live(Server().Port());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(live.Call(kOpInsert, InsertBody("stall", "d", {R"({"i":1})"})).ok, 1);
  }
}

TEST_F(ServerConnectionTest, AThousandConcurrentConnections) {
  constexpr int kConnections = 1000;
  std::vector<WireClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) clients.emplace_back(Server().Port());
  for (WireClient& c : clients) c.Send(kOpCommand, CommandBody("", "ping"));
  int answered = 0;
  for (WireClient& c : clients) {
    std::optional<Frame> reply = c.Receive();
    if (reply && DecodeReply(*reply).ok == 1) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
  Reply stats = clients.back().Call(kOpStats, "{}");
  ASSERT_EQ(stats.documents.size(), 1u);
  EXPECT_NE(stats.documents[0].find("\"connection_count\":"), std::string::npos);
}

TEST(ServerMaxConnectionsTest, TheConfiguredMaximumIsNotEnforced) {
  ServerProcess server(ServerOptions{.extra_config = "", .write_config = false});
  std::ofstream(server.ConfigPath())
      << "[server]\nlisten_addr = 127.0.0.1:" << server.Port()
      << "\nmax_connections = 1\n[storage]\ndata_dir = " << server.DataDir() << "\n";
  server.Start();
  EXPECT_TRUE(server.WaitForLog("(max connections: 1)"));
  WireClient a(server.Port()), b(server.Port()), c(server.Port());
  for (WireClient* client : {&a, &b, &c}) {
    EXPECT_EQ(client->Call(kOpCommand, CommandBody("", "ping")).ok, 1);
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
