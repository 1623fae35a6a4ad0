#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>

#include <unistd.h>

#include "corvane/base/endian.h"
#include "corvane/storage/checkpoint_manager.h"
#include "corvane/storage/storage_engine.h"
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

std::unique_ptr<StorageEngine> OpenEngine(const std::string& dir, StorageEngineOptions options = kNoTicks) {
  Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(dir, options);
  EXPECT_TRUE(engine.ok()) << engine.status().message();
  return engine.ok() ? std::move(*engine) : nullptr;
}

Result<uint64_t> Insert(StorageEngine& engine, const std::string& json = R"({"a":1})") {
  return engine.AppendWAL(wal::OpInsert, "shop", "users", ObjectID(), "", json);
}

TEST(EngineTest, FreshDirectoryLayout) {
  TempDir dir;
  auto engine = OpenEngine(dir / "d");
  EXPECT_EQ(engine->LastLSN(), 0u);
  EXPECT_EQ(ReadAll(dir / "d/wal/wal_000000.log"), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d/data"));
  EXPECT_EQ(ReadAll(dir / "d/checkpoint/checkpoint.bin"), "");
  ASSERT_TRUE(engine->Shutdown().ok());
}

TEST(EngineTest, ShutdownCheckpointRecordsTheLogPosition) {
  TempDir dir;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  {
    auto engine = OpenEngine(dir.path());
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(*Insert(*engine), i);
    ASSERT_TRUE(engine->Shutdown().ok());
    EXPECT_EQ(engine->LastLSN(), 3u);
    EXPECT_FALSE(Insert(*engine).ok());
  }
  const std::string cp = ReadAll(dir / "checkpoint/checkpoint.bin");
  ASSERT_EQ(cp.size(), 32u);
  EXPECT_EQ(cp.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_GE(GetLE<int64_t>(cp.data() + 8), before);
  EXPECT_EQ(cp.substr(16), std::string(16, '\0'));

  auto engine = OpenEngine(dir.path());
  EXPECT_EQ(engine->LastLSN(), 3u);
  EXPECT_EQ(*Insert(*engine), 4u);
  ASSERT_TRUE(engine->Shutdown().ok());
}

TEST(EngineTest, NumbersAboveTheCheckpointAndTheLog) {
  TempDir dir;
  {
    Result<std::unique_ptr<CheckpointManager>> cp = NewCheckpointManager(dir / "checkpoint");
    ASSERT_TRUE(cp.ok());
    Checkpoint checkpoint;
    checkpoint.LSN = 100;
    ASSERT_TRUE((*cp)->Save(checkpoint).ok());
  }
  {
    auto engine = OpenEngine(dir.path());
    EXPECT_EQ(engine->LastLSN(), 100u);
    EXPECT_EQ(*Insert(*engine), 101u);
    engine->ResetWALLSN(5);  // never lowers
    EXPECT_EQ(*Insert(*engine), 102u);
    engine->ResetWALLSN(141);
    EXPECT_EQ(*Insert(*engine), 142u);
    // Stop without a checkpoint, as a crash would.
  }
  auto engine = OpenEngine(dir.path());
  EXPECT_EQ(engine->LastLSN(), 100u);
  EXPECT_EQ(*Insert(*engine), 143u);
  ASSERT_TRUE(engine->Shutdown().ok());

  const std::vector<WALEntry> log = test::ReadLog(dir / "wal");
  EXPECT_EQ(test::LSNs(log), (std::vector<uint64_t>{101, 102, 142, 143}));
  for (const WALEntry& entry : log) {
    EXPECT_EQ(entry.NewData, R"({"a":1})");
    EXPECT_GT(entry.Timestamp, 0);
  }
}

TEST(EngineTest, ShortCheckpointFileMeansNoCheckpoint) {
  TempDir dir;
  std::filesystem::create_directories(dir / "checkpoint");
  WriteAll(dir / "checkpoint/checkpoint.bin", std::string(31, '\x07'));
  auto engine = OpenEngine(dir.path());
  EXPECT_EQ(engine->LastLSN(), 0u);
  ASSERT_TRUE(engine->Shutdown().ok());
}

TEST(EngineTest, FailedFlushSkipsTheCheckpointButShutdownStillClosesTheLog) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_symlink("/dev/full", dir / "data/shop_users.dat");
  {
    auto engine = OpenEngine(dir.path());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Insert(*engine).ok());
    ASSERT_TRUE(engine->WriteDocument("shop", "users", "doc").ok());
    Status shutdown = engine->Shutdown();
    ASSERT_FALSE(shutdown.ok());
    EXPECT_NE(shutdown.message().find("No space left"), std::string::npos) << shutdown.message();
    EXPECT_EQ(engine->LastLSN(), 0u);
  }
  EXPECT_EQ(ReadAll(dir / "checkpoint/checkpoint.bin"), "");
  auto engine = OpenEngine(dir.path());
  EXPECT_EQ(*Insert(*engine), 4u);  // the log was kept whole
}

