/*
 * Exercises StorageEngine, which joins a write-ahead log under wal/, per-collection data files
 * under data/ and a checkpoint file under checkpoint/, all in one locked directory. AppendWAL
 * numbers records. Shutdown, or a periodic task on the checkpoint interval, flushes the data files
 * and only then saves the last LSN as the checkpoint. The tests check the on-disk layout, and how
 * numbering resumes from the checkpoint and the log after a restart or crash. They also check that
 * a failed flush keeps the old checkpoint, that the directory is locked, and that concurrent
 * appends get distinct, ordered LSNs.
 */
#include "corvane/storage/storage_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>

#include "corvane/base/endian.h"
#include "corvane/storage/checkpoint_manager.h"
#include "corvane/storage/wal_files.h"
#include "corvane/storage/wal_reader.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

StorageEngineOptions WithInterval(std::chrono::milliseconds interval) {
  StorageEngineOptions options;
  options.checkpoint_interval = interval;
  return options;
}

// Long enough that no periodic checkpoint interferes with a test.
const StorageEngineOptions kNoTicks = WithInterval(std::chrono::hours(1));

// Opens with no periodic checkpoint by default; a failed open is a test failure and yields
// nullptr.
std::unique_ptr<StorageEngine> OpenEngine(const std::string& dir,
                                          StorageEngineOptions options = kNoTicks) {
  Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(dir, options);
  EXPECT_TRUE(engine.Ok()) << engine.GetStatus().Message();
  return engine.Ok() ? std::move(*engine) : nullptr;
}

// Appends one insert record for shop.users with an empty id and no old data, returning its LSN.
Result<uint64_t> Insert(StorageEngine& engine, const std::string& json = R"({"a":1})") {
  return engine.AppendWAL(wal::kOpInsert, "shop", "users", ObjectID(), "", json);
}

