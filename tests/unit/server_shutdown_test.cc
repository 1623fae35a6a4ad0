// A clean stop never acknowledges a write before its log record is
// durable, whichever phase of the stop the reply meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

#include "corvane/base/sync_point.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"
#include "corvane/storage/snapshot.h"
#include "corvane/storage/wal_reader.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::TempDir;

// The insert records of the log in `dir`, as far as they are on disk.
int InsertRecords(const std::string& dir) {
  return static_cast<int>(
      std::ranges::count_if(test::ReadLog(dir + "/wal"),
                            [](const WALEntry& entry) { return entry.op == wal::kOpInsert; }));
}

// The records of the current snapshot in `dir`.
uint64_t SnapshotRecords(const std::string& dir) {
  Result<std::optional<Manifest>> manifest = ReadManifest(dir + "/snapshot");
  if (!manifest.Ok() || !manifest->has_value()) return 0;
  Result<SnapshotReader> reader =
      SnapshotReader::Open(SnapshotFileName(dir + "/snapshot", (*manifest)->lsn), **manifest);
  if (!reader.Ok()) return 0;
  for (;;) {
    Result<SnapshotReader::Item> item = reader->Next();
    if (!item.Ok()) return 0;
    if (item->kind == SnapshotReader::Item::Kind::kEnd) return reader->Summary().records;
  }
}

protocol::Message InsertMessage() {
  const protocol::InsertRequest request{.database = std::string("db"),
                                        .collection = std::string("c"),
                                        .documents = std::vector<std::string>{R"({"a":1})"}};
  protocol::Message message;
  message.header.op_code = protocol::kOpInsert;
  message.body = protocol::EncodeInsertRequest(request);
  return message;
}

// The insert's record is numbered, then its reply is held until Shutdown
// has closed storage to new writes and before the engine has written what
// was queued: the reply must still wait for the record.
TEST(ServerShutdownTest, ReplyMeetingTheClosedStorageWaitsForItsRecord) {
  TempDir dir;
  Server server("127.0.0.1:0", dir.Path(), "admin", "secret");
  ASSERT_TRUE(server.Recover().Ok());

  std::promise<void> dispatched, closed, replied;
  SetSyncPoint("Server::HandleMessage:Dispatched", [&] {
    dispatched.set_value();
    closed.get_future().wait();
  });
  SetSyncPoint("Server::Shutdown:StorageClosed", [&] {
    closed.set_value();
    replied.get_future().wait();
  });

  std::thread writer([&] {
    protocol::ReplyResponse reply = server.HandleMessage(InsertMessage(), 1);
    // Whatever the reply says, an OK is only allowed with the record on disk.
    EXPECT_EQ(reply.ok, 1) << reply.error_message;
    EXPECT_EQ(reply.n, 1);
    if (reply.ok == 1) {
      EXPECT_EQ(InsertRecords(dir.Path()), 1);
    }
    replied.set_value();
  });
  dispatched.get_future().wait();
  EXPECT_EQ(InsertRecords(dir.Path()), 0);  // numbered, not yet written
  Status stopped = server.Shutdown();
  writer.join();
  ClearSyncPoints();
  EXPECT_TRUE(stopped.Ok()) << stopped.Message();
  // The clean stop took a last snapshot, which holds the document, and
  // then let the log go.
  EXPECT_EQ(InsertRecords(dir.Path()), 0);
  EXPECT_EQ(SnapshotRecords(dir.Path()), 1u);
}

}  // namespace
}  // namespace corvane
