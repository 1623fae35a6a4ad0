// WALWriter: appends records to the write-ahead log, syncs them and rotates
// the log's files.
//
// Append returns only once its record is on stable storage. The writer
// continues an existing log: it appends to the highest-numbered file (or to
// a fresh file after it, when that file ends in a torn or damaged record, so
// that no new record ever sits behind bytes a reader would skip) and numbers
// records above the highest LSN found there. Files are never truncated or
// deleted.
//
// After a failed write or sync the writer refuses every later append: the
// kernel may have dropped the unsynced data, so nothing after it could be
// trusted to be durable.
//
// Thread-safe: one mutex serialises every operation, so LSNs are handed out
// in the order records reach the file and records never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/base/status.h"
#include "corvane/storage/file.h"
#include "corvane/storage/wal_entry.h"

namespace corvane {

struct WALWriterOptions {
  // A file is rotated before a record that would take it past this size;
  // a record larger than this goes alone into a file of its own.
  uint64_t max_file_size = 64ull << 20;
};

class WALWriter;

// Creates `dir` and its parents if needed and opens the log in it for
// appending. Fails with the error of the directory or file operation.
Result<std::unique_ptr<WALWriter>> NewWALWriter(const std::string& dir,
                                                WALWriterOptions options = {});

class WALWriter {
 public:
  WALWriter(const WALWriter&) = delete;
  WALWriter& operator=(const WALWriter&) = delete;

  // Numbers the record (entry.LSN is ignored), writes it with one write call
  // and syncs the file. Returns the record's LSN. Names over 65535 bytes and
  // payloads of 4 GiB or more are refused before anything is written and use
  // up no LSN; other failures use up the LSN.
  Result<uint64_t> Append(const WALEntry& entry);

  // Flushes the open file to stable storage.
  Status Sync();

  // Closes the open file; later appends fail. "invalid argument" when
  // already closed.
  Status Close();

  // The last LSN handed out (or found in the log when opened).
  uint64_t CurrentLSN() const;

  // Makes `lsn` the last LSN handed out if it is higher than the current
  // one; never lowers it, so no LSN is handed out twice.
  void SetLSN(uint64_t lsn);

  // The number of the file records are appended to.
  int64_t CurrentFileNumber() const;

 private:
  friend Result<std::unique_ptr<WALWriter>> NewWALWriter(const std::string&, WALWriterOptions);

  WALWriter(std::string dir, WALWriterOptions options) : dir_(std::move(dir)), options_(options) {}

  Status Open();
  Status Rotate();
  // Marks the writer unusable after `cause` and returns `cause`.
  Status Break(const Status& cause);

  const std::string dir_;
  const WALWriterOptions options_;

  mutable std::mutex mu_;
  File file_;                // guarded by mu_
  int64_t seq_num_ = 0;      // guarded by mu_
  uint64_t file_size_ = 0;   // guarded by mu_; bytes in the open file
  uint64_t lsn_ = 0;         // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  Status broken_;            // guarded by mu_; set after a failed write or sync
  std::string buffer_;       // guarded by mu_; reused for encoding
};

}  // namespace corvane
