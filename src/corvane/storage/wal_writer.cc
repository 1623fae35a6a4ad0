#include "corvane/storage/wal_writer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "corvane/storage/wal_files.h"

namespace corvane {

namespace {

constexpr size_t kRetainedBufferBytes = 1 << 20;

struct FileScan {
  uint64_t whole_bytes = 0;  // length of the prefix made of whole, intact records
  std::optional<uint64_t> max_lsn;
};

FileScan ScanRecords(std::string_view data) {
  FileScan scan;
  size_t pos = 0;
  size_t size = 0;
  while (auto entry = DecodeRecord(data.substr(pos), &size)) {
    scan.max_lsn = std::max(scan.max_lsn.value_or(0), entry->LSN);
    pos += size;
  }
  scan.whole_bytes = pos;
  return scan;
}

}  // namespace

Result<std::unique_ptr<WALWriter>> NewWALWriter(const std::string& dir, WALWriterOptions options) {
  std::unique_ptr<WALWriter> writer(new WALWriter(dir, options));
  CORVANE_RETURN_IF_ERROR(writer->Open());
  return writer;
}

Status WALWriter::Open() {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir_));
  Result<std::vector<int64_t>> numbers = ListWALFiles(dir_);
  if (!numbers.ok()) return numbers.status();

  seq_num_ = numbers->empty() ? 0 : numbers->back();
  bool seek_lsn = true;
  // Walk back from the last file until one holds a record; LSNs grow in
  // writing order, so that file holds the highest.
  for (auto it = numbers->rbegin(); it != numbers->rend() && seek_lsn; ++it) {
    const std::string path = WALFileName(dir_, *it);
    Result<std::optional<std::string>> content = ReadFileIfExists(path);
    if (!content.ok()) return content.status();
    if (!content->has_value()) continue;  // removed meanwhile
    const std::string& data = **content;
    FileScan scan = ScanRecords(data);
    if (*it == seq_num_) {
      if (scan.whole_bytes == data.size()) {
        file_size_ = data.size();
      } else {
        ++seq_num_;  // never append behind a torn or damaged record
      }
    }
    if (scan.max_lsn) {
      lsn_ = *scan.max_lsn;
      seek_lsn = false;
    }
  }

  Result<File> file = File::OpenOrCreate(WALFileName(dir_, seq_num_), File::Mode::kAppend);
  if (!file.ok()) return file.status();
  file_ = std::move(*file);
  durable_lsn_ = lsn_;  // the records found were synced by whoever wrote them
  return Status::OK();
}

Result<uint64_t> WALWriter::Append(const WALEntry& entry) {
  Result<uint64_t> lsn = Submit(entry);
  if (!lsn.ok()) return lsn;
  CORVANE_RETURN_IF_ERROR(WaitDurable(*lsn));
  return lsn;
}

Result<uint64_t> WALWriter::Submit(WALEntry entry) {
  CORVANE_RETURN_IF_ERROR(CheckRecordLimits(entry));
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Status::Error("write-ahead log is closed");
  if (!broken_.ok()) return broken_;
  entry.LSN = ++lsn_;
  queue_.push_back(std::move(entry));
  return lsn_;
}

Status WALWriter::WaitDurable(uint64_t lsn) {
  std::unique_lock<std::mutex> lock(mu_);
  while (durable_lsn_ < lsn) {
    if (!broken_.ok()) return broken_;
    if (closed_) return Status::Error("write-ahead log is closed");
    if (file_busy_) {
      cv_.wait(lock);
      continue;
    }
    // Lead: write everything queued so far. Every LSN up to lsn_ is then
    // durable, in this batch or written before, or was skipped by SetLSN.
    std::vector<WALEntry> batch;
    batch.swap(queue_);
    file_busy_ = true;
    WriteBatch(batch, lsn_, lock);
    ReleaseFile();
  }
  return Status::OK();
}

