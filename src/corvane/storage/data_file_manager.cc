/*
 * Resolves database and collection names to DataFile objects, opening each file once and caching
 * it under its file name. GetDataFile checks the names, then looks the file up under the shared
 * lock and opens it under the exclusive lock. FlushAll and CloseAll work on a pointer snapshot
 * taken by Files. While a file writes, its own mutex is the only lock held.
 */
#include "corvane/storage/data_file_manager.h"

#include "corvane/storage/file.h"

namespace corvane {

namespace {

Status CheckName(std::string_view kind, std::string_view name) {
  // The view is given an explicit length of 4 so that the zero byte is part of the set. A plain
  // literal would end before it.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return Status::InvalidArgument("invalid " + std::string(kind) +
                                   " name: must not contain '/', '\\', ':' or a zero byte");
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<DataFileManager>> NewDataFileManager(const std::string& dir) {
  CORVANE_RETURN_IF_ERROR(CreateDirectories(dir));
  return std::unique_ptr<DataFileManager>(new DataFileManager(dir));
}

std::string DataFileName(std::string_view db, std::string_view coll) {
  std::string name(db);
  name += '_';
  name += coll;
  name += ".dat";
  return name;
}

Result<DataFile*> DataFileManager::GetDataFile(std::string_view db, std::string_view coll) {
  CORVANE_RETURN_IF_ERROR(CheckName("database", db));
  CORVANE_RETURN_IF_ERROR(CheckName("collection", coll));
  const std::string name = DataFileName(db, coll);
  {
    ReaderLock lock(&mu_);
    auto it = data_files_.find(name);
    if (it != data_files_.end()) return it->second.get();
  }
  // Another thread may open the file between the two locks, so the map is checked again before a
  // second copy is opened.
  WriterLock lock(&mu_);
  auto it = data_files_.find(name);
  if (it != data_files_.end()) return it->second.get();
  // The file is opened while the exclusive lock is held, so every other lookup waits for the file
  // system.
  Result<std::unique_ptr<DataFile>> file = NewDataFile(dir_, name);
  if (!file.Ok()) return file.GetStatus();
  return data_files_.emplace(name, std::move(*file)).first->second.get();
}

std::vector<DataFile*> DataFileManager::Files() const {
  ReaderLock lock(&mu_);
  std::vector<DataFile*> files;
  files.reserve(data_files_.size());
  // The pointers stay valid after the lock is released, because entries are never erased from the
  // map.
  for (const auto& [name, file] : data_files_) files.push_back(file.get());
  return files;
}

Status DataFileManager::FlushAll() {
  Status first;
  for (DataFile* file : Files()) {
    Status s = file->Flush();
    if (first.Ok()) first = s;
  }
  return first;
}

Status DataFileManager::CloseAll() {
  Status first;
  for (DataFile* file : Files()) {
    // Only the first error is kept, and every file is still tried. A second CloseAll reports the
    // "invalid argument" that each already closed file returns.
    Status s = file->Close();
    if (first.Ok()) first = s;
  }
  return first;
}

}  // namespace corvane
