// Documents to and from the JSON texts clients send and receive.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/json/json_writer.h"
#include "corvane/types/document_value.h"

namespace corvane {

// Reads a JSON object (the literal null gives an empty document). Empty
// input, invalid JSON and any other kind of value are errors with the
// reader's message. Extended forms ({"$oid"}, {"$date"}) become identifiers
// and dates.
Result<DocumentPtr> JSONToDocValue(std::string_view text);

// The form of a reply's documents: the plain reply form, or the typed form
// when the request asked for it ("Typed").
inline JSONDateForm ReplyFormOf(bool typed) {
  return typed ? JSONDateForm::kRecord : JSONDateForm::kReply;
}

// The JSON text sent to clients in `form`; empty when the document holds
// something JSON cannot express (a non-finite double).
std::string DocValueToJSON(const DocumentValue& doc, JSONDateForm form = JSONDateForm::kReply);

}  // namespace corvane
