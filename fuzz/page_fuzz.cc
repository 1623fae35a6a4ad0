// Data pages and data file loading over arbitrary bytes.
//
// The first input byte holds options: bits 0-1 give the number of pages
// (1 to 4) the rest of the input is cut into, each zero-padded to 4096
// bytes; bit 2 leaves the last one short (a torn page); bit 3 writes every
// page's position into its PageID and bit 4 its correct checksum, so that
// mutations also reach intact pages. Checked: a page that deserializes
// serializes back to its bytes (checksum field aside when it was 0), takes
// items only inside its bounds, and a data file opened over the pages takes
// items, flushes, and reopens where it left off.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/endian.h"
#include "corvane/storage/data_file.h"
#include "corvane/storage/page.h"
#include "fuzz_check.h"
#include "scratch_dir.h"

using namespace corvane;

namespace {

// Header fields the options rewrite (see the layout in page.h).
constexpr size_t kPageIDOffset = 0;
constexpr size_t kChecksumOffset = 16;

const std::string kItems[] = {"", "x", std::string(100, 'a'), std::string(kMaxItemSize, 'b'),
                              std::string(1500, 'c')};

// The page with its checksum recomputed, or the bytes unchanged when the
// header does not deserialize at all.
void RepairChecksum(std::string* page) {
  PutLE<uint32_t>(page->data() + kChecksumOffset, 0);
  Result<Page> parsed = DeserializePage(*page);
  if (parsed.Ok()) *page = parsed->Serialize();
}

void CheckPage(std::string_view bytes) {
  Result<Page> page = DeserializePage(bytes);
  if (!page.Ok()) return;
  const std::string serialized = page->Serialize();
  std::string expected(bytes.substr(0, kPageSize));
  if (page->Header().checksum == 0) {
    PutLE<uint32_t>(expected.data() + kChecksumOffset, page->Checksum());
  }
  FUZZ_CHECK(serialized == expected, "page does not serialize back to its bytes");

  for (const std::string& item : kItems) {
    const uint16_t free_start = page->Header().free_start;
    Result<uint16_t> offset = page->InsertItem(item);
    if (!offset.Ok()) continue;
    FUZZ_CHECK(*offset == free_start && *offset >= kPageHeaderSize, "item offset");
    FUZZ_CHECK(size_t{*offset} + 4 + item.size() <= kPageSize, "item past the page end");
  }
  Result<Page> again = DeserializePage(page->Serialize());
  FUZZ_CHECK(again.Ok(), again.GetStatus().Message().c_str());
  FUZZ_CHECK(again->Bytes().substr(kPageHeaderSize) == page->Bytes().substr(kPageHeaderSize),
             "page changed by a round trip");
}

std::string BuildFile(uint8_t options, std::string_view rest) {
  const size_t pages = 1 + (options & 3);
  const size_t piece = (rest.size() + pages - 1) / pages;
  std::string file;
  for (size_t i = 0; i < pages; ++i) {
    std::string page(rest.substr(std::min(rest.size(), i * piece), piece));
    page.resize(kPageSize, '\0');
    if (options & 8) PutLE<uint64_t>(page.data() + kPageIDOffset, i);
    if (options & 16) RepairChecksum(&page);
    CheckPage(page);
    file += page;
  }
  if (options & 4) file.resize(file.size() - kPageSize / 2);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir kScratch;
  if (size == 0) return 0;
  const std::string file =
      BuildFile(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  kScratch.Reset();
  const std::string name = "db_c.dat";
  {
    std::ofstream out(kScratch.Path() + "/" + name, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    FUZZ_CHECK(out.good(), "write the data file");
  }

  Result<std::unique_ptr<DataFile>> opened = NewDataFile(kScratch.Path(), name);
  FUZZ_CHECK(opened.Ok(), opened.GetStatus().Message().c_str());
  DataFile& df = **opened;
  FUZZ_CHECK(df.NextPageID() <= file.size() / kPageSize + 1, "next page beyond the file");
  for (const std::string& item : kItems) {
    Result<ItemLocation> at = df.InsertItem(item);
    FUZZ_CHECK(at.Ok(), at.GetStatus().Message().c_str());
    FUZZ_CHECK(at->page_id < df.NextPageID() && at->offset >= kPageHeaderSize, "item location");
  }
  const uint64_t next = df.NextPageID();
  FUZZ_CHECK(df.Close().Ok(), "close");

  Result<std::unique_ptr<DataFile>> reopened = NewDataFile(kScratch.Path(), name);
  FUZZ_CHECK(reopened.Ok(), reopened.GetStatus().Message().c_str());
  FUZZ_CHECK((*reopened)->NextPageID() == next, "reopened data file lost its place");
  return 0;
}