TEST(EngineTest, FreshDirectoryLayout) {
  TempDir dir;
  auto engine = OpenEngine(dir / "d");
  // LastLSN reports the checkpointed LSN, 0 when there is none.
  EXPECT_EQ(engine->LastLSN(), 0u);
  // ReadAll also yields an empty string for a missing file, so these checks only show that nothing
  // has been written yet.
  EXPECT_EQ(ReadAll(dir / "d/wal/wal_000000.log"), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d/data"));
  EXPECT_EQ(ReadAll(dir / "d/checkpoint/checkpoint.bin"), "");
  ASSERT_TRUE(engine->Shutdown().Ok());
}

TEST(EngineTest, ShutdownCheckpointRecordsTheLogPosition) {
  TempDir dir;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  {
    auto engine = OpenEngine(dir.Path());
    // LSNs start at 1 in a fresh directory.
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(*Insert(*engine), i);
    ASSERT_TRUE(engine->Shutdown().Ok());
    EXPECT_EQ(engine->LastLSN(), 3u);
    // Once shut down, the engine refuses appends.
    EXPECT_FALSE(Insert(*engine).Ok());
  }
  const std::string cp = ReadAll(dir / "checkpoint/checkpoint.bin");
  // The checkpoint is 32 bytes: a little-endian LSN, a timestamp in seconds since the epoch, then
  // 16 zero bytes.
  ASSERT_EQ(cp.size(), 32u);
  EXPECT_EQ(cp.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_GE(GetLE<int64_t>(cp.data() + 8), before);
  EXPECT_EQ(cp.substr(16), std::string(16, '\0'));

  auto engine = OpenEngine(dir.Path());
  EXPECT_EQ(engine->LastLSN(), 3u);
  // Numbering resumes right after the checkpointed LSN.
  EXPECT_EQ(*Insert(*engine), 4u);
  ASSERT_TRUE(engine->Shutdown().Ok());
}

TEST(EngineTest, NumbersAboveTheCheckpointAndTheLog) {
  TempDir dir;
  {
    Result<std::unique_ptr<CheckpointManager>> cp = NewCheckpointManager(dir / "checkpoint");
    ASSERT_TRUE(cp.Ok());
    Checkpoint checkpoint;
    checkpoint.lsn = 100;
    // A checkpoint at 100, with no log yet.
    ASSERT_TRUE((*cp)->Save(checkpoint).Ok());
  }
  {
    auto engine = OpenEngine(dir.Path());
    EXPECT_EQ(engine->LastLSN(), 100u);
    EXPECT_EQ(*Insert(*engine), 101u);
    engine->ResetWALLSN(5);  // never lowers
    EXPECT_EQ(*Insert(*engine), 102u);
    // Raising the counter to 141 makes the next record 142.
    engine->ResetWALLSN(141);
    EXPECT_EQ(*Insert(*engine), 142u);
    // Stop without a checkpoint, as a crash would.
  }
  auto engine = OpenEngine(dir.Path());
  // No checkpoint was saved, so LastLSN is still 100, yet the next LSN follows the log's highest
  // record, 142, rather than the checkpoint.
  EXPECT_EQ(engine->LastLSN(), 100u);
  EXPECT_EQ(*Insert(*engine), 143u);
  ASSERT_TRUE(engine->Shutdown().Ok());

  const std::vector<WALEntry> log = test::ReadLog(dir / "wal");
  EXPECT_EQ(test::LSNs(log), (std::vector<uint64_t>{101, 102, 142, 143}));
  for (const WALEntry& entry : log) {
    EXPECT_EQ(entry.new_data, R"({"a":1})");
    // Each record keeps its JSON and gets a positive timestamp from the engine.
    EXPECT_GT(entry.timestamp, 0);
  }
}

TEST(EngineTest, ShortCheckpointFileMeansNoCheckpoint) {
  TempDir dir;
  std::filesystem::create_directories(dir / "checkpoint");
  // 31 bytes is one short of a 32-byte checkpoint, so the engine starts as if none existed.
  WriteAll(dir / "checkpoint/checkpoint.bin", std::string(31, '\x07'));
  auto engine = OpenEngine(dir.Path());
  EXPECT_EQ(engine->LastLSN(), 0u);
  ASSERT_TRUE(engine->Shutdown().Ok());
}

TEST(EngineTest, FailedFlushSkipsTheCheckpointButShutdownStillClosesTheLog) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::filesystem::create_directories(dir / "data");
  // Writes to the shop.users data file go to /dev/full and fail with ENOSPC once flushed.
  std::filesystem::create_symlink("/dev/full", dir / "data/shop_users.dat");
  {
    auto engine = OpenEngine(dir.Path());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Insert(*engine).Ok());
    // WriteDocument still succeeds because items only reach the file on flush.
    ASSERT_TRUE(engine->WriteDocument("shop", "users", "doc").Ok());
    Status shutdown = engine->Shutdown();
    ASSERT_FALSE(shutdown.Ok());
    EXPECT_NE(shutdown.Message().find("No space left"), std::string::npos) << shutdown.Message();
    // The checkpoint did not move past data that never reached disk.
    EXPECT_EQ(engine->LastLSN(), 0u);
  }
  EXPECT_EQ(ReadAll(dir / "checkpoint/checkpoint.bin"), "");
  auto engine = OpenEngine(dir.Path());
  EXPECT_EQ(*Insert(*engine), 4u);  // the log was kept whole
}

TEST(EngineTest, WriteDocumentStoresItemsUntilFlush) {
  TempDir dir;
  auto engine = OpenEngine(dir.Path());
  Result<ItemLocation> at = engine->WriteDocument("shop", "users", "doc-1");
  ASSERT_TRUE(at.Ok());
  EXPECT_EQ(at->page_id, 0u);
  // The first document in a new page sits right after the 28-byte header.
  EXPECT_EQ(at->offset, 28);
  EXPECT_EQ(engine->WriteDocument("shop", "users", std::string(5000, 'x')).GetStatus().Message(),
            "page full");
  // A collection name containing a slash is refused here too.
  EXPECT_FALSE(engine->WriteDocument("shop", "a/b", "doc").Ok());
  ASSERT_TRUE(engine->Flush().Ok());
  const std::string page = ReadAll(dir / "data/shop_users.dat");
  ASSERT_EQ(page.size(), 4096u);
  // Bytes 28 to 36 hold the 4-byte little-endian length 5, then the document.
  EXPECT_EQ(page.substr(28, 9), std::string("\x05\0\0\0doc-1", 9));
  ASSERT_TRUE(engine->Shutdown().Ok());
}