void WALWriter::WriteBatch(const std::vector<WALEntry>& batch, uint64_t upto,
                           std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  // Records go out in chunks, one per file the batch touches.
  buffer_.clear();
  Status failure;
  for (size_t i = 0; i < batch.size() && failure.ok(); ++i) {
    const size_t size = RecordSize(batch[i]);
    const uint64_t filled = file_size_ + buffer_.size();
    if (filled > 0 && filled + size > options_.max_file_size) {
      if (!buffer_.empty()) failure = WriteAndSync(buffer_);
      buffer_.clear();
      if (failure.ok()) failure = Rotate();
      if (!failure.ok()) break;
    }
    EncodeRecord(batch[i], batch[i].LSN, &buffer_);
  }
  if (failure.ok() && !buffer_.empty()) failure = WriteAndSync(buffer_);
  // A rotation that failed leaves records that will never be written; like
  // a failed write, it makes the writer unusable (Break is idempotent).
  if (!failure.ok()) (void)Break(failure);
  // Do not keep the memory of an exceptionally large batch.
  if (buffer_.capacity() > kRetainedBufferBytes) std::string().swap(buffer_);
  lock.lock();
  if (failure.ok()) durable_lsn_ = std::max(durable_lsn_, upto);
}

Status WALWriter::WriteAndSync(std::string_view records) {
  Status written = file_.Append(records);
  if (written.ok()) written = file_.Sync();
  if (!written.ok()) {
    // The callers hear of a failure, so their records must not show up
    // after a restart either: cut off whatever part of them reached the
    // file (best effort: the writer is broken from here on anyway).
    (void)file_.Truncate(file_size_);
    return Break(written);
  }
  file_size_ += records.size();
  return Status::OK();
}

Status WALWriter::Rotate() {
  // Open the next file first: if that fails the writer stays usable on the
  // current one. The current file is synced after every append.
  Result<File> next = File::OpenOrCreate(WALFileName(dir_, seq_num_ + 1), File::Mode::kAppend);
  if (!next.ok()) return next.status();
  Status closed = file_.Close();
  file_ = std::move(*next);
  ++seq_num_;
  file_size_ = 0;
  return closed;
}

Status WALWriter::Break(const Status& cause) {
  std::lock_guard<std::mutex> lock(mu_);
  broken_ = cause.Wrap("write-ahead log unusable after a failed write or sync");
  return cause;
}

void WALWriter::ClaimFile(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return !file_busy_; });
  file_busy_ = true;
}

void WALWriter::ReleaseFile() {
  file_busy_ = false;
  cv_.notify_all();
}

Status WALWriter::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return Status::Error("write-ahead log is closed");
  ClaimFile(lock);
  lock.unlock();
  Status synced = file_.Sync();
  if (!synced.ok()) synced = Break(synced);
  lock.lock();
  ReleaseFile();
  return synced;
}

Status WALWriter::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return Status::Error("invalid argument");
  ClaimFile(lock);
  // Records numbered before the close are still written: their callers may
  // already show their changes.
  if (!queue_.empty() && broken_.ok()) {
    std::vector<WALEntry> batch;
    batch.swap(queue_);
    WriteBatch(batch, lsn_, lock);
  }
  closed_ = true;
  lock.unlock();
  Status closed = file_.Close();
  lock.lock();
  ReleaseFile();
  return closed;
}

uint64_t WALWriter::CurrentLSN() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lsn_;
}

uint64_t WALWriter::DurableLSN() const {
  std::lock_guard<std::mutex> lock(mu_);
  return durable_lsn_;
}

void WALWriter::SetLSN(uint64_t lsn) {
  std::lock_guard<std::mutex> lock(mu_);
  lsn_ = std::max(lsn_, lsn);
}

int64_t WALWriter::CurrentFileNumber() {
  std::unique_lock<std::mutex> lock(mu_);
  ClaimFile(lock);
  const int64_t number = seq_num_;
  ReleaseFile();
  return number;
}

}  // namespace corvane
