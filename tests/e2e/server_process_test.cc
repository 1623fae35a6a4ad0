// The server program: command line, console lines, configuration file,
// signals and exit statuses.

#include "support/server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

// The console lines up to the listener, for a config that names `port`.
std::string StartupLines(const ServerProcess& server, uint16_t port) {
  return "CORVANE Server Starting...\nVersion: 1.0.0\nLoading config from: " + server.ConfigPath() +
         "...\n  Server: listen=127.0.0.1:" + std::to_string(port) +
         ", max_conns=1000\n  Storage: data_dir=" + server.DataDir() +
         "\nRecovering from WAL...\nRecovery complete.\n";
}
std::string StartupLines(const ServerProcess& server) {
  return StartupLines(server, server.Port());
}

// A config that names a free port, so that the lines can be known up front.
ServerOptions PortBeforeStart() { return {.extra_config = "", .port_before_start = true}; }

TEST(ServerProcessTest, ConsoleLinesAndExitStatusForEachSignal) {
  for (auto [signal, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    ServerProcess server(PortBeforeStart());
    server.Start();
    EXPECT_EQ(server.Stdout(), StartupLines(server));
    EXPECT_NE(server.Log().find("[Recover] Last checkpoint LSN: 0"), std::string::npos);
    EXPECT_NE(server.Log().find("[Recover] Applied 0 WAL entries"), std::string::npos);
    EXPECT_NE(server.Log().find("[Server] Listening on 127.0.0.1:" + std::to_string(server.Port()) +
                                " (max connections: 1000)"),
              std::string::npos);

    EXPECT_EQ(server.Stop(signal), 0);
    EXPECT_EQ(server.Stdout(), StartupLines(server) + "\nReceived signal: " + name +
                                   ", shutting down...\nCORVANE Server stopped.\n");
    EXPECT_NE(server.Log().find("[Server] Shutting down storage engine..."), std::string::npos);
  }
}

// Port 0 asks the system for a port: the listening line names the port the
// server got, clients reach it there, and the config's own line stays as
// written.
TEST(ServerProcessTest, PortZeroListensOnThePortTheSystemGives) {
  ServerProcess server;
  server.Start();  // reads the port from the listening line
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(server.Stdout(), StartupLines(server, 0));
  EXPECT_NE(server.Log().find("[Server] Listening on 127.0.0.1:" + std::to_string(server.Port()) +
                              " (max connections: 1000)\n"),
            std::string::npos)
      << server.Log();
  WireClient client(server.Port());
  EXPECT_EQ(client.Call(kOpCommand, CommandBody("", "ping")).ok, 1);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ServerProcessTest, LogLinesCarryTheDateAndTimePrefix) {
  ServerProcess server;
  server.Start();
  std::string log = server.Log();
  std::string first = log.substr(0, log.find('\n'));
  // "YYYY/MM/DD HH:MM:SS [Recover] ..."
  ASSERT_GE(first.size(), 20u);
  for (size_t i : {4u, 7u}) EXPECT_EQ(first[i], '/') << first;
  EXPECT_EQ(first[10], ' ');
  for (size_t i : {13u, 16u}) EXPECT_EQ(first[i], ':') << first;
  EXPECT_EQ(first.substr(19, 2), " [") << first;
}

TEST(ServerProcessTest, OptionSpellings) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--config", "CONFIG"}, {"-config=CONFIG"}, {"--config=CONFIG"}}) {
    ServerProcess server;
    for (std::string& a : args) {
      if (size_t at = a.find("CONFIG"); at != std::string::npos) {
        a.replace(at, 6, server.ConfigPath());
      }
    }
    server.Launch(args);
    ASSERT_TRUE(server.WaitForLog("[Server] Listening on")) << server.Log();
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

TEST(ServerProcessTest, HelpVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // on standard error
    std::string out;      // all of standard output
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, 0, "Usage of", ""},
           {{"--help"}, 0, "config file path (default \"./config.ini\")", ""},
           {{"-version"}, 0, "", "corvane version 1.0.0\n"},
           {{"--version"}, 0, "", "corvane version 1.0.0\n"},
           {{"-bogus"}, 2, "flag provided but not defined: -bogus", ""},
           {{"-config"}, 2, "flag needs an argument: -config", ""},
           {{"extra"}, 2, "unexpected argument: extra", ""},
           {{"-config", "x.ini", "extra"}, 2, "unexpected argument: extra", ""},
           {{"--", "extra"}, 2, "unexpected argument: extra", ""},
       }) {
    ServerProcess server;
    server.Launch(c.args);
    EXPECT_EQ(server.WaitExit(), c.status) << c.args[0];
    EXPECT_NE(server.Log().find(c.message), std::string::npos) << server.Log();
    if (c.status == 2 || c.args[0] == "-h") {
      // The list names every option.
      for (const char* option : {"-config string", "-h, -help", "-version"}) {
        EXPECT_NE(server.Log().find(option), std::string::npos) << option << server.Log();
      }
    }
    EXPECT_EQ(server.Stdout(), c.out);
    EXPECT_FALSE(std::filesystem::exists(server.Dir() + "/x.ini"));
  }
}

