// The relaxed JSON the shell accepts in method arguments and corvane-dump
// in -filter, and nowhere else.
//
// Typed commands are easier to write with three liberties that strict JSON
// refuses: member names that are identifiers need no quotes ({name: "x"},
// {$set: {age: 1}}), strings may be written in single quotes ('Alice', with
// \' for an apostrophe inside), and a list or object may end in one comma
// ([1, 2,]). RelaxedToStrict rewrites such a text into strict JSON, which
// the project's JSON reader then reads, so a text that already is strict
// JSON comes back unchanged and means what it always meant. A text that is
// malformed in another way is left for the reader to refuse.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string RelaxedToStrict(std::string_view text);

// For a strict JSON text that begins with "{": the length of that first
// object, its closing brace included, or nothing when it is not closed.
// Strings are skipped whole, so braces inside them do not count.
std::optional<size_t> FirstObjectLength(std::string_view text);

}  // namespace corvane
