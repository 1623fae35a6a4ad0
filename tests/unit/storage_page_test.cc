/*
 * Checks Page, a 4096-byte buffer with a 28-byte header. Each item is stored as a 4-byte
 * little-endian length followed by its bytes, and items grow from free_start towards free_end.
 * Serialize emits the buffer with a CRC32 of the body. DeserializePage checks size, checksum and
 * header offsets before rebuilding a page that is not dirty.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/base/endian.h"
#include "corvane/storage/checksum.h"
#include "corvane/storage/page.h"

namespace corvane {
namespace {

TEST(PageTest, FreshPageTakesItemsFromOffset28) {
  Page page(3);
  EXPECT_EQ(page.Header().free_start, 28);
  EXPECT_EQ(page.Header().free_end, 4096);
  // A newly built page is dirty, having never been written.
  EXPECT_TRUE(page.Dirty());
  Result<uint16_t> first = page.InsertItem(std::string(100, 'a'));
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(*first, 28);
  // 28 + 4-byte prefix + 100 bytes = 132.
  EXPECT_EQ(page.Header().free_start, 132);
  EXPECT_EQ(page.Header().item_count, 1);
  EXPECT_EQ(*page.InsertItem("b"), 132);
  EXPECT_EQ(GetLE<uint32_t>(page.Bytes().data() + 28), 100u);
  // The data of "b" follows its prefix at 132, so it sits at 136.
  EXPECT_EQ(page.Bytes().substr(136, 1), "b");
}

TEST(PageTest, LargestItemNeedsEightBytesOfSlack) {
  Page page(0);
  EXPECT_TRUE(page.CanFit(4060));
  // An item needs its size plus 8 bytes: 4060 + 8 = 4068, exactly the 4096 - 28 free bytes of an
  // empty page.
  EXPECT_FALSE(page.CanFit(4061));
  Result<uint16_t> refused = page.InsertItem(std::string(4061, 'x'));
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.GetStatus().Message(), "page full");
  EXPECT_EQ(page.Header().free_start, 28);
  // A refused insert leaves the header untouched.
  EXPECT_EQ(page.Header().item_count, 0);
  ASSERT_TRUE(page.InsertItem(std::string(4060, 'x')).Ok());
  // 28 + 4 + 4060 = 4092.
  EXPECT_EQ(page.Header().free_start, 4092);
}

TEST(PageTest, SerializedHeaderLayout) {
  Page page(0x0102030405060708);
  ASSERT_TRUE(page.InsertItem("hello").Ok());
  const std::string bytes = page.Serialize();
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(GetLE<uint64_t>(bytes.data()), 0x0102030405060708u);
  EXPECT_EQ(GetLE<uint64_t>(bytes.data() + 8), 0u);
  // The checksum covers only bytes 28 onward, never the header.
  EXPECT_EQ(GetLE<uint32_t>(bytes.data() + 16), Crc32(std::string_view(bytes).substr(28)));
  EXPECT_EQ(GetLE<uint32_t>(bytes.data() + 16), page.Checksum());
  EXPECT_EQ(GetLE<uint16_t>(bytes.data() + 20), 0);
  // free_start 37 = 28 + 4 + 5 for "hello".
  EXPECT_EQ(GetLE<uint16_t>(bytes.data() + 22), 37);
  EXPECT_EQ(GetLE<uint16_t>(bytes.data() + 24), 4096);
  EXPECT_EQ(GetLE<uint16_t>(bytes.data() + 26), 1);
  EXPECT_EQ(bytes.substr(28, 9), std::string("\x05\0\0\0hello", 9));
  EXPECT_EQ(bytes.substr(37), std::string(4096 - 37, '\0'));
}

TEST(PageTest, DeserializeRoundTripAndRefusals) {
  Page page(9);
  ASSERT_TRUE(page.InsertItem("abc").Ok());
  const std::string bytes = page.Serialize();

  Result<Page> back = DeserializePage(bytes);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->Header().page_id, 9u);
  EXPECT_EQ(back->Header().free_start, 35);
  EXPECT_EQ(back->Header().free_end, 4096);
  EXPECT_EQ(back->Header().item_count, 1);
  EXPECT_EQ(back->Header().checksum, page.Checksum());
  // A page read back is not dirty.
  EXPECT_FALSE(back->Dirty());
  EXPECT_EQ(back->Bytes().substr(28), page.Bytes().substr(28));

  EXPECT_EQ(DeserializePage(bytes.substr(0, 4095)).GetStatus().Message(), "invalid page data");

  std::string wrong = bytes;
  wrong[16] ^= 0x01;
  EXPECT_EQ(DeserializePage(wrong).GetStatus().Message(), "page checksum mismatch");
  std::string damaged_data = bytes;
  damaged_data[2000] = 'x';
  // A changed body byte is caught as well as a changed stored checksum.
  EXPECT_EQ(DeserializePage(damaged_data).GetStatus().Message(), "page checksum mismatch");

  std::string unchecked = damaged_data;
  PutLE<uint32_t>(unchecked.data() + 16, 0);
  // A stored checksum of 0 skips the check, so even damaged data is accepted.
  EXPECT_TRUE(DeserializePage(unchecked).Ok());

  // Offsets outside the page would let an insertion write past it.
  struct Case {
    uint16_t free_start, free_end;
  };
  for (Case c : {Case{0, 4096}, Case{27, 4096}, Case{100, 4097}, Case{4000, 3000}}) {
    std::string bad = bytes;
    // Bytes 22 to 25 lie outside the checksummed body, so only the range check rejects these:
    // free_start below 28, free_end past 4096, or start above end.
    PutLE<uint16_t>(bad.data() + 22, c.free_start);
    PutLE<uint16_t>(bad.data() + 24, c.free_end);
    EXPECT_EQ(DeserializePage(bad).GetStatus().Message(), "invalid page data")
        << c.free_start << " " << c.free_end;
  }
}

}  // namespace
}  // namespace corvane