TEST(EngineTest, WriteDocumentStoresItemsUntilFlush) {
  TempDir dir;
  auto engine = OpenEngine(dir.path());
  Result<ItemLocation> at = engine->WriteDocument("shop", "users", "doc-1");
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->PageID, 0u);
  EXPECT_EQ(at->Offset, 28);
  EXPECT_EQ(engine->WriteDocument("shop", "users", std::string(5000, 'x')).status().message(),
            "page full");
  EXPECT_FALSE(engine->WriteDocument("shop", "a/b", "doc").ok());
  ASSERT_TRUE(engine->Flush().ok());
  const std::string page = ReadAll(dir / "data/shop_users.dat");
  ASSERT_EQ(page.size(), 4096u);
  EXPECT_EQ(page.substr(28, 9), std::string("\x05\0\0\0doc-1", 9));
  ASSERT_TRUE(engine->Shutdown().ok());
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
    Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(dir.path(), kNoTicks);
    ASSERT_FALSE(engine.ok()) << c.blocker;
    EXPECT_EQ(engine.status().message().rfind(c.prefix, 0), 0u) << engine.status().message();
  }
  TempDir dir;
  WriteAll(dir / "base", "");
  Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(dir / "base/sub", kNoTicks);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.status().message().find("init"), std::string::npos);
}

// The directory belongs to one engine at a time, shut down or not, until
// that engine is gone.
TEST(EngineTest, SecondEngineOnALockedDirectoryFails) {
  TempDir dir;
  auto engine = OpenEngine(dir.path());
  ASSERT_TRUE(Insert(*engine).ok());
  for (bool shut_down : {false, true}) {
    if (shut_down) {
      ASSERT_TRUE(engine->Shutdown().ok());
    }
    Result<std::unique_ptr<StorageEngine>> second = NewStorageEngine(dir.path(), kNoTicks);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().code(), ErrorCode::kDirectoryInUse);
    EXPECT_EQ(second.status().message(),
              "data directory " + dir.path() + " is in use by another process (pid " +
                  std::to_string(::getpid()) + "): " + dir.path() + "/LOCK is locked");
  }
  engine.reset();
  auto reopened = OpenEngine(dir.path());
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(reopened->Shutdown().ok());
}

TEST(EngineTest, CheckpointTaskTicksAfterTheIntervalAndFlushesFirst) {
  TempDir dir;
  auto engine = OpenEngine(dir.path(), WithInterval(20ms));
  ASSERT_TRUE(engine->WriteDocument("shop", "users", "doc").ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Insert(*engine).ok());
  // Wait for a tick; the bound only keeps a broken task from hanging the test.
  for (int i = 0; i < 2000 && engine->LastLSN() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine->LastLSN(), 3u);
  EXPECT_EQ(ReadAll(dir / "data/shop_users.dat").size(), 4096u);  // flushed before recording
  ASSERT_TRUE(engine->Shutdown().ok());
}

TEST(EngineTest, ShutdownDoesNotWaitForTheNextTick) {
  // With a one-hour interval, a shutdown that waited for the timer would hang.
  TempDir dir;
  auto engine = OpenEngine(dir.path());
  ASSERT_TRUE(Insert(*engine).ok());
  EXPECT_EQ(engine->LastLSN(), 0u);  // no tick yet
  ASSERT_TRUE(engine->Shutdown().ok());
  EXPECT_EQ(engine->LastLSN(), 1u);
  EXPECT_FALSE(engine->Shutdown().ok());
}

TEST(EngineTest, ConcurrentAppendsGetDistinctLSNsInFileOrder) {
  TempDir dir;
  auto engine = OpenEngine(dir.path());
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&engine] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(Insert(*engine).ok());
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(engine->Shutdown().ok());
  std::vector<uint64_t> expected(kThreads * kPerThread);
  std::iota(expected.begin(), expected.end(), uint64_t{1});
  EXPECT_EQ(test::LSNs(test::ReadLog(dir / "wal")), expected);
}

}  // namespace
}  // namespace corvane
