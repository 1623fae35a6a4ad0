/*
 * Exercises DataFile, which appends length-prefixed items into 4096-byte pages and writes each
 * page at page_id * 4096, and DataFileManager, which hands out one such file per database and
 * collection. Files are built on disk through the API, or by hand with PageBytes. The raw bytes
 * are then read back to check item offsets and header fields. The tests also check how reopening
 * treats partial, damaged or misplaced pages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane/base/endian.h"
#include "corvane/storage/data_file.h"
#include "corvane/storage/data_file_manager.h"
#include "storage_test_support.h"

namespace corvane {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// A failed creation is recorded as a test failure and yields nullptr.
std::unique_ptr<DataFile> Open(const TempDir& dir, const std::string& name = "d_c.dat") {
  Result<std::unique_ptr<DataFile>> file = NewDataFile(dir.Path(), name);
  EXPECT_TRUE(file.Ok()) << file.GetStatus().Message();
  return file.Ok() ? std::move(*file) : nullptr;
}

// The serialized bytes of page id holding one item, used to lay out a file by hand.
std::string PageBytes(uint64_t id, const std::string& item) {
  Page page(id);
  EXPECT_TRUE(page.InsertItem(item).Ok());
  return page.Serialize();
}

TEST(DataFileTest, NewFileHoldsOneEmptyPageAfterFlush) {
  TempDir dir;
  auto file = Open(dir);
  EXPECT_EQ(file->NextPageID(), 1u);
  ASSERT_TRUE(file->Flush().Ok());
  const std::string bytes = ReadAll(dir / "d_c.dat");
  ASSERT_EQ(bytes.size(), 4096u);
  // Header bytes 22 and 26 hold free_start and item_count: an empty page's free space starts right
  // after the 28-byte header.
  EXPECT_EQ(GetLE<uint16_t>(bytes.data() + 22), 28);
  EXPECT_EQ(GetLE<uint16_t>(bytes.data() + 26), 0);
}

TEST(DataFileTest, ItemsFillPagesInOrderAndLandAtTheirOffsets) {
  TempDir dir;
  auto file = Open(dir);
  const std::string item(1000, 'i');
  for (int i = 0; i < 9; ++i) {
    Result<ItemLocation> at = file->InsertItem(item);
    ASSERT_TRUE(at.Ok());
    EXPECT_EQ(at->page_id, static_cast<uint64_t>(i / 4)) << i;  // four items per page
    // Each 1000-byte item takes 1004 bytes with its 4-byte length prefix, so offsets run 28, 1032,
    // 2036, 3040; a fifth would end at 5048, past the page.
    EXPECT_EQ(at->offset, 28 + (i % 4) * 1004) << i;
  }
  ASSERT_TRUE(file->Flush().Ok());
  const std::string bytes = ReadAll(dir / "d_c.dat");
  ASSERT_EQ(bytes.size(), 3u * 4096);
  for (uint64_t id = 0; id < 3; ++id) {
    Result<Page> page = DeserializePage(std::string_view(bytes).substr(id * 4096, 4096));
    ASSERT_TRUE(page.Ok());
    EXPECT_EQ(page->Header().page_id, id);
    // Nine items at four per page leave pages 0 and 1 full and page 2 with one.
    EXPECT_EQ(page->Header().item_count, id < 2 ? 4 : 1);
  }
  // The open page is rewritten in place as it gains items.
  ASSERT_TRUE(file->InsertItem("tail").Ok());
  ASSERT_TRUE(file->Close().Ok());
  Result<Page> last = DeserializePage(ReadAll(dir / "d_c.dat").substr(2 * 4096));
  ASSERT_TRUE(last.Ok());
  // Close wrote the open page 2 again, now holding "tail" as its second item.
  EXPECT_EQ(last->Header().item_count, 2);
}

TEST(DataFileTest, OversizedItemIsRefusedWithoutAllocating) {
  TempDir dir;
  auto file = Open(dir);
  Result<ItemLocation> refused = file->InsertItem(std::string(4061, 'x'));
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.GetStatus().Message(), "page full");
  // No page was allocated for the refused item; 4060 is the largest that fits in an empty page,
  // since 4060 + 8 = 4096 - 28.
  EXPECT_EQ(file->NextPageID(), 1u);
  EXPECT_TRUE(file->InsertItem(std::string(4060, 'x')).Ok());
}

TEST(DataFileTest, ReopenedFileContinuesInItsLastPageAndIgnoresAPartialTail) {
  TempDir dir;
  WriteAll(dir / "d_c.dat", PageBytes(0, "a") + PageBytes(1, "b") + std::string(1808, 'z'));
  auto file = Open(dir);
  // Two whole pages give next id 2; the 1808-byte tail, short of a page, is not counted.
  EXPECT_EQ(file->NextPageID(), 2u);
  Result<ItemLocation> at = file->InsertItem("c");
  ASSERT_TRUE(at.Ok());
  EXPECT_EQ(at->page_id, 1u);
  // Page 1 already holds "b" at 28, taking a 4-byte prefix plus one byte, so "c" goes at 33.
  EXPECT_EQ(at->offset, 33);
  ASSERT_TRUE(file->InsertItem(std::string(4060, 'd')).Ok());  // page 2, over the partial tail
  ASSERT_TRUE(file->Flush().Ok());
  const std::string bytes = ReadAll(dir / "d_c.dat");
  // Page 2 was written at byte 8192 over the partial tail, leaving exactly three pages.
  ASSERT_EQ(bytes.size(), 3u * 4096);
  Result<Page> page2 = DeserializePage(std::string_view(bytes).substr(2 * 4096));
  ASSERT_TRUE(page2.Ok());
  EXPECT_EQ(page2->Header().page_id, 2u);
}

TEST(DataFileTest, DamagedPagesAreSkippedAndOnlyTrailingOnesOverwritten) {
  TempDir dir;
  std::string damaged = PageBytes(1, "middle");
  // Byte 100 lies in the checksummed body, so this page no longer verifies.
  damaged[100] ^= 0x01;
  std::string misplaced = PageBytes(7, "misplaced");  // claims to be page 7, sits at 3
  WriteAll(dir / "d_c.dat", PageBytes(0, "a") + damaged + PageBytes(2, "b") + misplaced);
  auto file = Open(dir);
  // Next id 3: the bad page 1 still counts because a valid page follows it, while the page at 3
  // whose header says 7 counts as a trailing bad page.
  EXPECT_EQ(file->NextPageID(), 3u);
  ASSERT_TRUE(file->InsertItem(std::string(4060, 'x')).Ok());  // page 3
  ASSERT_TRUE(file->Flush().Ok());
  const std::string bytes = ReadAll(dir / "d_c.dat");
  ASSERT_EQ(bytes.size(), 4u * 4096);
  EXPECT_EQ(bytes.substr(4096, 4096), damaged);  // left as it was
  Result<Page> page3 = DeserializePage(std::string_view(bytes).substr(3 * 4096));
  ASSERT_TRUE(page3.Ok());
  // The misplaced page was replaced by the new page 3.
  EXPECT_EQ(page3->Header().page_id, 3u);
}

TEST(DataFileTest, PageFiveIsWrittenAtByte20480) {
  TempDir dir;
  auto file = Open(dir);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(file->InsertItem(std::string(4060, 'x')).Ok());
  ASSERT_TRUE(file->Close().Ok());
  const std::string bytes = ReadAll(dir / "d_c.dat");
  ASSERT_EQ(bytes.size(), 6u * 4096);
  // Each 4060-byte item fills a page alone, so six items make pages 0 to 5; page 5 starts at 5 *
  // 4096 = 20480 with its id in the first eight bytes.
  EXPECT_EQ(GetLE<uint64_t>(bytes.data() + 20480), 5u);
  // After Close the file refuses a second Close and any further insert.
  EXPECT_EQ(file->Close().Message(), "invalid argument");
  EXPECT_FALSE(file->InsertItem("late").Ok());
}

TEST(DataFileManagerTest, OpensOneFilePerCollection) {
  TempDir dir;
  Result<std::unique_ptr<DataFileManager>> dfm = NewDataFileManager(dir / "data");
  ASSERT_TRUE(dfm.Ok());
  Result<DataFile*> first = (*dfm)->GetDataFile("shop", "users");
  ASSERT_TRUE(first.Ok());
  // The file is created on first request, named database_collection.dat in the data directory.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/shop_users.dat"));
  Result<DataFile*> again = (*dfm)->GetDataFile("shop", "users");
  ASSERT_TRUE(again.Ok());
  // A repeated request returns the same DataFile pointer.
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE((*dfm)->FlushAll().Ok());
  EXPECT_EQ(ReadAll(dir / "data/shop_users.dat").size(), 4096u);
  ASSERT_TRUE((*dfm)->CloseAll().Ok());
}

TEST(DataFileManagerTest, RefusesNamesThatLeaveTheDataDirectory) {
  TempDir dir;
  Result<std::unique_ptr<DataFileManager>> dfm = NewDataFileManager(dir / "data");
  ASSERT_TRUE(dfm.Ok());
  const std::string nul("a\0b", 3);
  struct Case {
    std::string db, coll;
  };
  // Path separators of both kinds, a drive-style colon and an embedded NUL, in either name, are
  // each refused.
  for (const Case& c : {Case{"shop", "a/b"}, Case{"..", "/etc"}, Case{"a\\b", "c"}, Case{"c:", "x"},
                        Case{"x", nul}, Case{nul, "x"}}) {
    Result<DataFile*> refused = (*dfm)->GetDataFile(c.db, c.coll);
    ASSERT_FALSE(refused.Ok());
    EXPECT_NE(refused.GetStatus().Message().find("must not contain"), std::string::npos);
  }
  // No refused name left any file behind in the data directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data"));
}

}  // namespace
}  // namespace corvane
