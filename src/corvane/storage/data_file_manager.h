// DataFileManager: maps a database and a collection to its data file,
// "<dir>/<db>_<coll>.dat", opening it on first use.
//
// Owns its data files for its whole life; the pointers it hands out stay
// valid until the manager is destroyed (closed files stay in the map).
// Thread-safe: a reader/writer lock guards the map; each data file locks
// itself, and no file is flushed under the manager's lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/storage/data_file.h"

namespace corvane {

class DataFileManager;

// Creates `dir` (with parents) if needed.
Result<std::unique_ptr<DataFileManager>> NewDataFileManager(const std::string& dir);

// "<db>_<coll>.dat".
std::string DataFileName(std::string_view db, std::string_view coll);

class DataFileManager {
 public:
  // The data file of db.coll. Names containing '/', '\', ':' or a zero byte
  // are refused, so that the file stays a plain file in the data directory.
  Result<DataFile*> GetDataFile(std::string_view db, std::string_view coll);

  // Flush or Close every open data file, all of them even when one fails;
  // returns the first error.
  Status FlushAll();
  Status CloseAll();

 private:
  friend Result<std::unique_ptr<DataFileManager>> NewDataFileManager(const std::string&);

  explicit DataFileManager(std::string dir) : dir_(std::move(dir)) {}

  std::vector<DataFile*> Files() const;

  const std::string dir_;
  mutable SharedMutex mu_;
  std::map<std::string, std::unique_ptr<DataFile>, std::less<>> data_files_ GUARDED_BY(mu_);
};

}  // namespace corvane
