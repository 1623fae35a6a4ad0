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
                             [op](const WALEntry& entry) { return entry.op == op; });
}

protocol::Message Message(int32_t op, std::string body) {
  protocol::Message message;
  message.header.op_code = op;
  message.body = std::move(body);
  return message;
}

protocol::Message ListIndexes() {
  return Message(protocol::kOpCommand, protocol::EncodeCommandRequest(protocol::CommandRequest{
                                           .database = std::string("db"),
                                           .command = std::string("listIndexes"),
                                           .args = std::string(R"({"name":"c"})")}));
}

// The listing asked for while the index's record is on its way to the log
// must not show the index before the record is there. The listing waits
// for the index's collection, so the pending append gives it a moment to
// answer too early and then goes on.
TEST(ServerDefinitionsTest, NewIndexIsListedOnlyOnceLogged) {
  TempDir dir;
  Server server("127.0.0.1:0", dir.Path(), "admin", "secret");
  ASSERT_TRUE(server.Recover().Ok());
  protocol::InsertRequest insert{.database = std::string("db"),
                                 .collection = std::string("c"),
                                 .documents = std::vector<std::string>{R"({"a":1})"}};
  ASSERT_EQ(
      server.HandleMessage(Message(protocol::kOpInsert, protocol::EncodeInsertRequest(insert)), 1)
          .n,
      1);

  std::future<void> listed;
  SetSyncPoint("Server::LogDefinition", [&] {
    ClearSyncPoint("Server::LogDefinition");
    listed = std::async(std::launch::async, [&] {
      protocol::ReplyResponse reply = server.HandleMessage(ListIndexes(), 2);
      ASSERT_EQ(reply.ok, 1) << reply.error_message;
      ASSERT_TRUE(reply.documents.has_value());
      if ((*reply.documents)[0] != R"({"indexes":[]})") {
        EXPECT_TRUE(LogHolds(dir.Path(), wal::kOpCreateIndex)) << (*reply.documents)[0];
      }
    });
    (void)listed.wait_for(std::chrono::milliseconds(200));
  });
  protocol::CreateIndexRequest create{.database = std::string("db"),
                                      .collection = std::string("c"),
                                      .name = std::string("a_1"),
                                      .keys = std::string(R"({"a":1})"),
                                      .unique = true};
  protocol::ReplyResponse created = server.HandleMessage(
      Message(protocol::kOpCreateIndex, protocol::EncodeCreateIndexRequest(create)), 1);
  EXPECT_EQ(created.ok, 1) << created.error_message;
  listed.get();
  ClearSyncPoints();
  protocol::ReplyResponse after = server.HandleMessage(ListIndexes(), 2);
  ASSERT_TRUE(after.documents.has_value());
  EXPECT_EQ((*after.documents)[0], R"({"indexes":["a_1"]})");
  EXPECT_TRUE(server.Shutdown().Ok());
}

}  // namespace
}  // namespace corvane
