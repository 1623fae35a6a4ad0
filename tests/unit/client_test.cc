/*
 * Tests the client library against a scripted fake server on loopback. Each test lists the reply
 * bodies the server sends, one per request in order, then drives the client and checks either what
 * the client returned or the exact request frames the server recorded. FakeServer serves a single
 * connection on its own thread. Requests() joins that thread, so it is read only after the client
 * has closed or left scope. Request bodies are compared as exact JSON text, with document-valued
 * fields base64 encoded, so key order and field layout are part of what is checked.
 */
#include "corvane/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/base64.h"
#include "corvane/json/json_reader.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"

namespace corvane {
namespace {

using protocol::Message;

// A server on 127.0.0.1 that accepts one connection and, for each scripted
// reply, reads one request frame and answers with the reply body (in a
// frame whose ResponseTo is 42). The special reply kClose closes the
// connection after reading the request instead.
class FakeServer {
 public:
  // Matched by string equality against each scripted reply, so a reply body equal to this text
  // would be taken as a close.
  static constexpr const char* kClose = "<close>";

  // Binds to port 0 so the kernel picks a free port, which getsockname reads back for Addr(); the
  // thread starts only after port_ is set. Bind and listen failures are EXPECTs, so the test goes
  // on and the client's Connect then fails.
  explicit FakeServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeServer() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes an accept that never got a client
    // The listening socket is closed only after the thread has left accept, so Serve never uses a
    // closed descriptor.
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The requests received; read after the client has closed.
  const std::vector<Message>& Requests() {
    // Serve ends only once the client disconnects, so this join makes requests_ complete and
    // unshared when read; a second call finds the thread already joined and returns at once.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  // Accepts exactly one connection. Each scripted reply consumes one request, so a failed read, as
  // when the client closes early, ends the script with the remaining replies unsent.
  void Serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    protocol::SocketStream stream(fd);
    for (const std::string& reply : replies_) {
      Result<Message> request = protocol::ReadMessage(stream);
      if (!request.Ok()) break;
      requests_.push_back(*request);
      // The request is recorded before the close, so it still counts in Requests(); returning
      // skips the drain below.
      if (reply == kClose) {
        close(fd);
        return;
      }
      Message answer;
      answer.header = protocol::MsgHeader{0, 0, 42, protocol::kOpReply};
      answer.body = reply;
      if (!protocol::WriteMessage(stream, &answer).Ok()) break;
    }
    // Wait for the client to go away so it never sees an early close.
    char byte;
    // Blocks until the client closes its end (recv returns 0) or fails, which keeps the thread
    // alive until then.
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    close(fd);
  }

