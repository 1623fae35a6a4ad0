// The text forms of values, for messages, group keys and the shell.
//
// A double in shortest form with an exponent below 1e-4 and from 1e6 on
// ("1e+06"), a string as its bare text, a date-time as
// YYYY-MM-DDTHH:MM:SSZ (whole seconds, rounded toward earlier times), an
// identifier as its 24 hex digits, binary data as "Binary(<subtype>, <n>
// bytes)", a regular expression as /pattern/options, a timestamp as
// "Timestamp(<t>, <i>)", a document as its canonical JSON text (empty when
// it holds something JSON cannot express: a non-finite double, a date
// outside years 0-9999) and an array as "[" + its elements' texts joined by
// ", " + "]". They sit above the JSON writer, which documents need.
#pragma once

#include <string>

#include "corvane/types/document_value.h"
#include "corvane/types/value.h"

namespace corvane {

std::string ValueString(const Value& value);
std::string DocumentString(const DocumentValue& doc);
std::string ArrayString(const ArrayValue& array);

}  // namespace corvane
