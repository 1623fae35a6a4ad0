// The JSON writer: Values into the canonical JSON text.
//
// Members in ascending byte order, no spaces; strings escaped with \" \\ \b
// \f \n \r \t \u00XX, <, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd; doubles in shortest form (plain notation for
// magnitudes in [1e-6, 1e21), else exponent form such as 1e+21, 1e-7);
// identifiers as {"$oid":"<hex>"}. Date-times are RFC 3339 UTC strings and
// binary data base64 strings in replies (kReply); in the typed form (kLog:
// the client's requests, dumps) they are {"$date":"<RFC 3339>"}
// and {"$binary":"<base64>"} objects, so that a document read back by the
// JSON reader has the same types (the binary subtype is not written).
// kLog alone is ambiguous: an ordinary document such as {"$oid": "<24
// hex>"} reads back as an identifier. The log record form (kRecord) is kLog
// with an escape for those: every document with a single field named
// "$oid", "$date", "$binary" or "$doc" is written wrapped as {"$doc":
// <the document>}, which only the reader's log record mode undoes
// (json_reader.h). kRecord is also the typed reply form, which clients ask
// for to tell every type apart (protocol/records.h, "Typed"). NaN,
// infinities and years outside 0-9999 make the writer fail. Appending
// writers write straight into the caller's buffer; on failure the buffer
// holds a partial text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/json/rfc3339.h"  // AppendRFC3339, ParseRFC3339
#include "corvane/types/document_value.h"

namespace corvane {

enum class JSONDateForm { kReply, kLog, kRecord };

// The key of the log record form's escape, {"$doc": <document>}.
inline constexpr std::string_view kJSONDocumentEscape = "$doc";

// Whether the log record form wraps a document whose single field is named
// `name` in the escape: the name of a typed value's form or the escape's.
inline bool IsJSONEscapedName(std::string_view name) {
  return name == "$oid" || name == "$date" || name == "$binary" || name == kJSONDocumentEscape;
}

Status AppendJSON(const Value& value, std::string* out, JSONDateForm form = JSONDateForm::kReply);
Status AppendJSON(const DocumentValue& doc, std::string* out,
                  JSONDateForm form = JSONDateForm::kReply);
Result<std::string> ToJSON(const DocumentValue& doc, JSONDateForm form = JSONDateForm::kReply);

// A JSON string literal, quotes included.
void AppendJSONString(std::string_view text, std::string* out);
// A finite double in the JSON number form; fails on NaN and infinities.
Status AppendJSONDouble(double d, std::string* out);
// {"$oid":"<24 lower-case hex digits>"}.
void AppendJSONObjectID(const ObjectID& id, std::string* out);
// A date-time in `form`; fails outside years 0-9999.
Status AppendJSONDateTime(int64_t millis, JSONDateForm form, std::string* out);
// Binary data in `form`: a base64 string literal, or {"$binary": …}.
void AppendJSONBinary(std::string_view bytes, JSONDateForm form, std::string* out);

// Writers into room the caller has made, for walks that write many values
// in a row; each returns the end of what it wrote.
//
// The most bytes the literal of a text of `size` bytes takes: every byte
// may become a six-byte escape.
constexpr size_t MaxJSONStringBytes(size_t size) { return 6 * size + 2; }
char* WriteJSONString(std::string_view text, char* w);
// Texts longer than this are appended a slice at a time, so that the room
// made for their escapes stays a slice's, not six times the whole text.
inline constexpr size_t kJSONStringSliceBytes = 4096;
inline constexpr size_t kJSONObjectIDBytes = 36;
char* WriteJSONObjectID(const ObjectID& id, char* w);

}  // namespace corvane
