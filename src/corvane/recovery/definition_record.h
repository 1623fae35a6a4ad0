// The contents of the log records that carry definitions.
//
// Collection and database records carry only their names (the database
// drop an empty collection name). Index records carry, as new data, the
// JSON object {"keys": <key document>, "name": <index name>,
// "unique": <bool>}; a drop carries {"name": <index name>}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

struct IndexDefinition {
  std::string name;
  DocumentPtr keys;
  bool unique = false;
};

// The JSON text of an index record; `keys_json` is the key document's log text.
std::string EncodeIndexDefinition(std::string_view name, std::string_view keys_json, bool unique);
// `format`: the record's data format (wal::Format*).
Result<IndexDefinition> DecodeIndexDefinition(std::string_view text, uint8_t format);

// The JSON text of an index drop record.
std::string EncodeIndexName(std::string_view name);
Result<std::string> DecodeIndexName(std::string_view text);

}  // namespace corvane
