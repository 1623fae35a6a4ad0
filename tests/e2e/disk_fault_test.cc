// Disk faults during a log append, injected by the preloaded fault shim
// (tests/fault/fault_shim.cc): a failing write, a full disk and a failing
// sync. The writing client gets an error reply. The server rebuilds memory
// from the durable log and stays read-only until it restarts, even once the
// disk is healthy again (after a failed sync the kernel may have dropped the
// data): reads return exactly the acknowledged state, every write is refused
// with a clear error and changes nothing. When the log cannot even be read
// back, every request that shows data is refused instead. After a restart
// the state is exactly the acknowledged one.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The sorted names of a {"<key>":[names…]} reply to `command`.
std::vector<std::string> Listed(WireClient& client, std::string_view command,
                                std::optional<std::string_view> args = std::nullopt) {
  Reply reply = client.Call(kOpCommand, CommandBody("fault", command, args));
  EXPECT_EQ(reply.ok, 1) << command << ": " << reply.error;
  if (reply.documents.size() != 1) return {};
  const std::string& doc = reply.documents[0];
  std::vector<std::string> names;
  size_t pos = doc.find('[');
  while (pos != std::string::npos && (pos = doc.find('"', pos + 1)) != std::string::npos) {
    size_t close = doc.find('"', pos + 1);
    names.push_back(doc.substr(pos + 1, close - pos - 1));
    pos = close;
  }
  std::sort(names.begin(), names.end());
  return names;
}

void SetFault(const ServerProcess& server, const std::string& word) {
  std::ofstream(server.Dir() + "/fault") << word;
}

// Starts the server with the shim preloaded; the variables only reach the
// child process.
void StartWithShim(ServerProcess& server) {
  ::setenv("LD_PRELOAD", (BinDir() + "/libcorvane_fault_shim.so").c_str(), 1);
  ::setenv("CORVANE_FAULT_FILE", (server.Dir() + "/fault").c_str(), 1);
  server.Start();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("CORVANE_FAULT_FILE");
}

const std::vector<std::string> kAcknowledged = {R"({"n":2,"name":"a"})", R"({"n":1,"name":"b"})"};
const std::vector<std::string> kCollections = {"c", "empty"};
const std::vector<std::string> kIndexes = {"n_1"};

// Acknowledged: an explicit empty collection, an index, two inserts and an
// update. Then, under `fault`, an update and an insert fail on the log.
void WriteThenFail(ServerProcess& server, WireClient& c, const std::string& fault) {
  ASSERT_EQ(c.Call(kOpCommand, CommandBody("fault", "createCollection", R"({"name":"empty"})")).ok,
            1);
  ASSERT_EQ(c.Call(kOpCreateIndex, CreateIndexBody("fault", "c", "n_1", R"({"n":1})", false)).ok,
            1);
  ASSERT_EQ(c.Call(kOpInsert,
                   InsertBody("fault", "c", {R"({"name":"a","n":1})", R"({"name":"b","n":1})"}))
                .n,
            2);
  ASSERT_EQ(
      c.Call(kOpUpdate, UpdateBody("fault", "c", R"({"name":"a"})", R"({"$inc":{"n":1}})", false))
          .n,
      1);
  ASSERT_EQ(Names(c), kAcknowledged);

  SetFault(server, fault);
  Reply failed = c.Call(kOpUpdate, UpdateBody("fault", "c", "{}", R"({"$inc":{"n":10}})", true));
  EXPECT_EQ(failed.ok, 0);
  EXPECT_NE(failed.error.find("WAL write failed"), std::string::npos) << failed.error;
  failed = c.Call(kOpInsert, InsertBody("fault", "c", {R"({"name":"c"})"}));
  EXPECT_EQ(failed.ok, 0);
  EXPECT_NE(failed.error.find("write-ahead log unusable"), std::string::npos) << failed.error;
  // The disk is fine again; the log stays refused until a restart.
  SetFault(server, "none");
}

// Every kind of write, each of which would change what Expect* below check.
const std::vector<std::pair<int32_t, std::string>>& Writes() {
  static const std::vector<std::pair<int32_t, std::string>> kWrites = {
      {kOpInsert, InsertBody("fault", "c", {R"({"name":"d"})"})},
      {kOpInsert, InsertBody("other", "c", {R"({"name":"d"})"})},
      {kOpUpdate, UpdateBody("fault", "c", R"({"name":"a"})", R"({"$inc":{"n":1}})", false)},
      {kOpUpdate, UpdateBody("fault", "c", R"({"name":"b"})", R"({"$set":{"n":9}})", true)},
      {kOpDelete, DeleteBody("fault", "c", R"({"name":"b"})", false)},
      {kOpCreateIndex, CreateIndexBody("fault", "c", "name_1", R"({"name":1})", false)},
      {kOpDropIndex, DropIndexBody("fault", "c", "n_1")},
      {kOpCommand, CommandBody("fault", "createCollection", R"({"name":"other"})")},
      {kOpCommand, CommandBody("fault", "dropCollection", R"({"name":"empty"})")},
      {kOpCommand, CommandBody("fault", "dropDatabase")},
  };
  return kWrites;
}

void ExpectAcknowledgedState(WireClient& c) {
  EXPECT_EQ(Names(c), kAcknowledged);
  EXPECT_EQ(Listed(c, "listCollections"), kCollections);
  EXPECT_EQ(Listed(c, "listIndexes", R"({"name":"c"})"), kIndexes);
  Reply indexed = c.Call(kOpQuery, QueryBody("fault", "c", R"({"n":{"$gte":2}})", std::nullopt,
                                             R"({"_id":0,"name":1,"n":1})"));
  EXPECT_EQ(indexed.documents, std::vector<std::string>{kAcknowledged[0]}) << indexed.error;
  Reply aggregated =
      c.Call(kOpAggregate, AggregateBody("fault", "c",
                                         R"([{"$group":{"_id":"name","n":{"$sum":"n"}}},)"
                                         R"({"$sort":{"_id":1}}])"));
  EXPECT_EQ(aggregated.documents,
            (std::vector<std::string>{R"({"_id":"a","n":2})", R"({"_id":"b","n":1})"}))
      << aggregated.error;
}

class DiskFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DiskFaultTest, FailedAppendLeavesTheAcknowledgedStateReadOnlyUntilRestart) {
  ServerProcess server;
  StartWithShim(server);
  {
    WireClient c(server.Port());
    WriteThenFail(server, c, GetParam());
    if (HasFatalFailure()) return;

    // Reads show exactly the acknowledged state, on this connection and a
    // new one; writes are refused without changing it.
    WireClient other(server.Port());
    for (WireClient* client : {&c, &other}) {
      EXPECT_EQ(client->Call(kOpCommand, CommandBody("fault", "ping")).ok, 1);
      ExpectAcknowledgedState(*client);
      for (const auto& [op, body] : Writes()) {
        Reply r = client->Call(op, body);
        EXPECT_EQ(r.ok, 0) << "op " << op << " answered on a read-only server: " << body;
        EXPECT_NE(r.error.find("read-only until restart: write-ahead log unusable"),
                  std::string::npos)
            << r.error;
      }
      ExpectAcknowledgedState(*client);
    }
    EXPECT_EQ(Listed(c, "listDatabases"), std::vector<std::string>{"fault"});
  }

  // Restarts without the shim hold exactly the acknowledged state, and the
  // log takes writes again, also behind a torn record left by the fault.
  server.Kill();
  server.Start();
  {
    WireClient c(server.Port());
    ExpectAcknowledgedState(c);
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("fault", "c", {R"({"n":5,"name":"e"})"})).n, 1);
  }
  server.Kill();
  server.Start();
  WireClient c(server.Port());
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

// The "n" of every document of fault.c, sorted.
std::vector<int> Numbers(WireClient& client) {
  Reply reply = client.Call(
      kOpQuery, QueryBody("fault", "c", std::nullopt, R"({"n":1})", R"({"_id":0,"n":1})"));
  EXPECT_EQ(reply.ok, 1) << reply.error;
  std::vector<int> ns;
  for (const std::string& doc : reply.documents) ns.push_back(std::stoi(doc.substr(5)));
  return ns;
}

std::string PaddedDocument(int n, size_t pad) {
  return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(pad, 'x') + "\"}";
}

// A batch that crosses a rotation of the log goes out a file at a time.
// When the next file cannot be created, the part synced before stays in
// the log and comes back after a restart: the client is told that its
// request was partly written, never that it failed, and the live server
// (rebuilt from the durable log) and a restarted one hold the same part.
TEST(DiskFaultRotationTest, PartSyncedBeforeAFailedRotationCountsAsWritten) {
  ServerProcess server;
  StartWithShim(server);
  WireClient c(server.Port());
  // Four documents of 15 MB fill most of the first 64 MiB log file.
  for (int n = 0; n < 4; ++n) {
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("fault", "c", {PaddedDocument(n, 15'000'000)})).n, 1);
  }
  // One request of ten 1 MB documents: the first seven fit, then the log
  // must rotate.
  std::vector<std::string> batch;
  for (int n = 10; n < 20; ++n) batch.push_back(PaddedDocument(n, 1'000'000));
  SetFault(server, "create-eio");
  Reply partly = c.Call(kOpInsert, InsertBody("fault", "c", batch));
  SetFault(server, "none");
  EXPECT_EQ(partly.ok, 0);
  EXPECT_EQ(partly.error.rfind("partly written: ", 0), 0u) << partly.error;
  const std::vector<int> live = Numbers(c);
  EXPECT_EQ(live, (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 16}));

  server.Kill();
  server.Start();
  WireClient after(server.Port());
  EXPECT_EQ(Numbers(after), live);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// When the log cannot be read back either, memory cannot be rebuilt: every
// request that shows data or changes it is refused until a restart, and
// "ping" still answers.
TEST(DiskFaultUnreadableLogTest, EverythingIsRefusedUntilRestart) {
  ServerProcess server;
  StartWithShim(server);
  {
    WireClient c(server.Port());
    ASSERT_EQ(c.Call(kOpInsert, InsertBody("fault", "c", {R"({"name":"a","n":2})"})).n, 1);
    SetFault(server, "all-eio");
    Reply failed = c.Call(kOpInsert, InsertBody("fault", "c", {R"({"name":"c"})"}));
    EXPECT_EQ(failed.ok, 0);
    EXPECT_NE(failed.error.find("WAL write failed"), std::string::npos) << failed.error;
    SetFault(server, "none");

    std::vector<std::pair<int32_t, std::string>> requests = Writes();
    requests.emplace_back(kOpQuery, QueryBody("fault", "c"));
    requests.emplace_back(kOpCommand, CommandBody("fault", "listCollections"));
    WireClient other(server.Port());
    for (WireClient* client : {&c, &other}) {
      EXPECT_EQ(client->Call(kOpCommand, CommandBody("fault", "ping")).ok, 1);
      for (const auto& [op, body] : requests) {
        Reply r = client->Call(op, body);
        EXPECT_EQ(r.ok, 0) << "op " << op << " answered after a failed rebuild: " << body;
        EXPECT_NE(r.error.find("write-ahead log unusable"), std::string::npos) << r.error;
      }
    }
  }
  server.Kill();
  server.Start();
  WireClient c(server.Port());
  EXPECT_EQ(Names(c), std::vector<std::string>{R"({"n":2,"name":"a"})"});
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::e2e
