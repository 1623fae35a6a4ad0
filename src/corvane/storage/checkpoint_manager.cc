/*
 * Stores and reloads the checkpoint record. EncodeCheckpoint lays out the bytes;
 * NewCheckpointManager creates the directory, opens the file and loads the last LSN before handing
 * the manager out. Save writes and syncs under the mutex and only then updates the LSN that
 * LastLSN returns.
 */
#include "corvane/storage/checkpoint_manager.h"

#include "corvane/base/endian.h"

namespace corvane {

namespace {

constexpr char kFileName[] = "/checkpoint.bin";
constexpr size_t kMaxNameLength = 0xFFFF;

}  // namespace

std::string EncodeCheckpoint(const Checkpoint& cp) {
  // The 32-byte head starts as zeros and is filled in; the two names are appended after it.
  std::string out(kCheckpointHeadSize, '\0');
  char* p = out.data();
  PutLE<uint64_t>(p, cp.lsn);
  PutLE<int64_t>(p + 8, cp.timestamp);
  PutLE<uint64_t>(p + 16, cp.page_count);
  PutLE<uint32_t>(p + 24, cp.checksum);
  // The casts keep only the low 16 bits, which is why Save rejects longer names before encoding.
  PutLE<uint16_t>(p + 28, static_cast<uint16_t>(cp.db_name.size()));
  PutLE<uint16_t>(p + 30, static_cast<uint16_t>(cp.coll_name.size()));
  out += cp.db_name;
  out += cp.coll_name;
  return out;
}

Result<std::unique_ptr<CheckpointManager>> NewCheckpointManager(const std::string& dir) {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir));
  Result<File> file = File::OpenOrCreate(dir + kFileName, File::Mode::kReadWrite);
  if (!file.Ok()) return file.GetStatus();
  std::unique_ptr<CheckpointManager> manager(new CheckpointManager(std::move(*file)));
  // If loading fails, the error is returned and no manager is given out.
  CORVANE_RETURN_IF_ERROR(manager->LoadLastCheckpoint());
  return manager;
}

Status CheckpointManager::LoadLastCheckpoint() {
  MutexLock lock(&mu_);
  Result<uint64_t> size = file_.Size();
  if (!size.Ok()) return size.GetStatus();
  // A file shorter than the head, such as a newly created empty one, leaves the LSN at 0.
  if (*size < kCheckpointHeadSize) return Status::OK();  // no checkpoint yet
  char head[kCheckpointHeadSize];
  CORVANE_RETURN_IF_ERROR(file_.ReadAt(0, sizeof(head), head));
  // Only the first 8 bytes, the LSN, are decoded.
  last_lsn_ = GetLE<uint64_t>(head);
  return Status::OK();
}

Status CheckpointManager::Save(const Checkpoint& cp) {
  // 0xFFFF is the largest length a u16 field can hold; the check runs before the lock is taken.
  if (cp.db_name.size() > kMaxNameLength || cp.coll_name.size() > kMaxNameLength) {
    return Status::InvalidArgument("checkpoint name too long: at most 65535 bytes");
  }
  MutexLock lock(&mu_);
  CORVANE_RETURN_IF_ERROR(file_.WriteAt(0, EncodeCheckpoint(cp)));
  CORVANE_RETURN_IF_ERROR(file_.Sync());
  // Reached only after both the write and the sync succeed; on failure the previous LSN stays in
  // place.
  last_lsn_ = cp.lsn;
  return Status::OK();
}

uint64_t CheckpointManager::LastLSN() const {
  MutexLock lock(&mu_);
  return last_lsn_;
}

Status CheckpointManager::Close() {
  MutexLock lock(&mu_);
  return file_.Close();
}

}  // namespace corvane
