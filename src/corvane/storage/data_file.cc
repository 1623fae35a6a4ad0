/*
 * Keeps one data file's pages in memory and writes them back at fixed offsets. NewDataFile opens
 * the file, and LoadLastPage picks the page that new items go to. InsertItem fills that open page
 * and moves to a fresh id when an item no longer fits. FlushLocked writes each dirty page, syncs,
 * and drops every page except the open one. Each member takes mu_, and open_page_id_ names an
 * entry of pages_ from LoadLastPage on.
 */
#include "corvane/storage/data_file.h"

namespace corvane {

Result<std::unique_ptr<DataFile>> NewDataFile(const std::string& dir,
                                              const std::string& file_name) {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir));
  Result<File> file = File::OpenOrCreate(dir + "/" + file_name, File::Mode::kReadWrite);
  if (!file.Ok()) return file.GetStatus();
  std::unique_ptr<DataFile> data_file(new DataFile(std::move(*file)));
  // This must run before the pointer is handed out, because it sets open_page_id_, and InsertItem
  // looks that id up in pages_ without checking the result.
  CORVANE_RETURN_IF_ERROR(data_file->LoadLastPage());
  return data_file;
}

Status DataFile::LoadLastPage() {
  MutexLock lock(&mu_);
  Result<uint64_t> size = file_.Size();
  if (!size.Ok()) return size.GetStatus();
  std::string buffer(kPageSize, '\0');
  // Only whole pages are counted, so a partial tail is never read. With 10000 bytes and 4096-byte
  // pages, id takes the values 1 then 0, and the last 1808 bytes are ignored. An empty file skips
  // the loop.
  for (uint64_t id = *size / kPageSize; id-- > 0;) {
    CORVANE_RETURN_IF_ERROR(file_.ReadAt(id * kPageSize, kPageSize, buffer.data()));
    Result<Page> page = DeserializePage(buffer);
    // A page found at another position than its id says is damaged too.
    if (!page.Ok() || page->Header().page_id != id) continue;
    open_page_id_ = id;
    next_id_ = id + 1;
    pages_.emplace(id, std::move(*page));
    return Status::OK();
  }
  // No intact page was found, and next_id_ is still 0, so allocation starts at page 0 and
  // overwrites whatever is there.
  AllocatePage();
  return Status::OK();
}

void DataFile::AllocatePage() {
  open_page_id_ = next_id_++;
  pages_.emplace(open_page_id_, Page(open_page_id_));
}

Status DataFile::CheckOpen() const {
  if (!file_.IsOpen()) return Status::Error("data file " + file_.Path() + " is closed");
  return Status::OK();
}

Result<ItemLocation> DataFile::InsertItem(std::string_view item) {
  // This is checked before taking the lock and before anything is allocated, so an oversized item
  // changes no state.
  if (item.size() > kMaxItemSize) return Status::InvalidArgument("page full");
  MutexLock lock(&mu_);
  CORVANE_RETURN_IF_ERROR(CheckOpen());
  auto open = pages_.find(open_page_id_);
  if (!open->second.CanFit(item.size())) {
    // Items are never removed, so a page that is left behind stays as full
    // as it is; keep it only until it is written.
    if (!open->second.Dirty()) pages_.erase(open);
    // The new page takes next_id_, one past the highest page seen, so the ids in pages_ only grow.
    AllocatePage();
    open = pages_.find(open_page_id_);
  }
  Result<uint16_t> offset = open->second.InsertItem(item);
  if (!offset.Ok()) return offset.GetStatus();
  return ItemLocation{open_page_id_, *offset};
}

Status DataFile::Flush() {
  MutexLock lock(&mu_);
  CORVANE_RETURN_IF_ERROR(CheckOpen());
  return FlushLocked();
}

Status DataFile::FlushLocked() {
  for (auto it = pages_.begin(); it != pages_.end();) {
    Page& page = it->second;
    if (page.Dirty()) {
      CORVANE_RETURN_IF_ERROR(file_.WriteAt(it->first * kPageSize, page.Serialize()));
      page.MarkClean();
    }
    // Each page except the open one leaves memory once it has been written, or if it was already
    // clean. On a write error the return comes before the erase, so the failing page and the pages
    // after it stay dirty in pages_.
    it = it->first == open_page_id_ ? std::next(it) : pages_.erase(it);
  }
  return file_.Sync();
}

Status DataFile::Close() {
  MutexLock lock(&mu_);
  if (!file_.IsOpen()) return Status::InvalidArgument("invalid argument");
  CORVANE_RETURN_IF_ERROR(FlushLocked());
  return file_.Close();
}

uint64_t DataFile::NextPageID() const {
  MutexLock lock(&mu_);
  return next_id_;
}

}  // namespace corvane
