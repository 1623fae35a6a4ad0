// A crash at every step of a checkpoint: the data directory as a kill -9
// would leave it while the snapshot is being written, once it is written,
// once it is current, and between the deletions of the log behind it. Each
// must recover to exactly the acknowledged state: the old snapshot with its
// log or the new one with its, never neither and never a mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/sync_point.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"
#include "corvane/storage/snapshot.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

protocol::ReplyResponse Call(Server& server, int32_t op, std::string body) {
  protocol::Message message;
  message.header.op_code = op;
  message.body = std::move(body);
  return server.HandleMessage(message, 1);
}

void Insert(Server& server, const std::string& coll, const std::string& json) {
  protocol::InsertRequest request{.database = std::string("db"),
                                  .collection = coll,
                                  .documents = std::vector<std::string>{json}};
  protocol::ReplyResponse reply = Call(server, protocol::kOpInsert, EncodeInsertRequest(request));
  ASSERT_EQ(reply.ok, 1) << reply.error_message;
}

void Update(Server& server, const std::string& coll, const std::string& filter,
            const std::string& update) {
  protocol::UpdateRequest request;
  request.database = "db";
  request.collection = coll;
  request.filter = filter;
  request.update = update;
  request.multi = true;
  protocol::ReplyResponse reply = Call(server, protocol::kOpUpdate, EncodeUpdateRequest(request));
  ASSERT_EQ(reply.ok, 1) << reply.error_message;
}

// Every document of the collections, as the server renders them.
std::map<std::string, std::vector<std::string>> State(Server& server) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* coll : {"a", "b"}) {
    protocol::QueryRequest request;
    request.database = "db";
    request.collection = coll;
    Result<protocol::ReplyResponse> reply =
        protocol::DecodeReplyResponse(protocol::EncodeReplyResponse(
            Call(server, protocol::kOpQuery, EncodeQueryRequest(request))));
    EXPECT_TRUE(reply.Ok());
    if (!reply.Ok()) continue;
    std::vector<std::string> docs = reply->documents.value_or(std::vector<std::string>());
    std::sort(docs.begin(), docs.end());
    out[coll] = docs;
  }
  return out;
}

// Copies `from` into `to` as a crash would leave it: every file as it is.
void Image(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

TEST(CheckpointCrashTest, EveryStepOfACheckpointRecoversTheAcknowledgedState) {
  TempDir dir;
  const std::string data = dir / "data";
  std::map<std::string, std::vector<std::string>> expected;
  std::vector<std::string> images;
  {
    Server server("127.0.0.1:0", data, "admin", "secret");
    StorageEngineOptions options;
    options.checkpoint_interval = std::chrono::milliseconds(20);
    options.checkpoint_log_bytes = 1;
    // Small log files, so that a snapshot has several behind it to delete.
    options.wal.max_file_size = 4096;
    server.SetEngineOptions(options);
    ASSERT_TRUE(server.Recover().Ok());
    for (int i = 0; i < 60; ++i) {
      Insert(server, i % 2 ? "a" : "b", R"({"n":)" + std::to_string(i) + R"(,"z":-0.0})");
    }
    // Let a first snapshot be taken, then change most documents after it.
    for (int wait = 0; wait < 200 && ListSnapshots(data + "/snapshot")->empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(ListSnapshots(data + "/snapshot")->empty());
    // Held off while the writes below go on, so that the next snapshot
    // has all of them behind it in several log files.
    std::mutex hold;
    hold.lock();
    SetSyncPoint("StorageEngine::Snapshot:Written",
                 [&] { std::lock_guard<std::mutex> wait(hold); });
    for (int i = 0; i < 60; i += 3) {
      Update(server, i % 2 ? "a" : "b", R"({"n":)" + std::to_string(i) + "}",
             R"({"$set":{"s":"x"},"$inc":{"n":1000}})");
    }
    for (int i = 60; i < 120; ++i) Insert(server, "a", R"({"n":)" + std::to_string(i) + "}");
    expected = State(server);

    std::mutex images_mu;
    std::atomic<int> deleted{0};
    auto take = [&](const std::string& name) {
      std::lock_guard<std::mutex> lock(images_mu);
      const std::string to = dir / ("image-" + std::to_string(images.size()) + "-" + name);
      Image(data, to);
      images.push_back(to);
    };
    SetSyncPoint("StorageEngine::Snapshot:Written", [&] {
      take("written");
      // Cut short at half: the kill came while the file was written.
      std::lock_guard<std::mutex> lock(images_mu);
      const std::vector<uint64_t> lsns = *ListSnapshots(images.back() + "/snapshot");
      const std::string torn = images.back() + "-torn";
      Image(images.back(), torn);
      const std::string newest = SnapshotFileName(torn + "/snapshot", lsns.back());
      fs::resize_file(newest, fs::file_size(newest) / 2);
      images.push_back(torn);
    });
    SetSyncPoint("StorageEngine::Snapshot:Installed", [&] { take("installed"); });
    SetSyncPoint("StorageEngine::Snapshot:LogFileDeleted", [&] {
      if (deleted++ < 3) take("deleted-" + std::to_string(deleted.load()));
    });
    hold.unlock();
    for (int wait = 0; wait < 300; ++wait) {
      {
        std::lock_guard<std::mutex> lock(images_mu);
        if (images.size() >= 5) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ClearSyncPoints();
    ASSERT_TRUE(server.Shutdown().Ok());
  }
  ASSERT_GE(images.size(), 5u) << "the checkpoint did not pass every step";
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    Server server("127.0.0.1:0", image, "admin", "secret");
    Status recovered = server.Recover();
    ASSERT_TRUE(recovered.Ok()) << recovered.Message();
    EXPECT_EQ(State(server), expected);
    (void)server.Shutdown();
  }
}

}  // namespace
}  // namespace corvane
