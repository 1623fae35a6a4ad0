// Conversions between JSON texts and documents shared by the handlers.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/protocol/records.h"
#include "corvane/types/document_value.h"

namespace corvane {

// The text of an optional byte field of a request; empty when absent.
inline std::string_view TextOf(const protocol::Bytes& bytes) {
  return bytes ? std::string_view(*bytes) : std::string_view();
}

// Reads a JSON object (the literal null gives an empty document). Empty
// input, invalid JSON and any other kind of value are errors with the
// reader's message. Extended forms ({"$oid"}, {"$date"}) become identifiers
// and dates.
Result<DocumentPtr> JSONToDocValue(std::string_view text);

// The JSON text sent to clients; empty when the document holds something
// JSON cannot express (a non-finite double).
std::string DocValueToJSON(const DocumentValue& doc);

// Appends the text DocValueToJSON gives to `out`; fails (leaving a partial
// text) where that text is empty.
Status AppendReplyJSON(const DocumentValue& doc, std::string* out);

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
