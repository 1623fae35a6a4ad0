// The JSON reader: text into Values.
//
// Every JSON number becomes a double; objects become documents (a later
// duplicate member wins), arrays become arrays. Extended forms are
// recognised: an object with exactly one member "$oid" holding 24 hex digits
// becomes an ObjectID value, one with exactly one member "$date" holding an
// RFC 3339 text becomes a date-time value, and one with exactly one member
// "$binary" holding strict base64 (standard alphabet, padded) becomes binary
// data of subtype kJSONBinarySubtype. Trailing garbage, invalid
// UTF-8 and nesting deeper than kMaxJSONDepth are errors, never crashes.
// Thread-safe: any number of threads may parse at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

inline constexpr int kMaxJSONDepth = 512;
// The subtype of binary data read from {"$binary": …}: generic bytes.
inline constexpr uint8_t kJSONBinarySubtype = 0;

// Any JSON value.
Result<Value> ParseJSON(std::string_view text);
// A JSON object; any other top-level kind is an error. The top level itself
// is never read as an extended form.
Result<DocumentPtr> ParseJSONDocument(std::string_view text);
// A JSON object in the log record form (JSONDateForm::kRecord): as
// ParseJSONDocument, and an object {"$doc": <object>}, at any level, is
// the inner object read as an ordinary document, whatever its one field.
Result<DocumentPtr> ParseLogJSONDocument(std::string_view text);

// A lower bound on the number of values a JSON text holds as written
// (members and elements, nested ones and later duplicates included): the
// commas outside strings. Reads the text once and allocates nothing; the
// count means nothing for a text that is not JSON.
size_t CountValueSeparators(std::string_view text);

}  // namespace corvane
