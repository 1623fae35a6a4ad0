#include "corvane/storage/wal_writer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "corvane/storage/wal_files.h"
#include "corvane/storage/wal_reader.h"

namespace corvane {

namespace {

constexpr size_t kRetainedBufferBytes = 1 << 20;

struct FileScan {
  uint64_t size = 0;         // the file's size when scanned
  uint64_t whole_bytes = 0;  // length of the prefix made of whole, intact records
  bool clean_tail = true;    // only reserved room follows them
  std::optional<uint64_t> max_lsn;
};

// The records of the file at `path`, read in chunks; nullopt when the file
// does not exist.
Result<std::optional<FileScan>> ScanRecords(const std::string& path) {
  Result<std::optional<WALFileReader>> opened = WALFileReader::Open(path);
  if (!opened.Ok()) return opened.GetStatus();
  if (!opened->has_value()) return std::optional<FileScan>();
  WALFileReader& reader = **opened;
  FileScan scan;
  scan.size = reader.Size();
  for (;;) {
    Result<std::optional<WALRecordView>> record = reader.Next();
    if (!record.Ok()) return record.GetStatus();
    if (!record->has_value()) break;
    scan.max_lsn = std::max(scan.max_lsn.value_or(0), (*record)->lsn);
  }
  scan.whole_bytes = reader.Offset();
  Result<bool> free = reader.RestIsFree();
  if (!free.Ok()) return free.GetStatus();
  scan.clean_tail = *free;
  return std::optional<FileScan>(scan);
}

// Sleeps while `*word` holds `expected`; may return spuriously.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

// Wakes one thread asleep in FutexWait on `word`.
void FutexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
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
  if (!numbers.Ok()) return numbers.GetStatus();

  seq_num_ = numbers->empty() ? 0 : numbers->back();
  bool seek_lsn = true;
  // Walk back from the last file until one holds a record; LSNs grow in
  // writing order, so that file holds the highest.
  for (auto it = numbers->rbegin(); it != numbers->rend() && seek_lsn; ++it) {
    Result<std::optional<FileScan>> scanned = ScanRecords(WALFileName(dir_, *it));
    if (!scanned.Ok()) return scanned.GetStatus();
    if (!scanned->has_value()) continue;  // removed meanwhile
    const FileScan& scan = **scanned;
    if (*it == seq_num_) {
      if (scan.clean_tail) {
        file_size_ = scan.whole_bytes;
        reserved_ = scan.size;
        file_max_lsn_ = scan.max_lsn.value_or(0);
      } else {
        ++seq_num_;  // never append behind a torn or damaged record
      }
    }
    if (scan.max_lsn) {
      lsn_ = *scan.max_lsn;
      seek_lsn = false;
    }
  }

