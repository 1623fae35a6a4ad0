/*
 * Parses the argument text of shell commands. Text in parentheses is either a comma list or
 * relaxed JSON. A comma list becomes a document with fields _0, _1 and so on. Relaxed JSON is
 * converted to strict JSON and read as one or two objects, with reader errors appended to the
 * caller's output text. The other helpers pull a named sub-document, a create name, or a user and
 * password out of such text.
 */
#include "corvane/shell/arguments.h"

#include <fmt/format.h>

#include "corvane/json/json_reader.h"
#include "corvane/json/relaxed_json.h"
#include "corvane/shell/float_notation.h"
#include "corvane/shell/text.h"

namespace corvane {

namespace {

// The text inside the outer parentheses of the trimmed `args`, or nothing
// when it is not wrapped in them.
std::optional<std::string_view> InnerText(std::string_view args) {
  args = TrimSpace(args);
  if (args.size() < 2 || args.front() != '(' || args.back() != ')') return std::nullopt;
  return args.substr(1, args.size() - 2);
}

DocumentPtr ParsePositional(std::string_view inner) {
  DocumentPtr args = DocumentValue::Make();
  std::vector<std::string_view> pieces = SplitCommas(inner);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = TrimSpace(pieces[i]);
    std::optional<double> number = ParseFloatNotation(piece);
    // Each piece is a double when ParseFloatNotation accepts it and otherwise a string with its
    // quotes trimmed: (5, "abc") gives {_0: 5.0, _1: "abc"}.
    Value value = number ? Value::Double(*number) : Value::String(std::string(TrimQuotes(piece)));
    args->AppendUnsorted(fmt::format("_{}", i), std::move(value));
  }
  args->SortAndDeduplicate();
  return args;
}

void AppendParseError(const Status& status, std::string* out) {
  *out += "JSON parse error: ";
  *out += status.Message();
  *out += '\n';
}

// Reads `strict` as one object; on failure appends the reader's message.
DocumentPtr ReadObject(std::string_view strict, std::string* out) {
  Result<DocumentPtr> parsed = ParseJSONDocument(strict);
  if (!parsed.Ok()) {
    AppendParseError(parsed.GetStatus(), out);
    return nullptr;
  }
  return std::move(parsed).Value();
}

}  // namespace

DocumentPtr ParseFindArgs(std::string_view args, std::string* out) {
  std::optional<std::string_view> inner = InnerText(args);
  // Missing or empty parentheses give nothing and append no message.
  if (!inner || inner->empty()) return nullptr;
  if (inner->find_first_of("{}") == std::string_view::npos) return ParsePositional(*inner);

  // Text that opens an object is read as one, so an object left open or
  // followed by more text gets the reader's message, not a silent "nothing".
  std::string_view object_text = TrimSpace(*inner);
  if (!object_text.starts_with('{')) return nullptr;
  return ReadObject(RelaxedToStrict(object_text), out);
}

CallArguments ParseCallArgs(std::string_view args, std::string* out) {
  CallArguments read;
  std::optional<std::string_view> inner = InnerText(args);
  if (!inner) {
    read.malformed = true;
    return read;
  }
  // Empty parentheses are a valid call with no arguments; only missing parentheses count as
  // malformed.
  if (inner->empty()) return read;
  if (inner->find_first_of("{}") == std::string_view::npos) {
    read.first = ParsePositional(*inner);
    return read;
  }

  const std::string strict = RelaxedToStrict(TrimSpace(*inner));
  const std::string_view text = strict;
  std::optional<size_t> first_length =
      text.starts_with('{') ? FirstObjectLength(text) : std::nullopt;
  std::string_view rest = first_length ? TrimSpace(text.substr(*first_length)) : text;
  std::string_view second_text;
  // For ({a: 1}, {b: 2}) the first length covers the first object, rest starts with the comma, and
  // the second object spans all of second_text, so rest is emptied; any text after the second
  // object leaves rest non-empty and the call malformed.
  if (first_length && rest.starts_with(',')) {
    second_text = TrimSpace(rest.substr(1));
    std::optional<size_t> second_length =
        second_text.starts_with('{') ? FirstObjectLength(second_text) : std::nullopt;
    if (second_length == second_text.size()) rest = {};
  }
  if (!first_length || !rest.empty()) {
    // Not one or two objects: the reader says what is wrong with the text.
    if (text.starts_with('{')) ReadObject(text, out);
    read.malformed = true;
    return read;
  }
  read.first = ReadObject(text.substr(0, *first_length), out);
  if (read.first != nullptr && !second_text.empty()) read.second = ReadObject(second_text, out);
  read.malformed = read.first == nullptr || (!second_text.empty() && read.second == nullptr);
  // A failure in either object clears both, so callers never get half a call.
  if (read.malformed) read.first = read.second = nullptr;
  return read;
}

DocumentPtr GetArg(const DocumentPtr& args, std::string_view name) {
  if (args == nullptr) return nullptr;
  // An exact name wins even when its value is not a document, which then gives nothing rather than
  // falling back to a partial match.
  if (const Value* exact = args->Find(name)) {
    return exact->IsDocument() ? exact->AsDocument() : nullptr;
  }
  // Otherwise this returns the first document field whose name contains `name`, in Fields order.
  for (const auto& [member, value] : args->Fields()) {
    if (value.IsDocument() && member.find(name) != std::string::npos) return value.AsDocument();
  }
  return nullptr;
}

std::string ExtractCreateName(std::string_view args) {
  std::optional<std::string_view> inner = InnerText(args);
  // ("users") gives users; text without parentheses gives an empty string.
  return inner ? std::string(TrimQuotes(*inner)) : std::string();
}

std::optional<std::pair<std::string, std::string>> ParseAuthArgs(std::string_view line) {
  if (line.substr(0, 4) == "auth") line.remove_prefix(4);
  line = TrimSpace(line);
  // The prefix and both parentheses are optional: auth("bob", "pw"), ("bob", "pw") and bob, pw all
  // give bob and pw.
  if (!line.empty() && line.front() == '(') line.remove_prefix(1);
  if (!line.empty() && line.back() == ')') line.remove_suffix(1);

  std::vector<std::string_view> pieces = SplitCommas(line);
  if (pieces.size() != 2) return std::nullopt;
  std::string user(TrimQuotes(TrimSpace(pieces[0])));
  std::string password(TrimQuotes(TrimSpace(pieces[1])));
  // Exactly two pieces are needed, neither empty after trimming; otherwise the result is nothing.
  if (user.empty() || password.empty()) return std::nullopt;
  return std::make_pair(std::move(user), std::move(password));
}

DocumentPtr NameArgument(std::string_view name) {
  DocumentPtr args = DocumentValue::Make();
  args->Put("name", Value::String(std::string(name)));
  return args;
}

}  // namespace corvane
