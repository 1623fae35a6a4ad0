// Replaying the write-ahead log onto a database registry.
//
// Recovery loads the current snapshot, if there is one, and replays the
// log records numbered above its LSN, in log order, onto what it loaded;
// without a snapshot (a new data directory, or one written before
// snapshots existed) it replays the whole log. Records carry their
// documents in the log's JSON form, so replay restores every value with its
// type and every document with the `_id` it had. The registry replayed
// onto is nobody else's until the caller takes it over. A feed
// (replay_feed.h) reads and parses the records on threads of their own
// while the replay applies them in order.
#pragma once

#include <cstdint>
#include <optional>

#include "corvane/base/status.h"
#include "corvane/recovery/replay_feed.h"
#include "corvane/recovery/snapshot_load.h"
#include "corvane/storage/storage_engine.h"
#include "corvane/txn/database.h"

namespace corvane {

// What a replay left: the registry and how far it read.
struct ReplayedLog {
  DatabaseRegistry databases;
  uint64_t max_lsn = 0;  // the highest LSN read, replayed or not
  int64_t applied = 0;
  Status read_status;  // why the log could not be read to its end
};

// Replays onto `base`, in writing order, every record of the log that
// `feed` reads numbered above `after` and at most `upto`. A record the
// registry refuses is logged and passed over. `last_lsn`: the highest LSN
// in the log as far as known, a hint.
ReplayedLog ReplayLog(ReplayFeed& feed, uint64_t after, uint64_t upto, uint64_t last_lsn,
                      DatabaseRegistry base);

// The snapshot `current` names (StorageEngine::CurrentSnapshot, read
// holding its CheckpointMutex) loaded from `engine`'s directory, or an
// empty state at LSN 0 when there is none.
Result<LoadedSnapshot> LoadCurrentSnapshot(const StorageEngine& engine,
                                           const Result<std::optional<Manifest>>& current);

}  // namespace corvane
