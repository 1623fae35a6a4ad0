// The argument syntax of collection method calls and of `auth`.
//
// Argument texts run from the opening parenthesis to the end of the line,
// parenthesis included: "({\"a\": 1})", "('alice', 30)", "()".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/types/document_value.h"

namespace corvane {

// Reads a method's argument text into an object, or nullptr for "nothing
// read". Two forms: positional ("('alice', 30)" gives {"_0": "alice",
// "_1": 30}: numbers per ParseFloatNotation, other pieces as strings with
// their surrounding quotes removed), used when the inner text holds no brace;
// and one JSON object ("({\"a\": 1})"), strict or relaxed (json/relaxed_json.h).
// When the inner text begins with "{" and is not one object that reads,
// "JSON parse error: <reason>\n" is appended to `out` and nothing is read.
// A text that is "()", empty, or not wrapped in parentheses reads nothing.
DocumentPtr ParseFindArgs(std::string_view args, std::string* out);

// The arguments of the methods that take one or two objects (find and its
// options, update's filter and update): "()", the positional form, "({...})"
// or "({...}, {...})".
struct CallArguments {
  DocumentPtr first;   // nullptr: nothing read
  DocumentPtr second;  // nullptr: no second object
  // The text could not be read: not wrapped in parentheses, text around
  // the objects, or an object that is not JSON. In the last case "JSON
  // parse error: <reason>\n" has been appended to `out`.
  bool malformed = false;
};
CallArguments ParseCallArgs(std::string_view args, std::string* out);

// The member `name` of `args` when it is an object; failing an exact member
// of that name, any object-valued member whose name contains `name` (the
// first in name order). An exact member that is not an object gives nullptr.
DocumentPtr GetArg(const DocumentPtr& args, std::string_view name);

// The text between the outer parentheses with its surrounding quotes
// removed and inner white space kept; empty when the trimmed text is not
// wrapped in parentheses.
std::string ExtractCreateName(std::string_view args);

// The user name and password of an `auth` line ("auth('admin', 'pw')",
// "auth admin, pw"), or nothing when there are not exactly two non-empty
// pieces.
std::optional<std::pair<std::string, std::string>> ParseAuthArgs(std::string_view line);

// The command argument {"name": name}.
DocumentPtr NameArgument(std::string_view name);

}  // namespace corvane
