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
// record queued so far (it never waits for more, so a lone appender pays
// one sync and nothing else), writes them with one write call (one per
// file when the batch crosses a rotation) and syncs once; the others sleep
// meanwhile. When the leader lets go of the file it wakes exactly the
// waiters whose records are now durable, and one waiter still in need to
// lead the next batch, which holds whatever was queued during the sync;
// the rest sleep on. LSNs are handed out in queue order, so LSN order
// always equals file order.
//
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base/histogram.h"
#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/storage/file.h"
#include "corvane/storage/wal_entry.h"

namespace corvane {

struct WALWriterOptions {
  // A file is rotated before a record that would take it past this size;
  // a record larger than this goes alone into a file of its own.
  uint64_t max_file_size = 64ull << 20;
  // Room is reserved in the open file this far ahead of its last record
  // (zeros written and synced), so that a record's sync changes no
  // metadata; every file holds at most this much room beyond its records.
  uint64_t reserve_step_bytes = 1ull << 20;
};

class WALWriter;

// What the writer has done since it was opened, for monitoring.
struct WALStats {
  uint64_t records = 0;             // records written and synced
  uint64_t syncs = 0;               // successful write-and-sync steps
  HistogramSnapshot sync_seconds;   // time of each write-and-sync step
  HistogramSnapshot batch_records;  // records per group-commit batch
};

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
  // closed or unusable). Takes no lock when they are already synced.
  Status WaitDurable(uint64_t lsn);

  // Flushes the open file to stable storage.
  Status Sync();

  // Writes the records still queued, then closes the open file; later
  // appends fail. "invalid argument" when
  // already closed.
  Status Close();

  // The last LSN handed out (or found in the log when opened). Takes no
  // lock; a Submit that happened before the call is counted.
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

  // Bytes of records written and synced since the writer was opened.
  uint64_t BytesWritten() const { return bytes_written_.load(std::memory_order_relaxed); }

  // Marks a snapshot's cut: no record numbered above `lsn` will share a
  // file with a record numbered at or below it. Call while no record above
  // `lsn` has been submitted yet (the caller holds off every change).
  void CutAfter(uint64_t lsn);
  // For the last cut, at `lsn`: the number N such that every log file
  // numbered below N holds only records numbered at or below `lsn`. Moves
  // to a new file first when the open one holds such records only, so that
  // it can go too. Fails when the writer is closed or unusable, or when the
  // last cut was not at `lsn`.
  Result<int64_t> SealAt(uint64_t lsn);

  // Takes no lock; counters may be from slightly different moments.
  WALStats Stats() const;

 private:
  friend Result<std::unique_ptr<WALWriter>> NewWALWriter(const std::string&, WALWriterOptions);

  WALWriter(std::string dir, WALWriterOptions options) : dir_(std::move(dir)), options_(options) {}

  // A thread asleep until its record is durable (lsn > 0) or until it may
  // claim the file (lsn == 0). Each thread has one node, shared with the
  // writer's list while it sleeps and with its waker while that wakes it.
  // A waiter wakes without taking mu_, so that the waiters a sync
  // satisfies do not queue for the lock only to return.
  struct Waiter {
    uint64_t lsn = 0;                // guarded by WALWriter::mu_ (not expressible here)
    std::atomic<uint32_t> woken{0};  // set to 1 by the waker, who also unlists it
  };

  Status Open();
  // Writes and syncs `batch_` (in LSN order), empties it and marks every
  // LSN up to `upto` durable; called by the holder of the file claim, with
  // `lock` held on entry and exit but released for I/O. A batch that
  // crosses a rotation goes out a file at a time, and each file's part is
  // marked durable once synced, even when a later part then fails.
  void WriteBatch(uint64_t upto) REQUIRES(mu_);
  // Raises the durable LSN to `lsn`; takes mu_.
  void MarkDurable(uint64_t lsn) EXCLUDES(mu_);
  // Writes `records` after the open file's last record and makes them durable.
  Status WriteAndSync(std::string_view records);
  // Reserves room up to `end` bytes in the open file, and a step beyond,
  // never past the rotation threshold, and syncs it. Best effort: without
  // the room the records extend the file as they are written. Fails only
  // when the sync fails.
  Status Reserve(uint64_t end);
  // For the holder of the file claim, under mu_: after a new cut, no file
  // has yet taken a record above it.
  void TakeNewCutLocked() REQUIRES(mu_);
  Status Rotate();
  // Marks the writer unusable after `cause` and returns `cause`.
  Status Break(const Status& cause) EXCLUDES(mu_);
  // Sleeps until a holder of the file claim wakes this thread: for waiting
  // on `lsn`, or on the file when `lsn` is 0. Returns with mu_ released.
  void Sleep(uint64_t lsn) RELEASE(mu_);
  // Waits for the file claim and takes it; mu_ is held on entry and exit
  // but released while waiting.
  void ClaimFile() REQUIRES(mu_);
  // Gives up the file claim and wakes the waiters whose records are durable
  // and one other, who leads or claims next (all of them once the writer is
  // closed or unusable). Returns with mu_ released.
  void ReleaseFile() RELEASE(mu_);

  const std::string dir_;
  const WALWriterOptions options_;

  mutable Mutex mu_;
  std::vector<WALEntry> queue_ GUARDED_BY(mu_);  // numbered, not yet written
  bool file_busy_ GUARDED_BY(mu_) = false;
  // Written under mu_, read with or without it.
  std::atomic<uint64_t> lsn_{0};          // the last LSN handed out
  std::atomic<uint64_t> durable_lsn_{0};  // every record up to it is synced
  bool closed_ GUARDED_BY(mu_) = false;
  Status broken_ GUARDED_BY(mu_);  // set after a failed write or sync
  std::vector<std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mu_);  // in arrival order

  // Owned by the holder of the file claim.
  File file_;
  int64_t seq_num_ = 0;
  uint64_t file_size_ = 0;       // bytes of records in the open file
  uint64_t reserved_ = 0;        // bytes of records and reserved room; >= file_size_
  std::vector<WALEntry> batch_;  // the records being written; empty otherwise
  std::string buffer_;           // reused for encoding

  // The last cut (CutAfter); kNoCut before the first. cut_moved_: set by
  // CutAfter, until a holder of the file claim takes the new cut on
  // (TakeNewCutLocked).
  static constexpr uint64_t kNoCut = ~uint64_t{0};
  uint64_t cut_lsn_ GUARDED_BY(mu_) = kNoCut;
  bool cut_moved_ GUARDED_BY(mu_) = false;
  // Owned by the holder of the file claim: the highest LSN in the open
  // file (0 when it holds none), and the file that took the first record
  // above the last cut (-1 while none did).
  uint64_t file_max_lsn_ = 0;
  int64_t first_file_above_cut_ = -1;

  // Monitoring counters, updated by the holder of the file claim.
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<uint64_t> records_written_{0};
  std::atomic<uint64_t> syncs_{0};
  Histogram sync_seconds_{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                          0.01,   0.025,   0.05,   0.1,   0.25,   1};
  Histogram batch_records_{1, 2, 4, 8, 16, 32, 64, 128, 256, 1024};
};

}  // namespace corvane
