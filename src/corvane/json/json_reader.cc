#include "corvane/json/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "corvane/base/base64.h"
#include "corvane/json/json_writer.h"
#include "corvane/json/kept_parser.h"
#include "corvane/json/rfc3339.h"

namespace corvane {
namespace {

namespace dom = simdjson::dom;

Status ParseError(simdjson::error_code error) {
  return Status::InvalidArgument(std::string("invalid JSON: ") + simdjson::error_message(error));
}

Status TooDeep() {
  return Status::InvalidArgument("invalid JSON: nesting deeper than " +
                                 std::to_string(kMaxJSONDepth) + " levels");
}

// The extended single-member forms {"$oid": "<24 hex>"},
// {"$date": "<RFC 3339>"} and {"$binary": "<base64>"}; false when `object`
// is an ordinary document.
bool ReadExtendedForm(dom::object object, Value* out) {
  if (object.size() != 1) return false;
  const dom::key_value_pair member = *object.begin();
  std::string_view text;
  if (member.value.get_string().get(text) != simdjson::SUCCESS) return false;
  if (member.key == "$oid") {
    Result<ObjectID> id = ObjectID::FromHex(text);
    if (!id.Ok()) return false;
    *out = Value::ObjectId(*id);
    return true;
  }
  if (member.key == "$date") {
    Result<int64_t> millis = ParseRFC3339(text);
    if (!millis.Ok()) return false;
    *out = Value::DateTime(*millis);
    return true;
  }
  if (member.key == "$binary") {
    Result<std::string> bytes = DecodeBase64(text);
    if (!bytes.Ok()) return false;
    *out = Value::Binary(kJSONBinarySubtype, std::move(*bytes));
    return true;
  }
  return false;
}

// How objects are read, as bits: kExtended reads the extended forms
// everywhere; kPlainRoot reads the top level as a plain document; kEscapes
// (log records) also undoes the escape {"$doc": <object>}, at every level.
using Forms = unsigned;
constexpr Forms kExtended = 0;
constexpr Forms kPlainRoot = 1;
constexpr Forms kEscapes = 2;

Status Build(dom::element element, int depth, Value* out, Forms forms);

// The object inside the escape {"$doc": <object>}, or nullopt.
std::optional<dom::object> Unescape(dom::object object) {
  if (object.size() != 1) return std::nullopt;
  const dom::key_value_pair member = *object.begin();
  dom::object inner;
  if (member.key != kJSONDocumentEscape || member.value.get_object().get(inner)) {
    return std::nullopt;
  }
  return inner;
}

// The members of the objects being built, kept per thread as one stack: each
// object sorts its own segment at the end, so building a document moves no
// values and allocates nothing for ordering.
struct Member {
  std::string_view key;
  dom::element value;
};
thread_local std::vector<Member> member_stack;
constexpr size_t kMaxKeptMembers = 1 << 12;

// Sorts members by key, stably, and keeps the last of equal keys; returns
// the new end. Small objects, the usual case, take an insertion sort that
// needs no memory; large ones a merge sort, so that no input is quadratic.
Member* SortMembers(Member* begin, Member* end) {
  constexpr ptrdiff_t kInsertionSortMax = 32;
  if (end - begin < 2) return end;  // begin is null for an empty object on a fresh stack
  if (end - begin > kInsertionSortMax) {
    std::stable_sort(begin, end, [](const Member& a, const Member& b) { return a.key < b.key; });
  } else {
    for (Member* i = begin + 1; i < end; ++i) {
      Member m = *i;
      Member* j = i;
      for (; j > begin && m.key < (j - 1)->key; --j) *j = *(j - 1);
      *j = m;
    }
  }
  Member* out = begin;
  for (Member* i = begin; i < end; ++i) {
    if (i + 1 < end && (i + 1)->key == i->key) continue;  // a later duplicate wins
    *out++ = *i;
  }
  return out;
}

Status BuildFields(dom::object object, int depth, Forms forms, DocumentValue* doc) {
  const size_t base = member_stack.size();
  for (const dom::key_value_pair member : object)
    member_stack.push_back({member.key, member.value});
  Member* begin = member_stack.data() + base;
  const size_t count = SortMembers(begin, member_stack.data() + member_stack.size()) - begin;
  doc->Reserve(count);
  Status status;
  // Indexes, not pointers: nested objects may grow the stack.
  for (size_t i = 0; i < count && status.Ok(); ++i) {
    const Member m = member_stack[base + i];
    status = Build(m.value, depth + 1, &doc->AppendUnsorted(std::string(m.key), Value()), forms);
  }
  member_stack.resize(base);
  return status;  // fields were appended in ascending order of unique names
}

// Converts one parsed element; `depth` counts the containers around it,
// the element itself included when it is one.
Status Build(dom::element element, int depth, Value* out, Forms forms) {
  switch (element.type()) {
    case dom::element_type::OBJECT: {
      if (depth > kMaxJSONDepth) return TooDeep();
      dom::object object = element.get_object().value_unsafe();
      bool plain = (forms & kPlainRoot) != 0;
      if ((forms & kEscapes) != 0) {
        if (std::optional<dom::object> inner = Unescape(object)) {
          object = *inner;
          plain = true;
        }
      }
      if (!plain && ReadExtendedForm(object, out)) return Status::OK();
      DocumentPtr doc = DocumentValue::Make();
      CORVANE_RETURN_IF_ERROR(BuildFields(object, depth, forms & kEscapes, doc.get()));
      *out = Value::Document(std::move(doc));
      return Status::OK();
    }
    case dom::element_type::ARRAY: {
      if (depth > kMaxJSONDepth) return TooDeep();
      const dom::array array = element.get_array().value_unsafe();
      std::vector<Value> elements;
      elements.reserve(array.size());
      for (const dom::element item : array) {
        CORVANE_RETURN_IF_ERROR(Build(item, depth + 1, &elements.emplace_back(), forms & kEscapes));
      }
      *out = Value::Array(ArrayValue::Make(std::move(elements)));
      return Status::OK();
    }
    case dom::element_type::STRING:
      *out = Value::String(std::string(element.get_string().value_unsafe()));
      return Status::OK();
    case dom::element_type::BOOL:
      *out = Value::Boolean(element.get_bool().value_unsafe());
      return Status::OK();
    case dom::element_type::NULL_VALUE:
      *out = Value::Null();
      return Status::OK();
    default: {  // every number is a double
      double d;
      if (auto error = element.get_double().get(d)) return ParseError(error);
      *out = Value::Double(d);
      return Status::OK();
    }
  }
}

// The parser refuses integer literals beyond 64 bits and reads the literal
// -0 as the integer 0, while every number is to be read as a double, -0
// as negative zero. For the rare input that needs it, this copy writes every
// integer literal outside strings with a ".0" appended, which the parser
// reads as a double.
std::string IntegersAsDecimals(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size())
        out.push_back(text[++i]);
      else if (c == '"')
        in_string = false;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      bool integral = true;
      for (; i < text.size() && std::strchr("0123456789+-.eE", text[i]) != nullptr; ++i) {
        if (text[i] == '.' || text[i] == 'e' || text[i] == 'E') integral = false;
      }
      out.append(text.substr(start, i - start));
      if (integral) out.append(".0");
    } else {
      in_string = c == '"';
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// True when `text` may hold the integer literal -0: "-0" followed by
// neither a digit, a fraction nor an exponent. Text inside strings may match
// too; rewriting such an input changes nothing but the time it takes.
bool MayHoldNegativeZeroInteger(std::string_view text) {
  for (size_t pos = text.find("-0"); pos != std::string_view::npos;
       pos = text.find("-0", pos + 2)) {
    if (pos + 2 == text.size() || std::strchr("0123456789.eE", text[pos + 2]) == nullptr) {
      return true;
    }
  }
  return false;
}

Result<Value> ParseValue(std::string_view text, Forms root_forms) {
  // The parser's own bound sits one level above ours so that an input just
  // over the limit gets our message.
  thread_local KeptParser reused(kMaxJSONDepth + 1);
  dom::parser& parser = reused.Get();
  dom::element root;
  std::string rewritten;
  if (MayHoldNegativeZeroInteger(text)) {
    rewritten = IntegersAsDecimals(text);
    text = rewritten;
  }
  auto error = parser.parse(text.data(), text.size(), true).get(root);
  if (error == simdjson::NUMBER_ERROR && rewritten.empty()) {
    rewritten = IntegersAsDecimals(text);
    error = parser.parse(rewritten.data(), rewritten.size(), true).get(root);
  }
  Value value;
  Status status = error == simdjson::DEPTH_ERROR ? TooDeep()
                  : error                        ? ParseError(error)
                                                 : Build(root, 1, &value, root_forms);
  reused.Trim();
  // An object with a huge number of members grew the stack: give it back.
  if (member_stack.capacity() > kMaxKeptMembers) std::vector<Member>().swap(member_stack);
  if (!status.Ok()) return status;
  return value;
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) { return ParseValue(text, kExtended); }

namespace {

Result<DocumentPtr> ParseDocument(std::string_view text, Forms forms) {
  // The top level is a document even when it looks like {"$oid": …}.
  Result<Value> value = ParseValue(text, forms | kPlainRoot);
  if (!value.Ok()) return value.GetStatus();
  if (!value->IsDocument()) return Status::InvalidArgument("invalid JSON: expected an object");
  return value->AsDocument();
}

}  // namespace

Result<DocumentPtr> ParseJSONDocument(std::string_view text) {
  return ParseDocument(text, kExtended);
}

Result<DocumentPtr> ParseLogJSONDocument(std::string_view text) {
  return ParseDocument(text, kEscapes);
}

size_t CountValueSeparators(std::string_view text) {
  size_t commas = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote perhaps
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      ++commas;
    }
  }
  return commas;
}

}  // namespace corvane
