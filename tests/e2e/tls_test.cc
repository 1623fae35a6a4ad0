// TLS on the wire, with the client library and the shell: a good
// certificate, a wrong host, an expired certificate, an unknown CA, a plain
// client on the TLS port, and client certificates. Every key and
// certificate is made by the test (support/test_certs.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvane/client/client.h"
#include "support/program_run.h"
#include "support/server_process.h"
#include "support/test_certs.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

using ::testing::HasSubstr;

// Each test gets a fresh temporary directory holding two certificate authorities and one server
// certificate; the tests start their own servers from these, and a server config never names
// other_ca_, so its certificates stand for an unknown issuer.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal; on success the same buffer holds the path of the created
    // directory.
    char pattern[] = "/tmp/corvane-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ca_ = std::make_unique<TestCA>(dir_, "good");
    other_ca_ = std::make_unique<TestCA>(dir_, "other");
    server_cert_ = ca_->Issue("server", {"localhost", "IP:127.0.0.1"});
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A server speaking TLS with `cert`; `extra` adds [server] lines.
  std::unique_ptr<ServerProcess> StartServer(const CertFiles& cert, const std::string& extra = "") {
    // `extra` is appended after the key line, so its settings land in the same [server] section as
    // the certificate and key paths.
    auto server = std::make_unique<ServerProcess>(ServerOptions{
        "[server]\ntls_cert_file = " + cert.cert + "\ntls_key_file = " + cert.key + "\n" + extra,
        true});
    server->Start();
    return server;
  }

  // Connects the client library and pings; the first error, or OK.
  static Status ConnectAndPing(const std::string& addr, const TlsOptions& tls) {
    // The client lives only for this call, so each call makes a new connection and a new
    // handshake.
    Client client(addr, tls);
    // A failed Connect is returned unchanged, so callers can compare its exact message.
    CORVANE_RETURN_IF_ERROR(client.Connect());
    return client.Ping();
  }

  // Trusts only the given CA and sets no client certificate; MutualTls adds cert_file and key_file
  // to the result when it needs one.
  TlsOptions Trusting(const TestCA& ca) const {
    TlsOptions tls;
    tls.enabled = true;
    tls.ca_file = ca.CertPath();
    return tls;
  }

  ProgramRun Shell(const ServerProcess& server, std::vector<std::string> args,
                   const std::string& input) {
    // The shell reads the server's own config file, and the test's flags are appended after
    // -config.
    std::vector<std::string> argv = {BinDir() + "/corvanecli", "-config", server.ConfigPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
  }

  std::string dir_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<TestCA> other_ca_;
  CertFiles server_cert_;
};

