// Connections: ids, one reply per request in order, bad frames, many
// concurrent and stalled clients.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

std::string LengthOnlyHeader(int32_t length) {
  std::string frame;
  for (int32_t v : {length, 1, 0, kOpQuery}) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  return frame;
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    server_->Start();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
    delete server_;
  }
  static ServerProcess* server_;
};

ServerProcess* ServerConnectionTest::server_ = nullptr;

// Runs first in this suite (gtest keeps declaration order): the server's
// first two connections are ours.
TEST_F(ServerConnectionTest, ConnectionIdsAnswerEveryRequestInOrder) {
  WireClient first(server_->port());
  WireClient second(server_->port());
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
  EXPECT_TRUE(server_->WaitForLog("[Server] New connection from 127.0.0.1:"));
  EXPECT_TRUE(server_->WaitForLog("(ID: 1)\n"));
  EXPECT_TRUE(server_->WaitForLog("(ID: 2)\n"));

  // Pipelined requests are answered one by one, in order.
  first.Send(kOpMsg, "{}");
  first.Send(kOpCommand, CommandBody("", "ping"));
  first.Send(2011, "{}");
  EXPECT_EQ(DecodeReply(*first.Receive()).error, "unknown opcode: 1000");
  EXPECT_EQ(DecodeReply(*first.Receive()).ok, 1);
  EXPECT_EQ(DecodeReply(*first.Receive()).error, "unknown opcode: 2011");
}

TEST_F(ServerConnectionTest, UnknownOpcodesAndUndecodableBodiesKeepTheConnection) {
  WireClient client(server_->port());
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
    WireClient client(server_->port());
    size_t from = server_->Log().size();
    client.SendRaw(LengthOnlyHeader(length));
    EXPECT_TRUE(client.ClosedByPeer()) << length;
    EXPECT_TRUE(server_->WaitForLog(
        "[Server] Read error: invalid message length: " + std::to_string(length), from));
  }
  // The largest length is accepted: the server waits for the body.
  WireClient big(server_->port());
  big.SendRaw(LengthOnlyHeader(50331648));
  big.SendRaw("{}");
  EXPECT_FALSE(big.Receive(std::chrono::milliseconds(300)));
  size_t from = server_->Log().size();
  big.Close();
  EXPECT_TRUE(server_->WaitForLog("[Server] Read error: unexpected end of stream", from));
}

TEST_F(ServerConnectionTest, CleanCloseLogsNothingButATruncatedFrameIsLogged) {
  size_t from = server_->Log().size();
  {
    WireClient client(server_->port());
    EXPECT_EQ(client.Call(kOpCommand, CommandBody("", "ping")).ok, 1);
  }
  {
    WireClient client(server_->port());
    client.SendRaw(LengthOnlyHeader(40).substr(0, 7));
  }
  EXPECT_TRUE(server_->WaitForLog("[Server] Read error: ", from));
  std::string log = server_->Log().substr(from);
  EXPECT_EQ(log.find("Read error"), log.rfind("Read error")) << log;
}

TEST_F(ServerConnectionTest, StalledClientsDoNotDelayOthers) {
  // One client stops in the middle of a header, another never reads its
  // replies (its socket buffers fill up and the server blocks writing).
  WireClient half(server_->port());
  half.SendRaw(LengthOnlyHeader(100).substr(0, 9));
  WireClient deaf(server_->port());
  std::string big_doc = R"({"pad":")" + std::string(200000, 'x') + R"("})";
  ASSERT_EQ(deaf.Call(kOpInsert, InsertBody("stall", "c", {big_doc})).ok, 1);
  // About 30 KB of requests, which the socket buffers hold; the replies
  // (about 50 MB) do not fit.
  for (int i = 0; i < 200; ++i) deaf.Send(kOpQuery, QueryBody("stall", "c"));
  WireClient live(server_->port());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(live.Call(kOpInsert, InsertBody("stall", "d", {R"({"i":1})"})).ok, 1);
  }
}

TEST_F(ServerConnectionTest, AThousandConcurrentConnections) {
  constexpr int kConnections = 1000;
  std::vector<WireClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) clients.emplace_back(server_->port());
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
  std::ofstream(server.config_path()) << "[server]\nlisten_addr = 127.0.0.1:" << server.port()
                                      << "\nmax_connections = 1\n[storage]\ndata_dir = "
                                      << server.data_dir() << "\n";
  server.Start();
  EXPECT_TRUE(server.WaitForLog("(max connections: 1)"));
  WireClient a(server.port()), b(server.port()), c(server.port());
  for (WireClient* client : {&a, &b, &c}) {
    EXPECT_EQ(client->Call(kOpCommand, CommandBody("", "ping")).ok, 1);
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
