// Disk faults during a log append, injected by the preloaded fault shim
// (tests/fault/fault_shim.cc): a failing write, a full disk and a failing
// sync. The writing client gets an error reply; from then on every request
// is refused with a clear error, even once the disk is healthy again (after
// a failed sync the kernel may have dropped the data, and memory may already
// show the failed change, so neither writes nor reads can be answered
// truthfully); after a restart the state is exactly the acknowledged one.

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {
namespace {

std::vector<std::string> Names(WireClient& client) {
  Reply reply = client.Call(kOpQuery, QueryBody("fault", "c", std::nullopt, R"({"name":1})",
                                                R"({"_id":0,"name":1,"n":1})"));
  EXPECT_EQ(reply.ok, 1) << reply.error;
  return reply.documents;
}

void SetFault(const ServerProcess& server, const std::string& word) {
  std::ofstream(server.dir() + "/fault") << word;
}

// Starts the server with the shim preloaded; the variables only reach the
// child process.
void StartWithShim(ServerProcess& server) {
  ::setenv("LD_PRELOAD", (BinDir() + "/libcorvane_fault_shim.so").c_str(), 1);
  ::setenv("CORVANE_FAULT_FILE", (server.dir() + "/fault").c_str(), 1);
  server.Start();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("CORVANE_FAULT_FILE");
}

class DiskFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DiskFaultTest, FailedAppendIsAnErrorAndEverythingIsRefusedUntilRestart) {
  ServerProcess server;
  StartWithShim(server);
  const std::vector<std::string> acknowledged = {R"({"n":2,"name":"a"})", R"({"n":1,"name":"b"})"};
  {
    WireClient c(server.port());
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("fault", "c", {R"({"name":"a","n":1})", R"({"name":"b","n":1})"})).n, 2);
    ASSERT_EQ(c.Call(kOpUpdate, UpdateBody("fault", "c", R"({"name":"a"})", R"({"$inc":{"n":1}})", false)).n, 1);
    ASSERT_EQ(Names(c), acknowledged);

    SetFault(server, GetParam());
    Reply failed = c.Call(kOpInsert, InsertBody("fault", "c", {R"({"name":"c"})"}));
    EXPECT_EQ(failed.ok, 0);
    EXPECT_NE(failed.error.find("WAL write failed"), std::string::npos) << failed.error;

    // The disk is fine again: the log stays refused and every request, on
    // this connection or a new one, says so.
    SetFault(server, "none");
    WireClient other(server.port());
    std::vector<std::pair<int32_t, std::string>> requests = {
        {kOpInsert, InsertBody("fault", "c", {R"({"name":"d"})"})},
        {kOpUpdate, UpdateBody("fault", "c", R"({"name":"a"})", R"({"$inc":{"n":1}})", false)},
        {kOpUpdate, UpdateBody("fault", "c", R"({"name":"b"})", R"({"$set":{"n":9}})", true)},
        {kOpDelete, DeleteBody("fault", "c", R"({"name":"b"})", false)},
        {kOpCreateIndex, CreateIndexBody("fault", "c", "n_1", R"({"n":1})", false)},
        {kOpCommand, CommandBody("fault", "createCollection", R"({"name":"other"})")},
        {kOpCommand, CommandBody("fault", "dropCollection", R"({"name":"c"})")},
        {kOpQuery, QueryBody("fault", "c")},
    };
    for (WireClient* client : {&c, &other}) {
      for (const auto& [op, body] : requests) {
        Reply r = client->Call(op, body);
        EXPECT_EQ(r.ok, 0) << "op " << op << " answered after a failed log append: " << body;
        EXPECT_NE(r.error.find("write-ahead log unusable"), std::string::npos) << r.error;
      }
    }
  }

  // Restarts without the shim hold exactly the acknowledged state, and the
  // log takes writes again, also behind a torn record left by the fault.
  server.Kill();
  server.Start();
  {
    WireClient c(server.port());
    EXPECT_EQ(Names(c), acknowledged);
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("fault", "c", {R"({"n":5,"name":"e"})"})).n, 1);
  }
  server.Kill();
  server.Start();
  WireClient c(server.port());
  EXPECT_EQ(Names(c), (std::vector<std::string>{R"({"n":2,"name":"a"})", R"({"n":1,"name":"b"})",
                                                R"({"n":5,"name":"e"})"}));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultTest,
                         ::testing::Values("write-eio", "write-enospc", "sync-eio"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

}  // namespace
}  // namespace corvane::e2e