TEST(EngineTest, InitFailuresNameTheComponent) {
  struct Case {
    std::string blocker;  // a plain file where a directory is needed
    std::string prefix;
  };
  for (const Case& c : {Case{"wal", "init WAL: "}, Case{"data", "init data files: "},
                        Case{"checkpoint", "init checkpoint: "}}) {
    TempDir dir;
    WriteAll(dir / c.blocker, "not a directory");
    Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(dir.Path(), kNoTicks);
    ASSERT_FALSE(engine.Ok()) << c.blocker;
    // rfind at position 0 checks that the message starts with the component's prefix.
    EXPECT_EQ(engine.GetStatus().Message().rfind(c.prefix, 0), 0u) << engine.GetStatus().Message();
  }
  TempDir dir;
  WriteAll(dir / "base", "");
  // The base directory cannot be made under a plain file, so this fails before any component and
  // carries no "init" prefix.
  Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(dir / "base/sub", kNoTicks);
  ASSERT_FALSE(engine.Ok());
  EXPECT_EQ(engine.GetStatus().Message().find("init"), std::string::npos);
}

// The directory belongs to one engine at a time, shut down or not, until
// that engine is gone.
TEST(EngineTest, SecondEngineOnALockedDirectoryFails) {
  TempDir dir;
  auto engine = OpenEngine(dir.Path());
  ASSERT_TRUE(Insert(*engine).Ok());
  for (bool shut_down : {false, true}) {
    if (shut_down) {
      ASSERT_TRUE(engine->Shutdown().Ok());
    }
    Result<std::unique_ptr<StorageEngine>> second = NewStorageEngine(dir.Path(), kNoTicks);
    ASSERT_FALSE(second.Ok());
    // The lock outlives Shutdown; the message names this process's own pid and the LOCK file.
    EXPECT_EQ(second.GetStatus().Code(), ErrorCode::kDirectoryInUse);
    EXPECT_EQ(second.GetStatus().Message(),
              "data directory " + dir.Path() + " is in use by another process (pid " +
                  std::to_string(::getpid()) + "): " + dir.Path() + "/LOCK is locked");
  }
  // Destroying the engine releases the lock, so a new engine can open the directory.
  engine.reset();
  auto reopened = OpenEngine(dir.Path());
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(reopened->Shutdown().Ok());
}

TEST(EngineTest, CheckpointTaskTicksAfterTheIntervalAndFlushesFirst) {
  TempDir dir;
  auto engine = OpenEngine(dir.Path(), WithInterval(20ms));
  ASSERT_TRUE(engine->WriteDocument("shop", "users", "doc").Ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Insert(*engine).Ok());
  // Wait for a tick; the bound only keeps a broken task from hanging the test.
  for (int i = 0; i < 2000 && engine->LastLSN() < 3; ++i) std::this_thread::sleep_for(5ms);
  // LastLSN reaching 3 shows that a tick saved a checkpoint.
  EXPECT_EQ(engine->LastLSN(), 3u);
  EXPECT_EQ(ReadAll(dir / "data/shop_users.dat").size(), 4096u);  // flushed before recording
  ASSERT_TRUE(engine->Shutdown().Ok());
}

TEST(EngineTest, ShutdownDoesNotWaitForTheNextTick) {
  // With a one-hour interval, a shutdown that waited for the timer would hang.
  TempDir dir;
  auto engine = OpenEngine(dir.Path());
  ASSERT_TRUE(Insert(*engine).Ok());
  EXPECT_EQ(engine->LastLSN(), 0u);  // no tick yet
  ASSERT_TRUE(engine->Shutdown().Ok());
  // Shutdown saves its own checkpoint without waiting for the timer.
  EXPECT_EQ(engine->LastLSN(), 1u);
  // A second Shutdown is refused.
  EXPECT_FALSE(engine->Shutdown().Ok());
}

TEST(EngineTest, ConcurrentAppendsGetDistinctLSNsInFileOrder) {
  TempDir dir;
  auto engine = OpenEngine(dir.Path());
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&engine] {
      // Four threads append 25 records each through the one engine.
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(Insert(*engine).Ok());
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(engine->Shutdown().Ok());
  std::vector<uint64_t> expected(kThreads * kPerThread);
  std::iota(expected.begin(), expected.end(), uint64_t{1});
  // The log holds exactly LSNs 1 to 100 in increasing order, with no gaps or duplicates across
  // threads.
  EXPECT_EQ(test::LSNs(test::ReadLog(dir / "wal")), expected);
}

}  // namespace
}  // namespace corvane
