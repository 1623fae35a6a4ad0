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

// The JSON text stored in log records: dates as {"$date": …} so that replay
// restores every type. Fails on what JSON cannot express.
Result<std::string> DocValueToLogJSON(const DocumentValue& doc);

}  // namespace corvane
