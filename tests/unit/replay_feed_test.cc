#include "corvane/recovery/replay_feed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane/storage/wal_files.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::TempDir;
using test::WriteAll;

WALEntry Entry(uint8_t op, std::string new_data) {
  return WALEntry{.op = op,
                  .db_name = "db",
                  .coll_name = "coll",
                  .doc_id = ObjectID(),
                  .old_data = std::string(),
                  .new_data = std::move(new_data)};
}

// Writes `count` records into file `number`: inserts, with every 7th an
// update (with old data), every 11th a definition and every 13th an insert
// whose text does not parse. Returns their entries as written.
std::vector<WALEntry> WriteLogFile(const std::string& dir, int64_t number, int first, int count) {
  std::vector<WALEntry> written;
  std::string bytes;
  for (int i = first; i < first + count; ++i) {
    std::string text = "{\"i\":";
    text += std::to_string(i);
    text += "}";
    WALEntry entry = Entry(wal::kOpInsert, text);
    if (i % 7 == 0) {
      entry.op = wal::kOpUpdate;
      entry.old_data = "{\"old\":true}";
    }
    if (i % 11 == 0) entry = Entry(wal::kOpCreateCollection, "");
    if (i % 13 == 0) entry.new_data = "{\"i\":";
    EncodeRecord(entry, static_cast<uint64_t>(i + 1), &bytes);
    entry.lsn = static_cast<uint64_t>(i + 1);
    written.push_back(entry);
  }
  WriteAll(WALFileName(dir, number), bytes);
  return written;
}

void CheckFeed(ReplayFeed&& feed, const std::vector<WALEntry>& expected) {
  size_t n = 0;
  while (ReplayFeed::Item* item = feed.Next()) {
    ASSERT_LT(n, expected.size());
    const WALEntry& want = expected[n++];
    // Replay reads neither the old data nor the text of a parsed document.
    WALEntry without_texts = want;
    without_texts.old_data.clear();
    if (want.op != wal::kOpCreateCollection) without_texts.new_data.clear();
    EXPECT_EQ(item->entry, without_texts);
    if (want.op == wal::kOpCreateCollection) {
      EXPECT_TRUE(item->data.Ok() && *item->data == nullptr);
    } else if (want.new_data == "{\"i\":") {
      EXPECT_FALSE(item->data.Ok());
    } else if (want.op == wal::kOpInsert) {
      // An insert's document comes prepared for storing.
      ASSERT_TRUE(item->data.Ok() && *item->data == nullptr && item->prepared);
      EXPECT_EQ(item->prepared->data.Decode()->Find("i")->AsDouble(),
                static_cast<double>(want.lsn - 1));
    } else {
      ASSERT_TRUE(item->data.Ok() && *item->data != nullptr);
      EXPECT_EQ((*item->data)->Find("i")->AsDouble(), static_cast<double>(want.lsn - 1));
    }
  }
  EXPECT_EQ(n, expected.size());
  EXPECT_TRUE(feed.ReadStatus().Ok());
  EXPECT_EQ(feed.Next(), nullptr);  // stays at the end
}

// Several files of many batches come out whole and in order, each document
// parsed (or its parse error kept) and nothing parsed for the other records,
// whatever the number of lanes; also when the log ends on a batch boundary.
TEST(ReplayFeedTest, HandsOutEveryRecordInOrderWithItsDocument) {
  for (int lanes : {1, 2, 3}) {
    for (int records : {1510, 1536}) {
      SCOPED_TRACE(::testing::Message() << lanes << " lanes, " << records << " records");
      TempDir dir;
      std::vector<WALEntry> expected = WriteLogFile(dir.Path(), 0, 0, 1500);
      std::vector<WALEntry> second = WriteLogFile(dir.Path(), 1, 1500, records - 1500);
      expected.insert(expected.end(), second.begin(), second.end());
      CheckFeed(ReplayFeed(dir.Path(), lanes), expected);
    }
  }
}

TEST(ReplayFeedTest, EmptyLogAndEarlyDestruction) {
  TempDir dir;
  {
    ReplayFeed feed(dir.Path());
    EXPECT_EQ(feed.Next(), nullptr);
    EXPECT_TRUE(feed.ReadStatus().Ok());
  }
  // Far more records than the feed reads ahead: the lanes are blocked on
  // full queues when the feed goes away, and must stop rather than hang.
  WriteLogFile(dir.Path(), 0, 0, 20000);
  ReplayFeed feed(dir.Path(), 2);
  ASSERT_NE(feed.Next(), nullptr);
}

}  // namespace
}  // namespace corvane
