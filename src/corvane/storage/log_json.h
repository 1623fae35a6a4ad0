// The JSON texts of documents in log records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

// The JSON text stored in log records, in the log record form: typed
// values as {"$oid": …}, {"$date": …}, {"$binary": …}, and an ordinary
// document of one of those shapes escaped, so that replay restores every
// value exactly. Fails on what JSON cannot express.
Result<std::string> DocValueToLogJSON(const DocumentValue& doc);

// The document of a log record's data text in data format `format`
// (wal::Format*): the log record form, or for records written before it,
// the typed form unescaped, read as such texts were always read.
Result<DocumentPtr> LogJSONToDocValue(std::string_view text, uint8_t format);

}  // namespace corvane
