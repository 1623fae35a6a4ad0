// corvane-dump's work: every chosen collection of a server into a dump
// directory (dump_files.h), one page at a time.
//
// Collections are read with the scan operation, a page (at most
// kDumpPageDocuments documents, and a few MiB) in flight at a time, so the
// dump's memory stays flat whatever the collections' sizes. A collection's
// index file is written after its data file is complete and synced, so an
// interrupted dump never leaves a collection that a restore would take for
// whole. The dump is not one snapshot of the server: each document comes
// as it was when its page was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/base/status.h"
#include "corvane/client/client.h"
#include "corvane/tools/progress.h"

namespace corvane {

inline constexpr int32_t kDumpPageDocuments = 100000;

struct DumpOptions {
  std::string out_dir;
  std::optional<std::string> database;    // none: every database
  std::optional<std::string> collection;  // none: every collection (needs `database`)
  std::optional<std::string> filter;      // a JSON object text; none: every document
};

struct DumpSummary {
  int64_t documents = 0;
  int64_t collections = 0;
  int64_t databases = 0;
};

// Errors: "output directory <dir> is not empty", "database <d> not found",
// "collection <d>.<c> not found", the client's and the file system's errors
// (prefixed with the collection).
Result<DumpSummary> RunDump(Client& client, const DumpOptions& options, Progress& progress);

}  // namespace corvane
