/*
 * Builds, fills and encodes fixed-size pages. Items are appended at FreeStart into a page-sized
 * buffer. Serialize lays the header fields over a copy of that buffer's data area, with a freshly
 * computed CRC. DeserializePage does the reverse: it copies the bytes, rebuilds the header from
 * the same offsets, and rejects a bad checksum or free-space bounds that leave the page.
 */
#include "corvane/storage/page.h"

#include <cstring>

#include "corvane/base/endian.h"
#include "corvane/storage/checksum.h"

namespace corvane {

namespace {

// Header field offsets; they must match the layout in page.h, and the last field ends at 26 + 2 =
// 28 = kPageHeaderSize.
constexpr size_t kPageIDOffset = 0;
constexpr size_t kLSNOffset = 8;
constexpr size_t kChecksumOffset = 16;
constexpr size_t kFlagsOffset = 20;
constexpr size_t kFreeStartOffset = 22;
constexpr size_t kFreeEndOffset = 24;
constexpr size_t kItemCountOffset = 26;
constexpr size_t kItemLengthSize = 4;

// Only bytes 28..4095 are covered, so changing a header field such as the LSN never changes the
// checksum.
uint32_t DataAreaChecksum(const uint8_t* page) {
  return Crc32(
      std::string_view(reinterpret_cast<const char*>(page) + kPageHeaderSize, kMaxDataPerPage));
}

}  // namespace

Page::Page(uint64_t id) { header_.page_id = id; }

bool Page::CanFit(size_t size) const {
  // DeserializePage rejects free_start > free_end, so the difference never wraps. On an empty page
  // 4096 - 28 = 4068 bytes are free: a 4060-byte item fits (4060 + 8 = 4068) and a 4061-byte one
  // does not.
  return size_t{header_.free_end} - header_.free_start >= size + kPageItemReserve;
}

Result<uint16_t> Page::InsertItem(std::string_view item) {
  if (!CanFit(item.size())) return Status::InvalidArgument("page full");
  // The returned offset points at the item's 4-byte length field, not at its bytes.
  const uint16_t offset = header_.free_start;
  PutLE<uint32_t>(reinterpret_cast<char*>(data_.data()) + offset,
                  static_cast<uint32_t>(item.size()));
  // Skipping the copy for an empty item avoids passing a possibly null data pointer to memcpy; the
  // zero length field is still written.
  if (!item.empty()) std::memcpy(data_.data() + offset + kItemLengthSize, item.data(), item.size());
  // CanFit keeps offset + 4 + size within 4096, so the cast cannot truncate. Example: offset 28
  // and a 10-byte item give free_start 42.
  header_.free_start = static_cast<uint16_t>(offset + kItemLengthSize + item.size());
  ++header_.item_count;
  dirty_ = true;
  return offset;
}

uint32_t Page::Checksum() const { return DataAreaChecksum(data_.data()); }

std::string Page::Serialize() const {
  std::string out(kPageSize, '\0');
  char* p = out.data();
  // The header region of data_ is not kept current, so only the data area is copied and the header
  // is rebuilt from header_ below.
  std::memcpy(p + kPageHeaderSize, data_.data() + kPageHeaderSize, kMaxDataPerPage);
  PutLE<uint64_t>(p + kPageIDOffset, header_.page_id);
  PutLE<uint64_t>(p + kLSNOffset, header_.lsn);
  // The checksum is computed from the current data, not taken from header_.checksum, which only
  // holds the value read from disk.
  PutLE<uint32_t>(p + kChecksumOffset, Checksum());
  PutLE<uint16_t>(p + kFlagsOffset, header_.flags);
  PutLE<uint16_t>(p + kFreeStartOffset, header_.free_start);
  PutLE<uint16_t>(p + kFreeEndOffset, header_.free_end);
  PutLE<uint16_t>(p + kItemCountOffset, header_.item_count);
  return out;
}

Result<Page> DeserializePage(std::string_view bytes) {
  // Longer input is accepted; only the first 4096 bytes are used.
  if (bytes.size() < kPageSize) return Status::Corruption("invalid page data");
  Page page;
  std::memcpy(page.data_.data(), bytes.data(), kPageSize);
  const char* p = bytes.data();
  PageHeader& h = page.header_;
  h.page_id = GetLE<uint64_t>(p + kPageIDOffset);
  h.lsn = GetLE<uint64_t>(p + kLSNOffset);
  h.checksum = GetLE<uint32_t>(p + kChecksumOffset);
  h.flags = GetLE<uint16_t>(p + kFlagsOffset);
  h.free_start = GetLE<uint16_t>(p + kFreeStartOffset);
  h.free_end = GetLE<uint16_t>(p + kFreeEndOffset);
  h.item_count = GetLE<uint16_t>(p + kItemCountOffset);
  // A page just read matches its on-disk bytes, so it starts clean.
  page.dirty_ = false;
  // A stored checksum of 0 skips verification entirely.
  if (h.checksum != 0 && h.checksum != page.Checksum()) {
    return Status::Corruption("page checksum mismatch");
  }
  // The checksum does not cover the header, and inserting into the page
  // trusts these offsets: they must stay inside the page.
  if (h.free_start < kPageHeaderSize || h.free_end > kPageSize || h.free_start > h.free_end) {
    return Status::Corruption("invalid page data");
  }
  return page;
}

}  // namespace corvane