// A server that cannot listen serves nothing: it stops storage in order and
// exits non-zero instead of running on.
TEST(ServerProcessTest, PortAlreadyTakenStopsWithNonZeroStatus) {
  ServerProcess server(PortBeforeStart());
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.Port());
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  server.Launch({"-config", server.ConfigPath()});
  EXPECT_EQ(server.WaitExit(), 1) << server.Log();
  EXPECT_NE(server.Log().find("Server error: failed to listen on 127.0.0.1:" +
                              std::to_string(server.Port()) + ": "),
            std::string::npos)
      << server.Log();
  EXPECT_NE(server.Log().find("[Server] Shutting down storage engine..."), std::string::npos)
      << server.Log();
  EXPECT_EQ(server.Stdout(), StartupLines(server) + "CORVANE Server stopped.\n");
  ::close(holder);

  // The storage was closed in order: the next start on the same directory
  // comes up normally.
  server.Start();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// The load tool beside the server: -h prints its usage rather than asking
// for a value after "-h".
TEST(LoadToolTest, HelpPrintsUsage) {
  for (const char* flag : {"-h", "--help"}) {
    std::string command = BinDir() + "/corvane-bench " + flag + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.rfind("Usage: corvane-bench ", 0), 0u) << out;
    for (const char* option : {"-docs N", "-seconds S", "-only LIST", "-conns C"}) {
      EXPECT_NE(out.find(option), std::string::npos) << option;
    }
  }
}

TEST(ServerProcessTest, ConfigLoadFailureExitsWithStatusOne) {
  ServerProcess server;
  std::string blocker = server.Dir() + "/not-a-directory";
  std::ofstream(blocker) << "x";
  server.Launch({"-config", blocker + "/config.ini"});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.Log().find("Config load failed: "), std::string::npos) << server.Log();
  EXPECT_EQ(server.Stdout(), "CORVANE Server Starting...\nVersion: 1.0.0\nLoading config from: " +
                                 blocker + "/config.ini...\n");
}

// A missing configuration file is created with the defaults. The default
// address is 0.0.0.0:8080; the test holds 127.0.0.1:8080 so that the server
// cannot listen beyond the loopback, and so ends by itself.
TEST(ServerProcessTest, MissingConfigIsCreated) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(8080);
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(holder, 1) == 0;

  ServerProcess server(ServerOptions{.extra_config = "", .write_config = false});
  std::string path = server.Dir() + "/fresh/config.ini";
  server.Launch({"-config", path});
  ASSERT_TRUE(server.WaitForLog("Server error: failed to listen on 0.0.0.0:8080: ") || !held)
      << server.Log();
  EXPECT_EQ(ReadFile(path),
            "; Corvane Configuration File\n[server]\nlisten_addr = 0.0.0.0:8080\n"
            "max_connections = 1000\n\n[storage]\ndata_dir = ./data\nwal_dir = ./data/wal\n\n"
            "[monitor]\nenable = true\n\n[auth]\ndefault_user = admin\n"
            "default_pass = quill472\n\n");
  EXPECT_TRUE(std::filesystem::exists(server.Dir() + "/data/wal"));
  if (held) {
    EXPECT_EQ(server.WaitExit(), 1);
  } else {
    EXPECT_EQ(server.Stop(SIGINT), 0);
  }
  ::close(holder);
}

