// corvane-restore's work: the collections of a dump directory
// (dump_files.h) back into a server.
//
// Each collection is created (explicitly, so empty ones come back too),
// its documents inserted in batches of at most kRestoreBatchDocuments
// documents or kRestoreBatchBytes bytes, read from the file one batch at a
// time, so memory stays flat whatever the file's size, and then its indexes
// created. Batches go over `connections` connections at once, so that
// reading, checking and the server's work on several batches overlap. A
// document whose "_id" the collection already holds is never
// overwritten: the insert passes it over, and the restore counts it and
// reports it. With `drop`, each collection is dropped first, so the
// restore replaces it. A line that is not a JSON object stops the restore
// with its file and line number, before the batch holding it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/client/client.h"
#include "corvane/tools/progress.h"

namespace corvane {

inline constexpr size_t kRestoreBatchDocuments = 1000;
inline constexpr size_t kRestoreBatchBytes = 4 << 20;

struct RestoreOptions {
  std::string dir;
  std::optional<std::string> database;    // none: every database in the dump
  std::optional<std::string> collection;  // none: every collection (needs `database`)
  bool drop = false;
  int connections = 4;  // inserting at once
};

// Opens one more connection to the server.
using ConnectFunction = std::function<Result<std::unique_ptr<Client>>()>;

struct RestoreSummary {
  int64_t documents = 0;  // inserted
  int64_t present = 0;    // passed over: their "_id" was already there
  int64_t indexes = 0;    // created
  int64_t collections = 0;
  int64_t databases = 0;
  // One line per collection where documents were passed over or an index
  // already existed.
  std::vector<std::string> notes;
};

// Errors: "no dump in <dir>", "nothing to restore for <d>[.<c>] in <dir>",
// "<file>:<line>: not a JSON object: …", the client's errors prefixed with
// the collection.
Result<RestoreSummary> RunRestore(const ConnectFunction& connect, const RestoreOptions& options,
                                  Progress& progress);

}  // namespace corvane
