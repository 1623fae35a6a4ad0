// Documents to and from the JSON texts clients send and receive.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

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

}  // namespace corvane
