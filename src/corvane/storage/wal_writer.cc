#include "corvane/storage/wal_writer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "corvane/storage/wal_files.h"

namespace corvane {

namespace {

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
  return Status::OK();
}

Result<uint64_t> WALWriter::Append(const WALEntry& entry) {
  CORVANE_RETURN_IF_ERROR(CheckRecordLimits(entry));
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Status::Error("write-ahead log is closed");
  if (!broken_.ok()) return broken_;

  const uint64_t lsn = ++lsn_;
  buffer_.clear();
  EncodeRecord(entry, lsn, &buffer_);
  if (file_size_ > 0 && file_size_ + buffer_.size() > options_.max_file_size) {
    CORVANE_RETURN_IF_ERROR(Rotate());
  }
  Status written = file_.Append(buffer_);
  if (!written.ok()) return Break(written);
  file_size_ += buffer_.size();
  Status synced = file_.Sync();
  if (!synced.ok()) return Break(synced);
  return lsn;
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
  broken_ = cause.Wrap("write-ahead log unusable after a failed write or sync");
  return cause;
}

Status WALWriter::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Status::Error("write-ahead log is closed");
  Status synced = file_.Sync();
  if (!synced.ok()) return Break(synced);
  return Status::OK();
}

Status WALWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Status::Error("invalid argument");
  closed_ = true;
  return file_.Close();
}

uint64_t WALWriter::CurrentLSN() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lsn_;
}

void WALWriter::SetLSN(uint64_t lsn) {
  std::lock_guard<std::mutex> lock(mu_);
  lsn_ = std::max(lsn_, lsn);
}

int64_t WALWriter::CurrentFileNumber() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_num_;
}

}  // namespace corvane
