#include "corvane/json/relaxed_json.h"

#include "corvane/base/text.h"

namespace corvane {

namespace {

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool IsIdentifierPart(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// The first character at or after `at` that is not white space, or '\0'.
char NextSignificant(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at < text.size() ? text[at] : '\0';
}

// Copies the double-quoted string at text[at] through its closing quote (or
// to the end when it is not closed); returns the index after it.
size_t CopyDoubleQuoted(std::string_view text, size_t at, std::string* out) {
  size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  end = std::min(end + 1, text.size());
  out->append(text.substr(at, end - at));
  return end;
}

// Writes the single-quoted string at text[at] as a double-quoted one: an
// inner '"' gains a backslash, "\'" loses it, other escapes stay. A string
// that is not closed stays unclosed, for the reader to refuse.
size_t ConvertSingleQuoted(std::string_view text, size_t at, std::string* out) {
  *out += '"';
  size_t i = at + 1;
  while (i < text.size() && text[i] != '\'') {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == '\'') {
        *out += '\'';
      } else {
        out->append(text.substr(i, 2));
      }
      i += 2;
      continue;
    }
    if (text[i] == '"') *out += '\\';
    *out += text[i++];
  }
  if (i == text.size()) return i;
  *out += '"';
  return i + 1;
}

}  // namespace

std::string RelaxedToStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  char last = '\0';  // the last character written that is not white space
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = CopyDoubleQuoted(text, i, &out);
      last = '"';
    } else if (c == '\'') {
      i = ConvertSingleQuoted(text, i, &out);
      last = '"';
    } else if (IsIdentifierStart(c)) {
      size_t end = i + 1;
      while (end < text.size() && IsIdentifierPart(text[end])) ++end;
      std::string_view word = text.substr(i, end - i);
      // Only where a member name stands: after "{" or ",", before ":".
      if ((last == '{' || last == ',') && NextSignificant(text, end) == ':') {
        out += '"';
        out += word;
        out += '"';
      } else {
        out += word;
      }
      i = end;
      last = word.back();
    } else if (c == ',' && last != '{' && last != '[' && last != ',' &&
               (NextSignificant(text, i + 1) == '}' || NextSignificant(text, i + 1) == ']')) {
      ++i;  // one trailing comma
    } else {
      out += c;
      if (!IsSpace(c)) last = c;
      ++i;
    }
  }
  return out;
}

std::optional<size_t> FirstObjectLength(std::string_view text) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) return std::nullopt;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace corvane
