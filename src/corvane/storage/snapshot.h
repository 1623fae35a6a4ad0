// Snapshots: writing the state as of one LSN into a file, reading it back,
// and the manifest that names the current one. The format is described in
// snapshot_format.h.
//
// SnapshotWriter and SnapshotReader belong to one thread each. The manifest
// functions are not synchronised among themselves: one checkpoint at a time
// calls InstallManifest (the engine serialises them).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/storage/file.h"
#include "corvane/types/object_id.h"

namespace corvane {

struct SnapshotIndex {
  std::string name;
  std::string keys;  // the key document's stored form
  bool unique = false;
};

struct SnapshotCollection {
  std::string database;
  std::string name;
  bool capped = false;
  int64_t max_documents = 0;
  int64_t max_size = 0;
  uint64_t records = 0;  // how many records follow the collection
  std::vector<SnapshotIndex> indexes;
};

// One live record; `data` is its document's stored form, borrowed.
struct SnapshotRecord {
  ObjectID id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t version = 1;
  std::string_view data;
};

// What a finished snapshot holds, and what the manifest checks it by.
struct SnapshotSummary {
  uint64_t lsn = 0;
  uint64_t file_size = 0;
  uint32_t footer_crc = 0;
  uint64_t databases = 0;
  uint64_t collections = 0;
  uint64_t records = 0;
};

// The manifest's content: which snapshot is current.
struct Manifest {
  uint64_t lsn = 0;
  uint64_t file_size = 0;
  uint32_t footer_crc = 0;
};

// "<dir>/snapshot-<20-digit lsn>.snap".
std::string SnapshotFileName(const std::string& dir, uint64_t lsn);
// The LSNs of the snapshot files present in `dir`, ascending.
Result<std::vector<uint64_t>> ListSnapshots(const std::string& dir);

// The current manifest of `dir`; nullopt when there is none (no snapshot
// was ever made current); an error naming the file when it cannot be read
// or is damaged.
Result<std::optional<Manifest>> ReadManifest(const std::string& dir);
// Makes `manifest` current: writes CURRENT.tmp, syncs it, renames it over
// CURRENT and syncs `dir`. On failure the previous manifest stays current.
Status InstallManifest(const std::string& dir, const Manifest& manifest);

class SnapshotWriter {
 public:
  // Creates the file at `path` (replacing any file of that name) and writes
  // its magic and header block.
  static Result<SnapshotWriter> Create(const std::string& path, uint64_t lsn, int64_t time_ns);

  SnapshotWriter(SnapshotWriter&&) = default;
  SnapshotWriter& operator=(SnapshotWriter&&) = default;

  // In the order the format asks for: a database before its collections, a
  // collection before its records, exactly `collection.records` of them.
  Status AddDatabase(std::string_view name);
  Status AddCollection(const SnapshotCollection& collection);
  Status AddRecord(const SnapshotRecord& record);

  // Writes the footer, syncs the file, closes it and syncs its directory.
  // Nothing may be added afterwards.
  Result<SnapshotSummary> Finish();

 private:
  SnapshotWriter(File file, std::string dir, uint64_t lsn)
      : file_(std::move(file)), dir_(std::move(dir)) {
    summary_.lsn = lsn;
  }

  // Appends one block to the write buffer, writing the buffer out when it
  // has grown large.
  Status PutBlock(uint8_t type, std::string_view payload);
  Status FlushRecords();
  Status WriteOut();

  File file_;
  std::string dir_;
  SnapshotSummary summary_;
  uint64_t offset_ = 0;  // bytes of the file written so far
  std::string out_;      // blocks not yet written
  std::string records_;  // the records block being filled, without its count
  uint32_t records_in_block_ = 0;
  uint64_t records_owed_ = 0;  // records the current collection has yet to get
  uint32_t last_crc_ = 0;
  bool in_collection_ = false;
};

class SnapshotReader {
 public:
  // Opens the snapshot at `path` and checks its magic and header. With
  // `expected`, the file must also have the size and footer the manifest
  // records.
  static Result<SnapshotReader> Open(const std::string& path,
                                     const std::optional<Manifest>& expected = std::nullopt);

  uint64_t Lsn() const { return summary_.lsn; }
  const std::string& Path() const { return file_.Path(); }

  struct Item {
    enum class Kind { kDatabase, kCollection, kRecord, kEnd };
    Kind kind = Kind::kEnd;
    std::string_view database;             // kDatabase
    const SnapshotCollection* collection;  // kCollection, and the owner of a kRecord
    SnapshotRecord record;                 // kRecord; `data` valid until the next call
  };

  // The next item, in file order; kEnd once the footer has been read and
  // matched (and then summary() is complete). Errors name the file and the
  // fault. A caller must drop everything it built from a snapshot whose
  // reading failed. With `check_record_data` false a record's data is not
  // checked to be a stored form (every block's checksum still is): for a
  // reader that passes over the record and leaves it to another, which
  // checks it.
  Result<Item> Next(bool check_record_data = true);

  const SnapshotSummary& Summary() const { return summary_; }

 private:
  SnapshotReader(File file, uint64_t size) : file_(std::move(file)), size_(size) {}

  // Reads the block at offset_ into block_; sets type_ and payload_.
  Status ReadBlock();
  Status Damaged(std::string_view what) const;
  Status ParseCollection(std::string_view payload);
  Status ParseFooter(std::string_view payload);

  File file_;
  uint64_t size_ = 0;
  std::optional<Manifest> expected_;
  SnapshotSummary summary_;
  uint64_t offset_ = 0;    // the next block
  uint64_t block_at_ = 0;  // the block in block_
  std::string block_;
  uint8_t type_ = 0;
  std::string_view payload_;
  uint32_t block_crc_ = 0;

  std::set<std::string> databases_;
  std::set<std::pair<std::string, std::string>> collections_;
  SnapshotCollection collection_;
  bool have_collection_ = false;
  std::string_view records_;  // unread part of the current records block
  uint32_t records_left_ = 0;
  uint64_t collection_left_ = 0;  // records the current collection has yet to get
  bool ended_ = false;
};

}  // namespace corvane