TEST(ServerProcessTest, UnusableStorageStartsEmptyAndRefusesInserts) {
  ServerProcess server(ServerOptions{.extra_config = "", .write_config = false});
  std::string blocker = server.Dir() + "/data-is-a-file";
  std::ofstream(blocker) << "x";
  std::ofstream(server.ConfigPath()) << "[server]\nlisten_addr = 127.0.0.1:" << server.Port()
                                     << "\n[storage]\ndata_dir = " << blocker << "\n";
  server.Start();
  EXPECT_NE(server.Log().find("Recovery failed: init storage: "), std::string::npos)
      << server.Log();
  EXPECT_NE(server.Stdout().find("Recovering from WAL...\nStarting with empty state...\n"
                                 "Recovery complete.\n"),
            std::string::npos)
      << server.Stdout();
  EXPECT_NE(server.Log().find("[Server] Storage initialization failed: "), std::string::npos);
  EXPECT_NE(server.Log().find("[Server] Starting without WAL persistence support"),
            std::string::npos);

  WireClient client(server.Port());
  Reply insert = client.Call(kOpInsert, InsertBody("db", "c", {R"({"a":1})"}));
  EXPECT_EQ(insert.ok, 0);
  EXPECT_EQ(insert.error, "storage not initialized");
  Reply listing = client.Call(kOpCommand, CommandBody("", "listDatabases"));
  ASSERT_EQ(listing.documents.size(), 1u);
  EXPECT_EQ(listing.documents[0], R"({"databases":[]})");
  Reply update = client.Call(kOpUpdate, UpdateBody("db", "c", "{}", R"({"$set":{"a":2}})", true));
  EXPECT_EQ(update.ok, 1);
  EXPECT_EQ(update.n, 0);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// One data directory, one server: a second server on a directory in use
// exits with status 1, naming the directory and the holder, and touches
// nothing; once the holder is gone, killed or not, the directory is free.
TEST(ServerProcessTest, SecondServerOnTheSameDataDirectoryRefusesToStart) {
  ServerProcess first;
  first.Start();
  WireClient client(first.Port());
  ASSERT_EQ(client.Call(kOpInsert, InsertBody("db", "c", {R"({"a":1})"})).n, 1);

  ServerProcess second(ServerOptions{.extra_config = "", .write_config = false});
  std::ofstream(second.ConfigPath()) << "[server]\nlisten_addr = 127.0.0.1:" << second.Port()
                                     << "\n[storage]\ndata_dir = " << first.DataDir() << "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    second.Launch({"-config", second.ConfigPath()});
    EXPECT_EQ(second.WaitExit(), 1) << second.Log();
    EXPECT_NE(
        second.Log().find("Recovery failed: init storage: data directory " + first.DataDir() +
                          " is in use by another process (pid " + std::to_string(first.Pid()) +
                          "): " + first.DataDir() + "/LOCK is locked"),
        std::string::npos)
        << second.Log();
    EXPECT_EQ(second.Stdout().find("Recovery complete."), std::string::npos) << second.Stdout();
  }
  // The first server's log was left alone: it goes on appending, and every
  // acknowledged write survives its restart.
  ASSERT_EQ(client.Call(kOpInsert, InsertBody("db", "c", {R"({"a":2})"})).n, 1);
  client.Close();
  first.Kill();

  second.Start();
  WireClient after(second.Port());
  EXPECT_EQ(after.Call(kOpQuery, QueryBody("db", "c")).n, 2);
  EXPECT_EQ(second.Stop(SIGTERM), 0);
  first.Start();  // stopped cleanly, the second server let the directory go
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
