// Loading a snapshot (storage/snapshot.h) into a fresh database registry,
// and capturing the registry for one.
//
// Loading builds databases nobody else sees yet; on any error the caller
// drops them all, so a snapshot is never half loaded. Records come back with
// the ID, times, version and data they were kept with; indexes are built
// once a collection's records are in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "corvane/base/status.h"
#include "corvane/storage/snapshot.h"
#include "corvane/storage/storage_engine.h"
#include "corvane/txn/database.h"

namespace corvane {

struct LoadedSnapshot {
  DatabaseRegistry databases;
  uint64_t lsn = 0;
  uint64_t collections = 0;
  uint64_t documents = 0;
};

// Reads the snapshot at `path`, which `manifest` names as current.
Result<LoadedSnapshot> LoadSnapshot(const std::string& path, const Manifest& manifest);

// The databases, collections (with options and index definitions) and
// records of `databases`, for a snapshot. The caller holds off every change
// meanwhile; each collection's records are taken as a version of its record
// array, one reference per chunk (Collection::CopyRecords).
CapturedState CaptureDatabases(const DatabaseRegistry& databases);

}  // namespace corvane