  std::vector<std::string> replies_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Message> requests_;
};

// A successful reply with no documents, accepted by every kind of request in these tests.
constexpr char kOk[] = R"({"OK":1,"N":0,"CursorID":0,"Documents":null,"ErrorMessage":""})";

// Builds a reply whose documents are base64 encoded; Reply(3, {}) gives "N":3 with "Documents":[].
std::string Reply(int n, const std::vector<std::string>& docs) {
  std::string out = "{\"OK\":1,\"N\":" + std::to_string(n) + ",\"CursorID\":0,\"Documents\":[";
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += ",";
    out += '"';
    out += EncodeBase64(docs[i]);
    out += '"';
  }
  return out + "],\"ErrorMessage\":\"\"}";
}

// A JSON text that does not parse is recorded as a test failure naming the text.
DocumentPtr Doc(const std::string& json) {
  Result<DocumentPtr> doc = ParseJSONDocument(json);
  EXPECT_TRUE(doc.Ok()) << json;
  return *doc;
}

// Wraps the base64 of a text in quotes, as document fields appear in request bodies. B64("null")
// is how a null document appears in Ping's Args, Update's Filter and Aggregate's Pipeline, whereas
// Query's null fields are a bare null.
std::string B64(const std::string& text) {
  std::string out = "\"";
  out += EncodeBase64(text);
  out += '"';
  return out;
}

TEST(ClientTest, BuildsEveryRequestAndNumbersThem) {
  // Fifteen replies, one per call below; Close sends no request, so it needs none.
  FakeServer server(std::vector<std::string>(15, kOk));
  std::vector<std::pair<int32_t, std::string>> want;
  {
    Client client(server.Addr());
    ASSERT_TRUE(client.Connect().Ok());
    ASSERT_TRUE(client.Ping().Ok());
    want.push_back({protocol::kOpCommand,
                    R"({"Database":"admin","Command":"ping","Args":)" + B64("null") + "}"});

    ASSERT_TRUE(client.Query("d", "c", nullptr, nullptr, nullptr, 0, 0).Ok());
    want.push_back({protocol::kOpQuery,
                    R"({"Database":"d","Collection":"c","Filter":null,"Sort":null,)"
                    R"("Projection":null,"Skip":0,"Limit":0})"});
    // The filter's keys arrive sorted ("a" before "b"), and the empty projection is still sent as
    // an encoded document, not null.
    ASSERT_TRUE(
        client.Query("d", "c", Doc(R"({"b":1,"a":"x"})"), Doc(R"({"a":-1})"), Doc("{}"), 2, 3)
            .Ok());
    want.push_back({protocol::kOpQuery, R"({"Database":"d","Collection":"c","Filter":)" +
                                            B64(R"({"a":"x","b":1})") + R"(,"Sort":)" +
                                            B64(R"({"a":-1})") + R"(,"Projection":)" + B64("{}") +
                                            R"(,"Skip":2,"Limit":3})"});

    ASSERT_TRUE(client.Insert("d", "c", {Doc(R"({"n":1.5})"), Doc("{}")}).Ok());
    want.push_back({protocol::kOpInsert, R"({"Database":"d","Collection":"c","Documents":[)" +
                                             B64(R"({"n":1.5})") + "," + B64("{}") + "]}"});
    ASSERT_TRUE(client.Update("d", "c", nullptr, Doc(R"({"$set":{"a":1}})"), true).Ok());
    want.push_back({protocol::kOpUpdate, R"({"Database":"d","Collection":"c","Filter":)" +
                                             B64("null") + R"(,"Update":)" +
                                             B64(R"({"$set":{"a":1}})") + R"(,"Multi":true})"});
    ASSERT_TRUE(client.Delete("d", "c", Doc(R"({"a":1})"), true).Ok());
    want.push_back({protocol::kOpDelete, R"({"Database":"d","Collection":"c","Filter":)" +
                                             B64(R"({"a":1})") + R"(,"JustOne":true})"});
    ASSERT_TRUE(client.SendCommand("d", "dropCollection", Doc(R"({"name":"c"})")).Ok());
    want.push_back({protocol::kOpCommand, R"({"Database":"d","Command":"dropCollection","Args":)" +
                                              B64(R"({"name":"c"})") + "}"});
    ASSERT_TRUE(client.CreateIndex("d", "c", "i", Doc(R"({"a":1})"), true).Ok());
    want.push_back(
        {protocol::kOpCreateIndex, R"({"Database":"d","Collection":"c","Name":"i","Keys":)" +
                                       B64(R"({"a":1})") + R"(,"Unique":true})"});
    ASSERT_TRUE(client.DropIndex("d", "c", "i").Ok());
    want.push_back({protocol::kOpDropIndex, R"({"Database":"d","Collection":"c","Name":"i"})"});
    Result<Value> pipeline = ParseJSON(R"([{"$match":{}},{"$limit":2}])");
    ASSERT_TRUE(client.Aggregate("d", "c", pipeline->AsArray()).Ok());
    want.push_back({protocol::kOpAggregate, R"({"Database":"d","Collection":"c","Pipeline":)" +
                                                B64(R"([{"$match":{}},{"$limit":2}])") + "}"});
    ASSERT_TRUE(client.Aggregate("d", "c", nullptr).Ok());
    want.push_back({protocol::kOpAggregate,
                    R"({"Database":"d","Collection":"c","Pipeline":)" + B64("null") + "}"});
    ASSERT_TRUE(client.BeginTransaction("d").Ok());
    want.push_back({protocol::kOpBeginTx, R"({"Database":"d"})"});
    // The largest 64-bit value must reach the body with all its digits.
    ASSERT_TRUE(client.CommitTransaction("d", 18446744073709551615ULL).Ok());
    want.push_back({protocol::kOpCommitTx, R"({"Database":"d","TxID":18446744073709551615})"});
    ASSERT_TRUE(client.AbortTransaction("d", 7).Ok());
    want.push_back({protocol::kOpAbortTx, R"({"Database":"d","TxID":7})"});
    ASSERT_TRUE(client.Authenticate("u", "p").Ok());
    want.push_back({protocol::kOpAuth, R"({"Username":"u","Password":"p"})"});
    ASSERT_TRUE(client.Close().Ok());
  }
  const std::vector<Message>& got = server.Requests();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Request ids start at 1 and rise by one per request; ResponseTo is always 0 from the client.
    EXPECT_EQ(got[i].header.request_id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(got[i].header.response_to, 0);
    EXPECT_EQ(got[i].header.op_code, want[i].first) << i;
    EXPECT_EQ(got[i].body, want[i].second) << i;
  }
}

TEST(ClientTest, SendsIdentifiersAndDatesInExtendedForm) {
  FakeServer server({kOk});
  {
    Client client(server.Addr());
    ASSERT_TRUE(client.Connect().Ok());
    // The identifier and date in extended JSON form must be sent back in the same form after
    // parsing.
    DocumentPtr filter = Doc(R"({"_id":{"$oid":"0123456789abcdef01234567"},)"
                             R"("at":{"$date":"2024-05-01T10:20:30Z"}})");
    ASSERT_TRUE(client.Delete("d", "c", filter, false).Ok());
  }
  // The client went out of scope above, so its connection is closed and Requests() can join.
  Result<protocol::DeleteRequest> req = protocol::DecodeDeleteRequest(server.Requests()[0].body);
  ASSERT_TRUE(req.Ok());
  EXPECT_EQ(*req->filter, R"({"_id":{"$oid":"0123456789abcdef01234567"},)"
                          R"("at":{"$date":"2024-05-01T10:20:30Z"}})");
}

TEST(ClientTest, ReadsReplies) {
  // Replies are consumed in call order: Query, Insert, four BeginTransaction, Authenticate,
  // GetStats, SendCommand.
  FakeServer server({
      Reply(5, {R"({"a":1})", "not json", "[1]"}),
      Reply(3, {}),
      Reply(0, {R"({"txID":1})"}),
      Reply(0, {R"({"txID":"7"})"}),
      Reply(0, {R"({"txID":-3})"}),
      kOk,
      Reply(0, {R"({"role":"admin","username":"admin"})"}),
      Reply(0, {"oops"}),
      Reply(0, {R"({"x":1})"}),
  });
  Client client(server.Addr());
  ASSERT_TRUE(client.Connect().Ok());
  Result<QueryResult> q = client.Query("d", "c", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(q.Ok()) << q.GetStatus().Message();
  EXPECT_EQ(q->n, 5);
  ASSERT_EQ(q->documents.size(), 3u);
  EXPECT_EQ(q->documents[0]->Find("a")->AsDouble(), 1.0);
  // Documents that are not JSON objects ("not json" and "[1]") come back as empty documents, not
  // as an error, so all three are kept.
  EXPECT_TRUE(q->documents[1]->Empty());
  EXPECT_TRUE(q->documents[2]->Empty());
  // Insert returns the reply's N, here 3.
  EXPECT_EQ(*client.Insert("d", "c", {Doc("{}")}), 3);

  // The transaction id is read from the first document's txID; a string, a negative number or no
  // document all give 0.
  EXPECT_EQ(*client.BeginTransaction("d"), 1u);
  EXPECT_EQ(*client.BeginTransaction("d"), 0u);  // not a number
  EXPECT_EQ(*client.BeginTransaction("d"), 0u);  // negative
  EXPECT_EQ(*client.BeginTransaction("d"), 0u);  // no document

  Result<DocumentPtr> auth = client.Authenticate("admin", "pw");
  ASSERT_TRUE(auth.Ok());
  EXPECT_EQ((*auth)->Find("role")->AsString(), "admin");
  Result<DocumentPtr> stats = client.GetStats();
  ASSERT_TRUE(stats.Ok());
  // The stats reply's only document is "oops", which is not JSON, so it comes back empty.
  EXPECT_TRUE((*stats)->Empty());

  Result<CommandResult> cmd = client.SendCommand("d", "listCollections", nullptr);
  ASSERT_TRUE(cmd.Ok());
  EXPECT_TRUE(cmd->ok);
  // The command's data is the first reply document as JSON text.
  EXPECT_EQ(cmd->data, R"({"x":1})");
}

TEST(ClientTest, ServerErrorCarriesTheMessage) {
  // An error reply, a body that is not a reply object, then a normal reply.
  FakeServer server({
      R"({"OK":0,"N":0,"CursorID":0,"Documents":null,"ErrorMessage":"collection not found"})",
      "[]",
      kOk,
  });
  Client client(server.Addr());
  ASSERT_TRUE(client.Connect().Ok());
  // OK of 0 becomes a failed status whose message is the server's text prefixed by "server error:
  // ".
  EXPECT_EQ(client.SendCommand("d", "collectionStats", nullptr).GetStatus().Message(),
            "server error: collection not found");
  // "[]" is read as a whole frame but fails to decode as a reply, so the next request still lines
  // up with its reply.
  Status decode = client.DropIndex("d", "c", "i");
  EXPECT_EQ(decode.Message().rfind("decode error: ", 0), 0u) << decode.Message();
  EXPECT_TRUE(client.Ping().Ok());  // the connection is still in step
}

// The reply carries only the server's message; the client gives the
// shared errors and an existing index their codes, which the restore tool
// branches on, and keeps the text as it was.
TEST(ClientTest, ServerErrorsCarryTheirCodes) {
  struct Case {
    std::string message;
    std::function<bool(const Status&)> recognised;
  };
  // The exact texts "collection not found" and "duplicate key error" get their shared codes, and
  // "index already exists" keeps its code with the index name after it; "collection not found: x"
  // and "index not found" stay generic.
  const std::vector<Case> cases = {
      {"collection not found", [](const Status& s) { return s.Is(kErrCollectionNotFound); }},
      {"duplicate key error", [](const Status& s) { return s.Is(kErrDuplicateKey); }},
      {"index already exists: a_1", [](const Status& s) { return s.IsAlreadyExists(); }},
      {"index not found: a_1", [](const Status& s) { return s.Code() == ErrorCode::kGeneric; }},
      {"collection not found: x", [](const Status& s) { return s.Code() == ErrorCode::kGeneric; }},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) {
    replies.push_back(R"({"OK":0,"N":0,"CursorID":0,"Documents":null,"ErrorMessage":")" +
                      c.message + R"("})");
  }
  FakeServer server(replies);
  Client client(server.Addr());
  ASSERT_TRUE(client.Connect().Ok());
  for (const Case& c : cases) {
    // Every case goes through CreateIndex; the message must keep the server's text unchanged after
    // the prefix.
    Status s = client.CreateIndex("d", "c", "a_1", Doc(R"({"a":1})"), false);
    EXPECT_EQ(s.Message(), "server error: " + c.message);
    EXPECT_TRUE(c.recognised(s)) << c.message;
  }
}

