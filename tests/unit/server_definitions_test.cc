// A new index becomes visible only once its log record is durable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "corvane/base/sync_point.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"
#include "corvane/storage/wal_reader.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::TempDir;

bool LogHolds(const std::string& dir, uint8_t op) {
  return std::ranges::any_of(test::ReadLog(dir + "/wal"),
                             [op](const WALEntry& entry) { return entry.Op == op; });
}

protocol::Message Message(int32_t op, std::string body) {
  protocol::Message message;
  message.Header.OpCode = op;
  message.Body = std::move(body);
  return message;
}

protocol::Message ListIndexes() {
  return Message(protocol::OpCommand,
                 protocol::EncodeCommandRequest(protocol::CommandRequest{
                     .Database = std::string("db"),
                     .Command = std::string("listIndexes"),
                     .Args = std::string(R"({"name":"c"})")}));
}

// The listing asked for while the index's record is on its way to the log
// must not show the index before the record is there. The listing waits
// for the index's collection, so the pending append gives it a moment to
// answer too early and then goes on.
TEST(ServerDefinitionsTest, NewIndexIsListedOnlyOnceLogged) {
  TempDir dir;
  Server server("127.0.0.1:0", dir.path(), "admin", "secret");
  ASSERT_TRUE(server.Recover().ok());
  protocol::InsertRequest insert{.Database = std::string("db"),
                                 .Collection = std::string("c"),
                                 .Documents = std::vector<std::string>{R"({"a":1})"}};
  ASSERT_EQ(server.HandleMessage(Message(protocol::OpInsert, protocol::EncodeInsertRequest(insert)), 1).N, 1);

  std::future<void> listed;
  SetSyncPoint("Server::LogDefinition", [&] {
    ClearSyncPoint("Server::LogDefinition");
    listed = std::async(std::launch::async, [&] {
      protocol::ReplyResponse reply = server.HandleMessage(ListIndexes(), 2);
      ASSERT_EQ(reply.OK, 1) << reply.ErrorMessage;
      ASSERT_TRUE(reply.Documents.has_value());
      if ((*reply.Documents)[0] != R"({"indexes":[]})") {
        EXPECT_TRUE(LogHolds(dir.path(), wal::OpCreateIndex)) << (*reply.Documents)[0];
      }
    });
    (void)listed.wait_for(std::chrono::milliseconds(200));
  });
  protocol::CreateIndexRequest create{.Database = std::string("db"),
                                      .Collection = std::string("c"),
                                      .Name = std::string("a_1"),
                                      .Keys = std::string(R"({"a":1})"),
                                      .Unique = true};
  protocol::ReplyResponse created = server.HandleMessage(
      Message(protocol::OpCreateIndex, protocol::EncodeCreateIndexRequest(create)), 1);
  EXPECT_EQ(created.OK, 1) << created.ErrorMessage;
  listed.get();
  ClearSyncPoints();
  protocol::ReplyResponse after = server.HandleMessage(ListIndexes(), 2);
  ASSERT_TRUE(after.Documents.has_value());
  EXPECT_EQ((*after.Documents)[0], R"({"indexes":["a_1"]})");
  EXPECT_TRUE(server.Shutdown().ok());
}

}  // namespace
}  // namespace corvane
