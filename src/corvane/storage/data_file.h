// DataFile: the pages of one collection's data file, "<dir>/<db>_<coll>.dat".
//
// The file is a sequence of 4096-byte pages, page n at byte n * 4096, with no
// file header. Items are appended and never read back: a data file is a
// write-only store of encoded documents. Items fill the file's last page and
// then fresh pages after it; only that open page and the pages changed since
// the last Flush are kept in memory.
//
// Opening a file looks for its last intact page (scanning back from the end,
// skipping damaged pages and a partial page at the end); allocation then
// continues after it, overwriting anything damaged behind it.
//
// Thread-safe: one mutex guards the pages and the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/storage/file.h"
#include "corvane/storage/page.h"

namespace corvane {

// Where an item was stored.
struct ItemLocation {
  uint64_t page_id = 0;
  uint16_t offset = 0;
};

class DataFile;

// Creates `dir` if needed, opens or creates "<dir>/<file_name>" and finds
// where new items go. Errors are the operating system's.
Result<std::unique_ptr<DataFile>> NewDataFile(const std::string& dir, const std::string& file_name);

class DataFile {
 public:
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Stores `item` in a page with room for it (allocating one if needed),
  // in one step. The page is written by the next Flush. "page full" for an
  // item longer than kMaxItemSize, with nothing allocated.
  Result<ItemLocation> InsertItem(std::string_view item);

  // Writes every changed page at its place, then syncs the file. On a write
  // error the pages not yet written stay pending for the next Flush.
  Status Flush();

  // Flush, then close the file. When the flush fails the file stays open.
  // "invalid argument" when already closed.
  Status Close();

  // The id the next allocated page gets.
  uint64_t NextPageID() const;

 private:
  friend Result<std::unique_ptr<DataFile>> NewDataFile(const std::string&, const std::string&);

  explicit DataFile(File file) : file_(std::move(file)) {}

  Status LoadLastPage();
  void AllocatePage() REQUIRES(mu_);
  Status CheckOpen() const REQUIRES(mu_);
  Status FlushLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  File file_ GUARDED_BY(mu_);
  std::map<uint64_t, Page> pages_ GUARDED_BY(mu_);  // the open page and changed pages
  uint64_t open_page_id_ GUARDED_BY(mu_) = 0;       // where items go; always in pages_
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane
