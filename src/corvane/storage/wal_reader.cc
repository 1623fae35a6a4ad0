/*
 * Reads log records file by file: WALFileReader serves one file through a reusable chunk buffer,
 * and WALReader chains those readers across the numbered files, checking that the numbers have no
 * gaps. WALFileReader::Next reads the length field and asks Fill to slide the unread bytes forward
 * and read more when the chunk holds too little. It then decodes the record in place, so the
 * returned views point into the chunk and become invalid at the next call. Once a file yields no
 * more records, WALReader::NextView uses RestIsFree to tell the writer's zero tail from damage,
 * and records any damage in skipped_tails_.
 */
#include "corvane/storage/wal_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "corvane/storage/wal_files.h"

namespace corvane {

Result<std::optional<WALFileReader>> WALFileReader::Open(const std::string& path) {
  Result<std::optional<File>> file = File::OpenForReading(path);
  if (!file.Ok()) return file.GetStatus();
  // A missing file is not an error here; OpenNext decides whether it ends the log or is a gap.
  if (!file->has_value()) return std::optional<WALFileReader>();
  Result<uint64_t> size = (*file)->Size();
  if (!size.Ok()) return size.GetStatus();
  return std::optional<WALFileReader>(WALFileReader(std::move(**file), *size));
}

Status WALFileReader::Fill(size_t n) {
  if (end_ - pos_ >= n) return Status::OK();
  // Keep the unread bytes, at the front.
  std::memmove(chunk_.data(), chunk_.data() + pos_, end_ - pos_);
  chunk_offset_ += pos_;
  end_ -= pos_;
  pos_ = 0;
  // A chunk, or the whole file where it is smaller, or the record asked for.
  const size_t capacity = std::max(n, static_cast<size_t>(std::min<uint64_t>(kChunkSize, size_)));
  if (chunk_.size() < capacity) chunk_.resize(capacity);
  const uint64_t unread = size_ - (chunk_offset_ + end_);
  // Never reads past size_, so bytes appended after opening are not seen.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_.size() - end_, unread));
  Result<size_t> got = file_.ReadUpTo(chunk_offset_ + end_, want, chunk_.data() + end_);
  if (!got.Ok()) return got.GetStatus();
  end_ += *got;
  // Cut while being read (the writer drops its reserved room when it moves
  // to the next file): the file ends where the bytes do.
  if (*got < want) size_ = chunk_offset_ + end_;
  return Status::OK();
}

Result<std::optional<WALRecordView>> WALFileReader::Next() {
  const uint64_t left = size_ - Offset();
  std::string_view rest(chunk_.data() + pos_, end_ - pos_);
  std::optional<uint64_t> declared = DeclaredRecordSize(rest);
  // Fewer than four bytes are buffered but more remain in the file, so refill before giving up on
  // the length field.
  if (!declared.has_value() && left > rest.size()) {
    CORVANE_RETURN_IF_ERROR(Fill(static_cast<size_t>(std::min<uint64_t>(left, kChunkSize))));
    rest = std::string_view(chunk_.data() + pos_, end_ - pos_);
    declared = DeclaredRecordSize(rest);
  }
  // A declared length beyond the file's end is a torn record: nothing more
  // is read for it, however large it claims to be.
  if (!declared.has_value() || *declared > left) return std::optional<WALRecordView>();
  if (*declared > rest.size()) {
    // Fill may move or reallocate the buffer, so rest has to be rebuilt right after it.
    CORVANE_RETURN_IF_ERROR(Fill(static_cast<size_t>(*declared)));
    rest = std::string_view(chunk_.data() + pos_, end_ - pos_);
  }
  size_t size = 0;
  std::optional<WALRecordView> record = DecodeRecordView(rest, &size);
  // pos_ advances only past a decoded record; on failure it stays at the record's start, which
  // NextView reports as the start of the skipped tail.
  if (record.has_value()) pos_ += size;
  return record;
}

Result<bool> WALFileReader::RestIsFree() const {
  // Checks the buffered bytes first, then reads the rest of the file from disk a chunk at a time,
  // leaving the chunk and pos_ untouched.
  if (!IsFreeTail(std::string_view(chunk_).substr(pos_, end_ - pos_))) return false;
  std::string piece;
  for (uint64_t at = chunk_offset_ + end_; at < size_; at += piece.size()) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kChunkSize, size_ - at)));
    Result<size_t> got = file_.ReadUpTo(at, piece.size(), piece.data());
    if (!got.Ok()) return got.GetStatus();
    piece.resize(*got);
    if (!IsFreeTail(piece)) return false;
    // Without this stop, an empty read would leave at unchanged and loop forever.
    if (piece.empty()) break;  // cut while being read
  }
  return true;
}