  Result<File> file = File::OpenOrCreate(WALFileName(dir_, seq_num_), File::Mode::kReadWrite);
  if (!file.Ok()) return file.GetStatus();
  file_ = std::move(*file);
  durable_lsn_ = lsn_.load();  // the records found were synced by whoever wrote them
  return Status::OK();
}

Result<uint64_t> WALWriter::Append(const WALEntry& entry) {
  Result<uint64_t> lsn = Submit(entry);
  if (!lsn.Ok()) return lsn;
  CORVANE_RETURN_IF_ERROR(WaitDurable(*lsn));
  return lsn;
}

Result<uint64_t> WALWriter::Submit(WALEntry entry) {
  CORVANE_RETURN_IF_ERROR(CheckRecordLimits(entry));
  MutexLock lock(&mu_);
  if (closed_) return Status::Error("write-ahead log is closed");
  if (!broken_.Ok()) return broken_;
  const uint64_t lsn = lsn_.load(std::memory_order_relaxed) + 1;
  entry.lsn = lsn;
  queue_.push_back(std::move(entry));
  lsn_.store(lsn, std::memory_order_release);
  return lsn;
}

Status WALWriter::WaitDurable(uint64_t lsn) {
  if (durable_lsn_.load(std::memory_order_acquire) >= lsn) return Status::OK();
  mu_.Lock();
  Status status;
  while (durable_lsn_.load(std::memory_order_relaxed) < lsn) {
    if (!broken_.Ok()) {
      status = broken_;
      break;
    }
    if (closed_) {
      status = Status::Error("write-ahead log is closed");
      break;
    }
    if (file_busy_) {
      Sleep(lsn);
      if (durable_lsn_.load(std::memory_order_acquire) >= lsn) return Status::OK();
      mu_.Lock();
      continue;
    }
    // Lead: write everything queued so far. Every LSN up to lsn_ is then
    // durable, in this batch or written before, or was skipped by SetLSN.
    file_busy_ = true;
    batch_.swap(queue_);
    WriteBatch(lsn_.load(std::memory_order_relaxed));
    ReleaseFile();
    if (durable_lsn_.load(std::memory_order_acquire) >= lsn) return Status::OK();
    mu_.Lock();  // the batch failed: report why
  }
  mu_.Unlock();
  return status;
}

void WALWriter::WriteBatch(uint64_t upto) {
  TakeNewCutLocked();
  const uint64_t cut = cut_lsn_;
  mu_.Unlock();
  // Records go out in chunks, one per file the batch touches.
  buffer_.clear();
  Status failure;
  uint64_t bytes = 0;
  for (size_t i = 0; i < batch_.size() && failure.Ok(); ++i) {
    const size_t size = RecordSize(batch_[i]);
    const uint64_t filled = file_size_ + buffer_.size();
    const uint64_t lsn = batch_[i].lsn;
    // A snapshot's cut: the first record above it starts a new file.
    const bool crosses_cut =
        cut != kNoCut && lsn > cut && file_max_lsn_ != 0 && file_max_lsn_ <= cut;
    if ((filled > 0 && filled + size > options_.max_file_size) || crosses_cut) {
      if (!buffer_.empty()) {
        failure = WriteAndSync(buffer_);
        // The part is durable whatever happens to the rest of the batch,
        // and a restart replays it: its records count as written.
        if (failure.Ok()) MarkDurable(batch_[i - 1].lsn);
      }
      bytes += buffer_.size();
      buffer_.clear();
      if (failure.Ok()) failure = Rotate();
      if (!failure.Ok()) break;
    }
    if (cut != kNoCut && lsn > cut && first_file_above_cut_ < 0) first_file_above_cut_ = seq_num_;
    EncodeRecord(batch_[i], lsn, &buffer_);
    file_max_lsn_ = lsn;
  }
  if (failure.Ok() && !buffer_.empty()) failure = WriteAndSync(buffer_);
  bytes += buffer_.size();
  if (failure.Ok()) bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
  // A rotation that failed leaves records that will never be written; like
  // a failed write, it makes the writer unusable (Break is idempotent).
  if (!failure.Ok()) (void)Break(failure);
  if (failure.Ok()) {
    records_written_.fetch_add(batch_.size(), std::memory_order_relaxed);
    batch_records_.Observe(static_cast<double>(batch_.size()));
  }
  // Do not keep the memory of an exceptionally large batch.
  if (buffer_.capacity() > kRetainedBufferBytes) std::string().swap(buffer_);
  batch_.clear();
  mu_.Lock();
  if (failure.Ok() && durable_lsn_.load(std::memory_order_relaxed) < upto) {
    durable_lsn_.store(upto, std::memory_order_release);
  }
}

void WALWriter::MarkDurable(uint64_t lsn) {
  MutexLock lock(&mu_);
  if (durable_lsn_.load(std::memory_order_relaxed) < lsn) {
    durable_lsn_.store(lsn, std::memory_order_release);
  }
}

Status WALWriter::WriteAndSync(std::string_view records) {
  const auto start = std::chrono::steady_clock::now();
  Status written = Reserve(file_size_ + records.size());
  if (written.Ok()) written = file_.WriteAtDurably(file_size_, records);
  if (written.Ok()) {
    syncs_.fetch_add(1, std::memory_order_relaxed);
    sync_seconds_.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!written.Ok()) {
    // The callers hear of a failure, so their records must not show up
    // after a restart either: cut off whatever part of them reached the
    // file (best effort: the writer is broken from here on anyway).
    (void)file_.Truncate(file_size_);
    reserved_ = file_size_;
    return Break(written);
  }
  file_size_ += records.size();
  // Records written past the reserved room (after a reservation failed)
  // extend it: room is only ever reserved after the last record.
  reserved_ = std::max(reserved_, file_size_);
  return Status::OK();
}

Status WALWriter::Reserve(uint64_t end) {
  if (end <= reserved_) return Status::OK();
  const uint64_t target = std::min(options_.max_file_size, end + options_.reserve_step_bytes);
  if (target < end) return Status::OK();  // a record over the threshold, alone in its file
  static const std::string kZeros(64 << 10, '\0');
  const uint64_t start = reserved_;
  for (uint64_t at = reserved_; at < target; at += kZeros.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kZeros.size(), target - at));
    if (!file_.WriteAt(at, std::string_view(kZeros).substr(0, n)).Ok()) break;
    reserved_ = at + n;
  }
  // Synced now, the room's blocks and the file's new size are on disk, so
  // writing records into it later changes no metadata.
  return reserved_ > start ? file_.Sync() : Status::OK();
}

