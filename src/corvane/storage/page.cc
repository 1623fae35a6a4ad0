#include "corvane/storage/page.h"

#include <cstring>

#include "corvane/base/endian.h"
#include "corvane/storage/checksum.h"

namespace corvane {

namespace {

constexpr size_t kPageIDOffset = 0;
constexpr size_t kLSNOffset = 8;
constexpr size_t kChecksumOffset = 16;
constexpr size_t kFlagsOffset = 20;
constexpr size_t kFreeStartOffset = 22;
constexpr size_t kFreeEndOffset = 24;
constexpr size_t kItemCountOffset = 26;
constexpr size_t kItemLengthSize = 4;

uint32_t DataAreaChecksum(const uint8_t* page) {
  return Crc32(std::string_view(reinterpret_cast<const char*>(page) + PageHeaderSize,
                                MaxDataPerPage));
}

}  // namespace

Page::Page(uint64_t id) { header_.PageID = id; }

bool Page::CanFit(size_t size) const {
  return size_t{header_.FreeEnd} - header_.FreeStart >= size + PageItemReserve;
}

Result<uint16_t> Page::InsertItem(std::string_view item) {
  if (!CanFit(item.size())) return Status::InvalidArgument("page full");
  const uint16_t offset = header_.FreeStart;
  PutLE<uint32_t>(reinterpret_cast<char*>(data_.data()) + offset,
                  static_cast<uint32_t>(item.size()));
  if (!item.empty()) std::memcpy(data_.data() + offset + kItemLengthSize, item.data(), item.size());
  header_.FreeStart = static_cast<uint16_t>(offset + kItemLengthSize + item.size());
  ++header_.ItemCount;
  dirty_ = true;
  return offset;
}

uint32_t Page::Checksum() const { return DataAreaChecksum(data_.data()); }

std::string Page::Serialize() const {
  std::string out(PageSize, '\0');
  char* p = out.data();
  std::memcpy(p + PageHeaderSize, data_.data() + PageHeaderSize, MaxDataPerPage);
  PutLE<uint64_t>(p + kPageIDOffset, header_.PageID);
  PutLE<uint64_t>(p + kLSNOffset, header_.LSN);
  PutLE<uint32_t>(p + kChecksumOffset, Checksum());
  PutLE<uint16_t>(p + kFlagsOffset, header_.Flags);
  PutLE<uint16_t>(p + kFreeStartOffset, header_.FreeStart);
  PutLE<uint16_t>(p + kFreeEndOffset, header_.FreeEnd);
  PutLE<uint16_t>(p + kItemCountOffset, header_.ItemCount);
  return out;
}

Result<Page> DeserializePage(std::string_view bytes) {
  if (bytes.size() < PageSize) return Status::Corruption("invalid page data");
  Page page;
  std::memcpy(page.data_.data(), bytes.data(), PageSize);
  const char* p = bytes.data();
  PageHeader& h = page.header_;
  h.PageID = GetLE<uint64_t>(p + kPageIDOffset);
  h.LSN = GetLE<uint64_t>(p + kLSNOffset);
  h.Checksum = GetLE<uint32_t>(p + kChecksumOffset);
  h.Flags = GetLE<uint16_t>(p + kFlagsOffset);
  h.FreeStart = GetLE<uint16_t>(p + kFreeStartOffset);
  h.FreeEnd = GetLE<uint16_t>(p + kFreeEndOffset);
  h.ItemCount = GetLE<uint16_t>(p + kItemCountOffset);
  page.dirty_ = false;
  if (h.Checksum != 0 && h.Checksum != page.Checksum()) {
    return Status::Corruption("page checksum mismatch");
  }
  // The checksum does not cover the header, and inserting into the page
  // trusts these offsets: they must stay inside the page.
  if (h.FreeStart < PageHeaderSize || h.FreeEnd > PageSize || h.FreeStart > h.FreeEnd) {
    return Status::Corruption("invalid page data");
  }
  return page;
}

}  // namespace corvane
