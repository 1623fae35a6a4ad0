// WALReader: walks the records of the write-ahead log in writing order:
// file 0, 1, 2, ... and, within a file, from its start.
//
// The log is the files present when reading starts, from the lowest number
// on (the files below it were trimmed behind a snapshot). Their numbers
// must follow each other, and every file but the last must hold at least
// one record or a torn one: a missing file, or an empty or zeroed one
// while later files exist, is outside damage and fails the reading with an
// error naming the file, instead of silently ending the log there. A file's
// records end
// where only zero bytes (the writer's reserved room) follow; reading goes
// on with the next file. A file that stops being readable before that (a
// record cut short, declared lengths that disagree with the record's
// length, a checksum mismatch, or any byte other than zero after the last
// whole record) has its remaining bytes skipped; reading continues with
// the next file. A file is read in chunks as its records are taken, up to
// the size it had when it was opened (or where it ends, if it is cut
// meanwhile): memory holds one chunk, or one record where a record is
// larger, never a whole file.
//
// Not thread-safe: a reader belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/storage/file.h"
#include "corvane/storage/wal_entry.h"

namespace corvane {

// The whole, intact records at the start of one log file.
class WALFileReader {
 public:
  // A reader before the first record of the file at `path`; nullopt when
  // the file does not exist.
  static Result<std::optional<WALFileReader>> Open(const std::string& path);

  // The next record, its views valid until the next call; nullopt once no
  // whole, intact record follows (then offset() is where they end); an error
  // when the file cannot be read.
  Result<std::optional<WALRecordView>> Next();

  // Once Next returned nullopt: whether the bytes from offset() to the end
  // are the writer's reserved room (zero bytes only), read in chunks.
  Result<bool> RestIsFree() const;

  // The file's size when it was opened, or where reading found it ended.
  uint64_t Size() const { return size_; }
  // Where the next record would start: once Next returned nullopt, the
  // length of the file's prefix of whole, intact records.
  uint64_t Offset() const { return chunk_offset_ + pos_; }

 private:
  static constexpr size_t kChunkSize = 1 << 20;

  WALFileReader(File file, uint64_t size) : file_(std::move(file)), size_(size) {}
  // Makes at least `n` bytes from pos_ on available in the chunk; the
  // caller makes sure the file holds them.
  Status Fill(size_t n);

  File file_;
  uint64_t size_;
  std::string chunk_;  // bytes [chunk_offset_, chunk_offset_ + end_) of the file
  uint64_t chunk_offset_ = 0;
  size_t pos_ = 0;  // within chunk_: the next record
  size_t end_ = 0;  // within chunk_: the end of the bytes read
};

class WALReader {
 public:
  // A reader positioned before the first record of the log in `dir`.
  explicit WALReader(std::string dir) : dir_(std::move(dir)) {}

  // The next record; nullopt at the end of the log; an error when a file
  // cannot be read.
  Result<std::optional<WALEntry>> Next();
  // The same without copying: the record's views stay valid until the next
  // call.
  Result<std::optional<WALRecordView>> NextView();

  // Files whose tail was skipped as torn or damaged so far, with the offset
  // where the skipped bytes began; for diagnostics.
  struct SkippedTail {
    int64_t file_number;
    uint64_t offset;
  };
  const std::vector<SkippedTail>& SkippedTails() const { return skipped_tails_; }

 private:
  // Opens the next file of files_ into file_; false at the end of the log.
  Result<bool> OpenNext();

  const std::string dir_;
  std::optional<std::vector<int64_t>> files_;  // listed at the first read
  size_t next_index_ = 0;                      // within files_
  int64_t curr_file_ = 0;
  bool curr_has_records_ = false;
  std::optional<WALFileReader> file_;
  bool ended_ = false;
  std::vector<SkippedTail> skipped_tails_;
};

// Shorthand matching the other constructors of the storage layer.
inline WALReader NewWALReader(std::string dir) { return WALReader(std::move(dir)); }

}  // namespace corvane