Status WALWriter::Rotate() {
  // Open the next file first: if that fails the writer stays usable on the
  // current one. The current file is synced after every append. It keeps
  // its reserved room (never past the threshold): cutting it would shrink
  // a file that a reader may be reading.
  Result<File> next = File::OpenOrCreate(WALFileName(dir_, seq_num_ + 1), File::Mode::kReadWrite);
  if (!next.Ok()) return next.GetStatus();
  Status closed = file_.Close();
  file_ = std::move(*next);
  ++seq_num_;
  file_size_ = 0;
  reserved_ = 0;
  file_max_lsn_ = 0;
  return closed;
}

void WALWriter::CutAfter(uint64_t lsn) {
  // Without the file claim, so that the caller, who holds every change
  // off, never waits for a sync in progress: a batch being written holds
  // only records at or below `lsn`, and the next holder of the claim
  // starts looking for the first file above the new cut.
  MutexLock lock(&mu_);
  cut_lsn_ = lsn;
  cut_moved_ = true;
}

void WALWriter::TakeNewCutLocked() {
  if (!cut_moved_) return;
  cut_moved_ = false;
  first_file_above_cut_ = -1;
}

Result<int64_t> WALWriter::SealAt(uint64_t lsn) {
  mu_.Lock();
  Status refused;
  if (closed_) {
    refused = Status::Error("write-ahead log is closed");
  } else if (!broken_.Ok()) {
    refused = broken_;
  } else if (cut_lsn_ != lsn) {
    refused = Status::InvalidArgument("no log cut at this LSN");
  }
  if (!refused.Ok()) {
    mu_.Unlock();
    return refused;
  }
  ClaimFile();
  TakeNewCutLocked();
  mu_.Unlock();
  Status rotated;
  if (first_file_above_cut_ < 0 && file_max_lsn_ != 0) {
    // Every record of the open file is at or below the cut: move on, so
    // that the file is whole and may go. A failed rotation leaves the
    // writer on its file (or on the next one, when only closing failed).
    rotated = Rotate();
  }
  const int64_t first = first_file_above_cut_ >= 0 ? first_file_above_cut_ : seq_num_;
  mu_.Lock();
  ReleaseFile();
  if (!rotated.Ok()) return rotated;
  return first;
}