Result<std::optional<WALEntry>> WALReader::Next() {
  Result<std::optional<WALRecordView>> view = NextView();
  if (!view.Ok()) return view.GetStatus();
  if (!view->has_value()) return std::optional<WALEntry>();
  return std::optional<WALEntry>((*view)->ToEntry());
}

Result<bool> WALReader::OpenNext() {
  if (!files_.has_value()) {
    std::error_code missing;
    // With no directory, files_ becomes an empty list, so later calls skip the check and end at
    // once.
    if (!std::filesystem::exists(dir_, missing)) {
      files_.emplace();  // no directory: an empty log
      return false;
    }
    Result<std::vector<int64_t>> listed = ListWALFiles(dir_);
    if (!listed.Ok()) return listed.GetStatus();
    files_ = std::move(*listed);
  }
  const std::vector<int64_t>& files = *files_;
  if (next_index_ >= files.size()) return false;
  const int64_t number = files[next_index_];
  const bool last = next_index_ + 1 == files.size();
  // Numbers must follow each other: if 3, 4 and 6 are listed, reaching 6 fails and names file 5.
  if (next_index_ > 0 && number != curr_file_ + 1) {
    return Status::Corruption(fmt::format("log file {} is missing while later log files exist",
                                          WALFileName(dir_, curr_file_ + 1)));
  }
  ++next_index_;
  curr_file_ = number;
  curr_has_records_ = false;
  Result<std::optional<WALFileReader>> opened = WALFileReader::Open(WALFileName(dir_, number));
  if (!opened.Ok()) return opened.GetStatus();
  if (!opened->has_value()) {
    // The last file may vanish between listing and opening; that just ends the log.
    if (last) return false;
    return Status::Corruption(fmt::format("log file {} is missing while later log files exist",
                                          WALFileName(dir_, number)));
  }
  file_ = std::move(*opened);
  return true;
}

Result<std::optional<WALRecordView>> WALReader::NextView() {
  while (!ended_) {
    if (!file_.has_value()) {
      Result<bool> opened = OpenNext();
      if (!opened.Ok()) return opened.GetStatus();
      if (!*opened) {
        ended_ = true;
        break;
      }
    }
    Result<std::optional<WALRecordView>> record = file_->Next();
    if (!record.Ok()) return record.GetStatus();
    if (record->has_value()) {
      curr_has_records_ = true;
      return record;
    }
    bool torn = false;
    // With nothing left unread, the file ended cleanly after its last record and needs no tail
    // check.
    if (file_->Offset() < file_->Size()) {
      const uint64_t end = file_->Offset();
      Result<bool> free = file_->RestIsFree();
      if (!free.Ok()) return free.GetStatus();
      if (!*free) {
        // end is the offset of the first byte that could not be decoded as a record.
        skipped_tails_.push_back({curr_file_, end});
        torn = true;
      }
    }
    // Only the last file may hold nothing at all: the writer starts a file
    // only to put a record into it.
    if (!curr_has_records_ && !torn && next_index_ < files_->size()) {
      return Status::Corruption(
          fmt::format("log file {} holds no records while later log files exist",
                      WALFileName(dir_, curr_file_)));
    }
    // Dropping the reader makes the next turn of the loop open the following file.
    file_.reset();
  }
  return std::optional<WALRecordView>();
}

}  // namespace corvane