TEST(ClientTest, ClosedConnectionIsAReadErrorAndStaysBroken) {
  FakeServer server({FakeServer::kClose});
  Client client(server.Addr());
  ASSERT_TRUE(client.Connect().Ok());
  // The server reads the request and closes, so the client's read of the reply hits end of stream.
  Status first = client.Ping();
  EXPECT_EQ(first.Message(), "read error: end of stream");
  // Once broken, the connection is not reused: the next call fails already on writing.
  Status later = client.Ping();
  EXPECT_FALSE(later.Ok());
  EXPECT_EQ(later.Message().rfind("write error: ", 0), 0u) << later.Message();
}

TEST(ClientTest, OversizedRequestIsRefusedBeforeSending) {
  FakeServer server({kOk});
  Client client(server.Addr());
  ASSERT_TRUE(client.Connect().Ok());
  DocumentPtr big = DocumentValue::Make();
  // A 37 MiB string (37 << 20 bytes), too large for one message.
  big->Put("s", Value::String(std::string(37 << 20, 'a')));
  Status s = client.Insert("d", "c", {big}).GetStatus();
  EXPECT_EQ(s.Message().rfind("write error: message too large: ", 0), 0u) << s.Message();
  EXPECT_TRUE(client.Ping().Ok());
  ASSERT_TRUE(client.Close().Ok());
  // Only the Ping reached the server, so the oversized insert was refused before any byte was
  // written and the connection stayed usable.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientTest, ConnectFailuresNameTheAddress) {
  // A port that was just free: bind, read the port, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Closing frees the port again, so a connect to it is refused.
  close(fd);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // A refused port, an address with no port and a malformed address each fail with a message
  // starting "failed to connect to" and the address as given.
  for (const std::string& a : {addr, std::string("127.0.0.1"), std::string("1:2:3")}) {
    Client client(a);
    Status s = client.Connect();
    EXPECT_EQ(s.Message().rfind("failed to connect to " + a + ": ", 0), 0u) << s.Message();
  }
  Client unconnected(addr);
  // A client that never connected fails at the write with "not connected", and closing it still
  // succeeds.
  EXPECT_EQ(unconnected.Ping().Message(), "write error: not connected");
  EXPECT_TRUE(unconnected.Close().Ok());
}

}  // namespace
}  // namespace corvane