TEST_F(TlsTest, GoodCertificateWithTheLibraryAndTheShell) {
  auto server = StartServer(server_cert_);
  EXPECT_THAT(server->Log(), HasSubstr("[Server] TLS on: certificate " + server_cert_.cert));
  const std::string addr = "127.0.0.1:" + std::to_string(server->Port());
  {
    Client client(addr, Trusting(*ca_));
    ASSERT_TRUE(client.Connect().Ok());
    ASSERT_TRUE(client.Ping().Ok());
    Result<int32_t> inserted = client.Insert("shop", "items", {DocumentValue::Make()});
    ASSERT_TRUE(inserted.Ok()) << inserted.GetStatus().Message();
    EXPECT_EQ(*inserted, 1);
    // A request larger than one TLS record crosses the bridge whole.
    std::vector<DocumentPtr> many;
    for (int i = 0; i < 2000; ++i) many.push_back(DocumentValue::Make());
    EXPECT_EQ(*client.Insert("shop", "items", many), 2000);
    Result<QueryResult> found = client.Query("shop", "items", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(found.Ok());
    // 2001 is the single document from the first insert plus the 2000 from the batch.
    EXPECT_EQ(found->n, 2001);
  }
  // The name in the certificate matches as well as the address.
  EXPECT_TRUE(ConnectAndPing("localhost:" + std::to_string(server->Port()), Trusting(*ca_)).Ok());

  // The shell is told to trust ca_ through -tls-ca; it must connect, run the query and write
  // nothing to stderr.
  ProgramRun shell = Shell(*server, {"-tls-ca", ca_->CertPath()},
                           "use shop\ndb.items.find({}, {limit: 1, projection: {_id: 0}})\n");
  EXPECT_THAT(shell.out, HasSubstr("Connected!\n"));
  EXPECT_THAT(shell.out, HasSubstr("[Found 2001 document(s)]"));
  EXPECT_EQ(shell.err, "");
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(TlsTest, PlainClientOnTheTlsPortIsClosedWithoutAReply) {
  auto server = StartServer(server_cert_);
  // The log length before the plain connection, so WaitForLog only matches a handshake message
  // written after this point.
  const size_t from = server->Log().size();
  WireClient plain(server->Port());
  // The plain frame is not a TLS handshake; ClosedByPeer passes only if the connection closes with
  // no bytes coming back.
  plain.Send(kOpCommand, CommandBody("admin", "ping"));
  EXPECT_TRUE(plain.ClosedByPeer());
  EXPECT_TRUE(server->WaitForLog("[Server] TLS handshake with 127.0.0.1:", from)) << server->Log();
  // A TLS client without -tls is refused the same way.
  ProgramRun shell = Shell(*server, {}, "show dbs\n");
  EXPECT_THAT(shell.err, HasSubstr("Ping failed: read error: "));
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(TlsTest, CertificatesThatMustBeRefused) {
  struct Case {
    std::string name;
    CertFiles cert;
    const TestCA* trusted;
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"wrong host", ca_->Issue("elsewhere", {"db.example.internal", "IP:10.9.9.9"}), ca_.get(),
       "localhost", "tls: certificate verify failed: hostname mismatch"},
      {"wrong address", ca_->Issue("elsewhere2", {"db.example.internal"}), ca_.get(), "127.0.0.1",
       "tls: certificate verify failed: IP address mismatch"},
      {"expired",
       ca_->Issue("expired", {"localhost", "IP:127.0.0.1"}, std::chrono::hours(-48),
                  std::chrono::hours(-24)),
       ca_.get(), "127.0.0.1", "tls: certificate verify failed: certificate has expired"},
      {"unknown CA", server_cert_, other_ca_.get(), "127.0.0.1",
       "tls: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, because each case presents a different certificate; it is stopped at
    // the end of the iteration.
    auto server = StartServer(c.cert);
    const std::string addr = c.host + ":" + std::to_string(server->Port());
    Status status = ConnectAndPing(addr, Trusting(*c.trusted));
    // The library reports "failed to connect to <addr>: <reason>"; the shell below prints the same
    // text after "Failed to connect: ".
    EXPECT_EQ(status.Message(), "failed to connect to " + addr + ": " + c.error);
    const std::string port = std::to_string(server->Port());
    ProgramRun shell =
        Shell(*server, {"-host", c.host, "-port", port, "-tls-ca", c.trusted->CertPath()}, "");
    EXPECT_THAT(shell.err,
                HasSubstr("Failed to connect: failed to connect to " + addr + ": " + c.error));
    // -tls-insecure checks nothing, and says so.
    ProgramRun insecure =
        Shell(*server, {"-host", c.host, "-port", port, "-tls-insecure"}, "show dbs\n");
    EXPECT_THAT(insecure.out, HasSubstr("Connected!"));
    EXPECT_THAT(insecure.err, HasSubstr("Warning: -tls-insecure"));
    EXPECT_EQ(server->Stop(SIGTERM), 0);
  }
}

// The server trusts ca_ for client certificates and requires one, so connections are accepted only
// with a certificate issued by ca_.
TEST_F(TlsTest, MutualTls) {
  auto server = StartServer(
      server_cert_, "tls_ca_file = " + ca_->CertPath() + "\ntls_require_client_cert = true\n");
  EXPECT_THAT(server->Log(), HasSubstr(", client certificates required"));
  const std::string addr = "127.0.0.1:" + std::to_string(server->Port());
  TlsOptions with_cert = Trusting(*ca_);
  // Issued by the same CA the server is told to trust.
  CertFiles client_cert = ca_->Issue("client", {"app.client"});
  with_cert.cert_file = client_cert.cert;
  with_cert.key_file = client_cert.key;
  EXPECT_TRUE(ConnectAndPing(addr, with_cert).Ok());

  // The same trust settings with no client certificate are refused.
  EXPECT_FALSE(ConnectAndPing(addr, Trusting(*ca_)).Ok());
  TlsOptions foreign = Trusting(*ca_);
  // Issued by other_ca_, which the server does not trust, so the handshake is refused even though
  // the client trusts the server.
  CertFiles foreign_cert = other_ca_->Issue("foreign", {"app.client"});
  foreign.cert_file = foreign_cert.cert;
  foreign.key_file = foreign_cert.key;
  EXPECT_FALSE(ConnectAndPing(addr, foreign).Ok());

  ProgramRun shell = Shell(
      *server,
      {"-tls-ca", ca_->CertPath(), "-tls-cert", client_cert.cert, "-tls-key", client_cert.key},
      "db.items.insertOne({\"a\": 1})\n");
  EXPECT_THAT(shell.out, HasSubstr("Inserted 1 document(s)"));
  // Without -tls-cert and -tls-key the shell cannot complete the handshake; only the word "failed"
  // in stderr is checked.
  ProgramRun refused = Shell(*server, {"-tls-ca", ca_->CertPath()}, "show dbs\n");
  EXPECT_THAT(refused.err, HasSubstr("failed"));
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(TlsTest, AServerThatCannotLoadItsCertificateDoesNotStart) {
  // The certificate path names a file that does not exist, while the key is real, so only the
  // certificate load fails.
  ServerProcess server({"[server]\ntls_cert_file = " + dir_ +
                            "/missing.pem\ntls_key_file = " + server_cert_.key + "\n",
                        true});
  // Launch with an explicit -config, then WaitExit; the server must exit with status 1 and log
  // why.
  server.Launch({"-config", server.ConfigPath()});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_THAT(server.Log(),
              HasSubstr("TLS setup failed: tls: cannot load certificate " + dir_ + "/missing.pem"));
}

}  // namespace
}  // namespace corvane::e2e
