// WALWriter: appends records to the write-ahead log, syncs them and rotates
// the log's files.
//
// Appending has two steps, so that a caller can number its record while it
// holds a lock and wait for the disk after releasing it:
//   Submit numbers a record and queues it; it never waits for the disk.
//   WaitDurable(lsn) returns once every record up to `lsn` is on stable
//   storage.
// Append does both. Waiting appenders share the work (group commit): the
// first waiter that finds the file idle becomes the leader, takes every
// record queued so far, writes them with one write call (one per file when
// the batch crosses a rotation) and syncs once; the others wait for it. LSNs
// are handed out in queue order, so LSN order always equals file order.
//
// The writer continues an existing log: it appends to the highest-numbered
// file (or to a fresh file after it, when that file ends in a torn or
// damaged record, so that no new record ever sits behind bytes a reader
// would skip) and numbers records above the highest LSN found there. Files
// are never deleted, and truncated only to cut off a failed batch.
//
// After a failed write, sync or rotation the writer cuts the failed batch
// off the file (best effort, so that a write its callers heard fail does
// not come back at the next start), refuses every later Submit and fails
// every wait for a record not yet synced: the kernel may have dropped the
// unsynced data, and a caller that submitted a record may already show its
// change, so nothing after it could be trusted to be durable. The writer
// stays that way until the process restarts and replays the log.
//
// Thread-safe. `mu_` guards the queue, the LSN counters and the state flags;
// the file and its bookkeeping belong to whoever holds the `file_busy_`
// claim (a leader, Sync or Close), so no lock is held across I/O.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // up no LSN, as is every record once the writer is closed or unusable;
  // a failed write or sync uses up the LSN. A record that would end exactly
  // at the rotation threshold still goes into the current file.
  Result<uint64_t> Append(const WALEntry& entry);

  // Numbers the record and queues it for writing; returns its LSN without
  // waiting for the disk. Refusals as for Append; a refused record is never
  // written.
  Result<uint64_t> Submit(WALEntry entry);

  // Returns once every record numbered up to `lsn` is on stable storage,
  // writing and syncing the queue itself when no other thread is. Fails
  // when one of those records can no longer get there (the writer is
  // closed or unusable).
  Status WaitDurable(uint64_t lsn);

  // Flushes the open file to stable storage.
  Status Sync();

  // Writes the records still queued, then closes the open file; later
  // appends fail. "invalid argument" when
  // already closed.
  Status Close();

  // The last LSN handed out (or found in the log when opened).
  uint64_t CurrentLSN() const;

  // Every record numbered up to this LSN is on stable storage. Once the
  // writer is unusable it never moves again: the log's durable records are
  // then exactly those numbered up to it.
  uint64_t DurableLSN() const;

  // Makes `lsn` the last LSN handed out if it is higher than the current
  // one; never lowers it, so no LSN is handed out twice.
  void SetLSN(uint64_t lsn);

  // The number of the file records are appended to.
  int64_t CurrentFileNumber();

 private:
  friend Result<std::unique_ptr<WALWriter>> NewWALWriter(const std::string&, WALWriterOptions);

  WALWriter(std::string dir, WALWriterOptions options) : dir_(std::move(dir)), options_(options) {}

  Status Open();
  // Writes and syncs `batch` (in LSN order) and marks every LSN up to
  // `upto` durable; called by the leader holding the file claim, with
  // `lock` held on entry and exit but released for I/O.
  void WriteBatch(const std::vector<WALEntry>& batch, uint64_t upto,
                  std::unique_lock<std::mutex>& lock);
  // Writes and syncs `records` to the open file.
  Status WriteAndSync(std::string_view records);
  Status Rotate();
  // Marks the writer unusable after `cause` and returns `cause`.
  Status Break(const Status& cause);
  void ClaimFile(std::unique_lock<std::mutex>& lock);
  void ReleaseFile();

  const std::string dir_;
  const WALWriterOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WALEntry> queue_;  // guarded by mu_; numbered, not yet written
  bool file_busy_ = false;       // guarded by mu_
  uint64_t lsn_ = 0;             // guarded by mu_; the last LSN handed out
  uint64_t durable_lsn_ = 0;     // guarded by mu_; every record up to it is synced
  bool closed_ = false;        // guarded by mu_
  Status broken_;              // guarded by mu_; set after a failed write or sync

  // Owned by the holder of the file claim.
  File file_;
  int64_t seq_num_ = 0;
  uint64_t file_size_ = 0;  // bytes in the open file
  std::string buffer_;      // reused for encoding
};

}  // namespace corvane
