// WALReader: walks the records of the write-ahead log in writing order:
// file 0, 1, 2, ... and, within a file, from its start.
//
// The log ends at the first missing or empty file. A file's records end
// where only zero bytes (the writer's reserved room) follow; reading goes
// on with the next file. A file that stops being readable before that (a
// record cut short, declared lengths that disagree with the record's
// length, a checksum mismatch, or any byte other than zero after the last
// whole record) has its remaining bytes skipped; reading continues with
// the next file. One whole file is loaded at a time; nothing outside the
// loaded bytes is read.
//
// Not thread-safe: a reader belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/storage/wal_entry.h"

namespace corvane {

class WALReader {
 public:
  // A reader positioned before the first record of file 0 in `dir`.
  explicit WALReader(std::string dir) : dir_(std::move(dir)) {}

  // The next record; nullopt at the end of the log; an error when a file
  // cannot be read.
  Result<std::optional<WALEntry>> Next();

  // Files whose tail was skipped as torn or damaged so far, with the offset
  // where the skipped bytes began; for diagnostics.
  struct SkippedTail {
    int64_t file_number;
    uint64_t offset;
  };
  const std::vector<SkippedTail>& skipped_tails() const { return skipped_tails_; }

 private:
  const std::string dir_;
  int64_t curr_file_ = 0;
  size_t curr_pos_ = 0;
  std::optional<std::string> curr_data_;
  bool ended_ = false;
  std::vector<SkippedTail> skipped_tails_;
};

// Shorthand matching the other constructors of the storage layer.
inline WALReader NewWALReader(std::string dir) { return WALReader(std::move(dir)); }

}  // namespace corvane
