// Page: one 4096-byte page of a data file, holding opaque items.
//
// On-disk layout, integers little-endian:
//
//   0   u64  PageID (also the page's position in its file: byte PageID * 4096)
//   8   u64  LSN (0; reserved)
//   16  u32  CRC-32 of bytes 28..4095; 0 means "not checked"
//   20  u16  Flags (0; reserved)
//   22  u16  FreeStart: where the next item goes
//   24  u16  FreeEnd: end of the free space, always 4096
//   26  u16  ItemCount
//   28  ...  items: each a u32 length and that many bytes, back to back;
//            zero bytes from FreeStart to the end
//
// A page is a plain value; its data file locks it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kPageHeaderSize = 28;
inline constexpr size_t kMaxDataPerPage = kPageSize - kPageHeaderSize;  // 4068
// An item needs its length plus this much free space (it occupies its
// length plus the 4-byte length field).
inline constexpr size_t kPageItemReserve = 8;
inline constexpr size_t kMaxItemSize = kMaxDataPerPage - kPageItemReserve;  // 4060

struct PageHeader {
  uint64_t page_id = 0;
  uint64_t lsn = 0;
  uint32_t checksum = 0;  // as read from disk; 0 for a page made in memory
  uint16_t flags = 0;
  uint16_t free_start = kPageHeaderSize;
  uint16_t free_end = kPageSize;
  uint16_t item_count = 0;
  uint16_t reserved = 0;  // not stored
};

class Page {
 public:
  // NewPage: an empty, dirty page.
  explicit Page(uint64_t id);

  const PageHeader& Header() const { return header_; }
  bool Dirty() const { return dirty_; }
  void MarkClean() { dirty_ = false; }

  // Whether an item of `size` bytes fits: FreeEnd - FreeStart >= size + 8.
  bool CanFit(size_t size) const;

  // Appends an item; returns its offset in the page, or "page full" (the
  // page unchanged) when it does not fit.
  Result<uint16_t> InsertItem(std::string_view item);

  // CRC-32 of bytes 28..4095.
  uint32_t Checksum() const;

  // The 4096 on-disk bytes, the checksum computed now.
  std::string Serialize() const;

  // The whole page buffer (header bytes are not kept current in it).
  std::string_view Bytes() const {
    return std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size());
  }

 private:
  Page() = default;
  friend Result<Page> DeserializePage(std::string_view bytes);

  PageHeader header_;
  std::array<uint8_t, kPageSize> data_{};
  bool dirty_ = true;
};

// A page from its on-disk bytes. Errors: "invalid page data" (fewer than
// 4096 bytes, or header offsets outside the page), "page checksum mismatch"
// (a non-zero stored checksum that differs from the computed one).
Result<Page> DeserializePage(std::string_view bytes);

}  // namespace corvane
