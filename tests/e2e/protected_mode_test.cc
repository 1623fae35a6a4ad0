// Protected mode: with no authentication enforced, peers that are not on
// the server's machine get one refusal and are closed. The peer that is not
// loopback lives in a network namespace the test makes (net_namespaces.h);
// no other address is ever used.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "support/net_namespaces.h"
#include "support/program_run.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// Replies and shell output are compared with this whole message, so any change to its wording has
// to be made here too.
constexpr std::string_view kRefusal =
    "protected mode: this server enforces no authentication and accepts connections from this "
    "machine only; set require_auth = true (and a password) or protected_mode = false under "
    "[server]";

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches are each counted.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One network namespace pair is shared by every test in the suite.
class ProtectedModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Unavailable() returns an empty reason when namespaces can be made; otherwise `namespaces_`
    // stays null and SetUp skips each test with that reason.
    if (NamespacePair::Unavailable().empty()) namespaces_ = std::make_unique<NamespacePair>();
  }
  static void TearDownTestSuite() { namespaces_.reset(); }

  void SetUp() override {
    if (namespaces_ == nullptr) GTEST_SKIP() << NamespacePair::Unavailable();
  }

  // A server inside the server namespace, listening on every address.
  std::unique_ptr<ServerProcess> StartServer(const std::string& extra_config) {
    auto server = std::make_unique<ServerProcess>(ServerOptions{extra_config, true},
                                                  ServerPlace{"0.0.0.0", namespaces_->InServer()});
    server->Start();
    return server;
  }

  // A connection from the client namespace, a peer that is not loopback.
  WireClient RemoteClient(const ServerProcess& server) {
    // A negative descriptor means the connection failed, and that is turned into an exception.
    int fd = namespaces_->ConnectFromClient(NamespacePair::kServerAddress, server.Port());
    if (fd < 0) throw std::runtime_error("cannot connect from the client namespace");
    return WireClient::Adopt(fd);
  }

  // The shell in `side`'s namespace, connecting to host:port, running `input`.
  ProgramRun Shell(const std::vector<std::string>& side, const std::string& host,
                   const ServerProcess& server, const std::string& input) {
    // `side` is the command prefix that runs the shell inside one namespace; the shell's own
    // arguments are appended after it.
    std::vector<std::string> argv = side;
    for (const std::string& word :
         {BinDir() + "/corvanecli", std::string("-config"), server.Dir() + "/shell.ini",
          std::string("-host"), host, std::string("-port"), std::to_string(server.Port())}) {
      argv.push_back(word);
    }
    return RunProgram(argv, input);
  }

  static std::unique_ptr<NamespacePair> namespaces_;
};

std::unique_ptr<NamespacePair> ProtectedModeTest::namespaces_;

TEST_F(ProtectedModeTest, RemotePeerGetsOneRefusalAndIsClosedLoopbackIsServed) {
  auto server = StartServer("");
  EXPECT_NE(server->Log().find("[Server] Protected mode on: authentication is not enforced"),
            std::string::npos);

  WireClient remote = RemoteClient(*server);
  Reply reply = remote.Call(kOpQuery, QueryBody("shop", "users"));
  EXPECT_EQ(reply.ok, 0);
  EXPECT_EQ(reply.error, kRefusal);
  // After its single refusal the server closes the connection.
  EXPECT_TRUE(remote.ClosedByPeer());

  // The shell prints the refusal as it prints any server error.
  ProgramRun refused =
      Shell(namespaces_->InClient(), NamespacePair::kServerAddress, *server, "show dbs\n");
  EXPECT_EQ(refused.err, "Ping failed: server error: " + std::string(kRefusal) + "\n");

  // A peer on the server's own machine is served as before.
  ProgramRun local =
      Shell(namespaces_->InServer(), "127.0.0.1", *server, "db.users.insertOne({\"a\": 1})\n");
  EXPECT_NE(local.out.find("Connected!"), std::string::npos) << local.err;
  EXPECT_NE(local.out.find("Inserted 1 document(s)"), std::string::npos) << local.err;
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// Three connections come from the same client address, and only the first refusal is logged.
TEST_F(ProtectedModeTest, RefusalsAreLoggedOncePerAddressPerMinute) {
  auto server = StartServer("");
  for (int i = 0; i < 3; ++i) {
    WireClient remote = RemoteClient(*server);
    EXPECT_EQ(remote.Call(kOpCommand, CommandBody("admin", "ping")).error, kRefusal);
    EXPECT_TRUE(remote.ClosedByPeer());
  }
  // The log is checked only after Stop, so every line the server wrote is there.
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(Count(server->Log(), "Protected mode: refused"), 1u) << server->Log();
  EXPECT_NE(
      server->Log().find(std::string("Protected mode: refused ") + NamespacePair::kClientAddress),
      std::string::npos);
}

TEST_F(ProtectedModeTest, OptOutServesEveryPeer) {
  auto server = StartServer("[server]\nprotected_mode = false\n");
  EXPECT_NE(server->Log().find("[Server] Protected mode off (protected_mode = false)"),
            std::string::npos);
  WireClient remote = RemoteClient(*server);
  EXPECT_EQ(remote.Call(kOpInsert, InsertBody("shop", "users", {"{\"a\":1}"})).ok, 1);
  EXPECT_EQ(remote.Call(kOpQuery, QueryBody("shop", "users")).n, 1);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(server->Log().find("Protected mode: refused"), std::string::npos);
}

TEST_F(ProtectedModeTest, RequiredAuthenticationServesRemotePeers) {
  // With a password set and authentication required, protected mode turns off and no warning about
  // the built-in password is logged.
  auto server = StartServer("[auth]\ndefault_pass = s3cret-pass\nrequire_auth = true\n");
  EXPECT_NE(server->Log().find("[Server] Protected mode off: authentication is enforced"),
            std::string::npos);
  WireClient remote = RemoteClient(*server);
  // Ping is answered before authentication, while a query is refused until the auth call succeeds.
  EXPECT_EQ(remote.Call(kOpCommand, CommandBody("admin", "ping")).ok, 1);
  EXPECT_EQ(remote.Call(kOpQuery, QueryBody("shop", "users")).error, "authentication required");
  EXPECT_EQ(remote.Call(kOpAuth, AuthBody("admin", "s3cret-pass")).ok, 1);
  EXPECT_EQ(remote.Call(kOpQuery, QueryBody("shop", "users")).ok, 1);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(server->Log().find("Protected mode: refused"), std::string::npos);
  EXPECT_EQ(server->Log().find("built-in password"), std::string::npos);
}

// Needs no namespaces: it runs on loopback.
TEST(BuiltInPasswordTest, RequiredAuthenticationWithTheBuiltInPasswordIsWarnedAbout) {
  // require_auth is on but default_pass is not set, which is what should trigger the warning.
  ServerProcess server({"[auth]\nrequire_auth = true\n", true});
  server.Start();
  EXPECT_NE(server.Log().find("[Server] Warning: require_auth is on but default_pass is still "
                              "the built-in password"),
            std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