Status WALWriter::Break(const Status& cause) {
  MutexLock lock(&mu_);
  broken_ = cause.Wrap("write-ahead log unusable after a failed write or sync");
  return cause;
}

void WALWriter::Sleep(uint64_t lsn) {
  static thread_local const std::shared_ptr<Waiter> kSelf = std::make_shared<Waiter>();
  kSelf->lsn = lsn;
  kSelf->woken.store(0, std::memory_order_relaxed);
  waiting_.push_back(kSelf);
  mu_.Unlock();
  // A wake-up meant for this node's previous wait may still arrive: the
  // loop takes it as spurious.
  while (kSelf->woken.load(std::memory_order_acquire) == 0) FutexWait(&kSelf->woken, 0);
}

void WALWriter::ClaimFile() {
  while (file_busy_) {
    Sleep(0);
    mu_.Lock();
  }
  file_busy_ = true;
}

void WALWriter::ReleaseFile() {
  file_busy_ = false;
  const bool wake_all = closed_ || !broken_.Ok();
  const uint64_t durable = durable_lsn_.load(std::memory_order_relaxed);
  // The successor goes first: its sync is what the others wait for next.
  std::vector<std::shared_ptr<Waiter>> wake;
  auto successor = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const auto& w) { return w->lsn == 0 || w->lsn > durable; });
  if (successor != waiting_.end()) wake.push_back(std::move(*successor));
  for (std::shared_ptr<Waiter>& w : waiting_) {
    if (w != nullptr && (wake_all || (w->lsn != 0 && w->lsn <= durable))) {
      wake.push_back(std::move(w));
    }
  }
  std::erase(waiting_, nullptr);
  mu_.Unlock();
  for (const std::shared_ptr<Waiter>& w : wake) {
    w->woken.store(1, std::memory_order_release);
    FutexWake(&w->woken);
  }
}

Status WALWriter::Sync() {
  mu_.Lock();
  if (closed_) {
    mu_.Unlock();
    return Status::Error("write-ahead log is closed");
  }
  ClaimFile();
  mu_.Unlock();
  Status synced = file_.Sync();
  if (!synced.Ok()) synced = Break(synced);
  mu_.Lock();
  ReleaseFile();
  return synced;
}

Status WALWriter::Close() {
  mu_.Lock();
  if (closed_) {
    mu_.Unlock();
    return Status::InvalidArgument("invalid argument");
  }
  ClaimFile();
  // Records numbered before the close are still written: their callers may
  // already show their changes.
  if (!queue_.empty() && broken_.Ok()) {
    batch_.swap(queue_);
    WriteBatch(lsn_.load(std::memory_order_relaxed));
  }
  closed_ = true;
  mu_.Unlock();
  (void)file_.Truncate(file_size_);  // a closed log ends at its last record
  Status closed = file_.Close();
  mu_.Lock();
  ReleaseFile();
  return closed;
}

WALStats WALWriter::Stats() const {
  WALStats stats;
  stats.records = records_written_.load(std::memory_order_relaxed);
  stats.syncs = syncs_.load(std::memory_order_relaxed);
  stats.sync_seconds = sync_seconds_.Snapshot();
  stats.batch_records = batch_records_.Snapshot();
  return stats;
}

uint64_t WALWriter::CurrentLSN() const { return lsn_.load(std::memory_order_acquire); }

uint64_t WALWriter::DurableLSN() const {
  MutexLock lock(&mu_);
  return durable_lsn_;
}

void WALWriter::SetLSN(uint64_t lsn) {
  MutexLock lock(&mu_);
  if (lsn > lsn_.load(std::memory_order_relaxed)) lsn_.store(lsn, std::memory_order_release);
}

int64_t WALWriter::CurrentFileNumber() {
  mu_.Lock();
  ClaimFile();
  const int64_t number = seq_num_;
  ReleaseFile();
  return number;
}

}  // namespace corvane
