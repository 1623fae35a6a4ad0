// The layout of a dump directory, shared by corvane-dump and corvane-restore.
//
//   <dir>/<database>/<collection>.jsonl         one document per line
//   <dir>/<database>/<collection>.indexes.json  the collection's names and indexes
//
// Each document line is the document's JSON text in the typed form that
// the insert operation reads back with every type: identifiers as
// {"$oid": …}, dates as {"$date": …}, binary data as {"$binary": …}; lines
// come in record order (by "_id" where it is an identifier). The index file
// is one JSON object, {"collection": <name>, "database": <name>,
// "indexes": [{"keys": {…}, "name": …, "unique": …}, …]}: it names the
// collection exactly (file names are encoded, below) and exists for every
// collection dumped, empty ones included, so it is what a restore looks
// for.
//
// Database and collection names may hold any bytes; in file names every
// byte outside [A-Za-z0-9_-] is written %XX (upper-case hex) and the empty
// name as "%", so that every name gets a distinct, harmless file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

inline constexpr std::string_view kDumpDataSuffix = ".jsonl";
inline constexpr std::string_view kDumpIndexesSuffix = ".indexes.json";

std::string DumpFileName(std::string_view name);

struct DumpIndex {
  std::string name;
  DocumentPtr keys;
  bool unique = false;
};

struct DumpCollection {
  std::string database;
  std::string collection;
  std::vector<DumpIndex> indexes;
};

// The index file's text (one line), and the reverse; errors say what is
// wrong with the text.
Result<std::string> EncodeDumpCollection(const DumpCollection& c);
Result<DumpCollection> DecodeDumpCollection(std::string_view text);

// The indexes of an "indexDefinitions" reply document.
Result<std::vector<DumpIndex>> DecodeIndexDefinitions(std::string_view text);

}  // namespace corvane
