#include "corvane/storage/checkpoint_manager.h"

#include "corvane/base/endian.h"

namespace corvane {

namespace {

constexpr char kFileName[] = "/checkpoint.bin";
constexpr size_t kMaxNameLength = 0xFFFF;

}  // namespace

std::string EncodeCheckpoint(const Checkpoint& cp) {
  std::string out(CheckpointHeadSize, '\0');
  char* p = out.data();
  PutLE<uint64_t>(p, cp.LSN);
  PutLE<int64_t>(p + 8, cp.Timestamp);
  PutLE<uint64_t>(p + 16, cp.PageCount);
  PutLE<uint32_t>(p + 24, cp.Checksum);
  PutLE<uint16_t>(p + 28, static_cast<uint16_t>(cp.DBName.size()));
  PutLE<uint16_t>(p + 30, static_cast<uint16_t>(cp.CollName.size()));
  out += cp.DBName;
  out += cp.CollName;
  return out;
}

Result<std::unique_ptr<CheckpointManager>> NewCheckpointManager(const std::string& dir) {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir));
  Result<File> file = File::OpenOrCreate(dir + kFileName, File::Mode::kReadWrite);
  if (!file.ok()) return file.status();
  std::unique_ptr<CheckpointManager> manager(new CheckpointManager(std::move(*file)));
  CORVANE_RETURN_IF_ERROR(manager->LoadLastCheckpoint());
  return manager;
}

Status CheckpointManager::LoadLastCheckpoint() {
  MutexLock lock(&mu_);
  Result<uint64_t> size = file_.Size();
  if (!size.ok()) return size.status();
  if (*size < CheckpointHeadSize) return Status::OK();  // no checkpoint yet
  char head[CheckpointHeadSize];
  CORVANE_RETURN_IF_ERROR(file_.ReadAt(0, sizeof(head), head));
  last_lsn_ = GetLE<uint64_t>(head);
  return Status::OK();
}

Status CheckpointManager::Save(const Checkpoint& cp) {
  if (cp.DBName.size() > kMaxNameLength || cp.CollName.size() > kMaxNameLength) {
    return Status::InvalidArgument("checkpoint name too long: at most 65535 bytes");
  }
  MutexLock lock(&mu_);
  CORVANE_RETURN_IF_ERROR(file_.WriteAt(0, EncodeCheckpoint(cp)));
  CORVANE_RETURN_IF_ERROR(file_.Sync());
  last_lsn_ = cp.LSN;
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
