// Helpers shared by the storage unit tests: a temporary directory, whole-
// file reads and writes, numbered ids and reading a log back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_reader.h"
#include "corvane/types/object_id.h"

namespace corvane::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An id whose first four bytes are `n`, little-endian, the rest zero.
inline ObjectID IDOf(uint32_t n) {
  std::array<uint8_t, ObjectID::kSize> bytes{};
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  return ObjectID(bytes);
}

// Every record `reader` yields, in order, up to the end of the log. A read
// error fails the test and ends the list there. The reader stays usable,
// so that a test can look at what it skipped.
inline std::vector<WALEntry> ReadLog(WALReader& reader) {
  std::vector<WALEntry> entries;
  for (;;) {
    Result<std::optional<WALEntry>> next = reader.Next();
    EXPECT_TRUE(next.Ok()) << next.GetStatus().Message();
    if (!next.Ok() || !next->has_value()) return entries;
    entries.push_back(std::move(**next));
  }
}

// The records of the log in the directory `wal_dir`.
inline std::vector<WALEntry> ReadLog(const std::string& wal_dir) {
  WALReader reader(wal_dir);
  return ReadLog(reader);
}

inline std::vector<uint64_t> LSNs(const std::vector<WALEntry>& entries) {
  std::vector<uint64_t> lsns;
  for (const WALEntry& e : entries) lsns.push_back(e.lsn);
  return lsns;
}

}  // namespace corvane::test
