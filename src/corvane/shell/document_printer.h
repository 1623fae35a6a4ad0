// Indented JSON for people: query results and statistics as the shell
// prints them.
//
// Layout: "{" on the first line; one member per line as "name": value, with
// "," after every member but the last; each level indented by `indent` more
// than the one holding it, every line after the first also starting with
// `prefix`; a closing bracket at the indentation of the line that opened it.
// Empty objects and lists print as {} and []. Members come in ascending byte
// order of their names; numbers, strings and the rest as the JSON writer
// writes them, identifiers as the object {"$oid": "<hex>"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/types/document_value.h"

namespace corvane {

void AppendIndentedJSON(const Value& value, std::string_view prefix, std::string_view indent,
                        std::string* out);

// "No documents found\n" when `documents` is empty; otherwise
// "[Found <count> document(s)]\n" and each document under its
// "--- Document <i> ---\n" header, indented by four spaces, its closing
// brace by two.
void PrintDocuments(int32_t count, const std::vector<DocumentPtr>& documents, std::string* out);

}  // namespace corvane
