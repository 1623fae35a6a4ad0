#include "corvane/json/json_reader.h"

#include <simdjson.h>

#include <optional>

#include "corvane/json/rfc3339.h"

namespace corvane {
namespace {

namespace dom = simdjson::dom;

Status ParseError(simdjson::error_code error) {
  return Status::Error(std::string("invalid JSON: ") + simdjson::error_message(error));
}

Status TooDeep() {
  return Status::Error("invalid JSON: nesting deeper than " + std::to_string(kMaxJSONDepth) +
                       " levels");
}

// The extended single-member forms {"$oid": "<24 hex>"} and
// {"$date": "<RFC 3339>"}; false when `object` is an ordinary document.
bool ReadExtendedForm(dom::object object, Value* out) {
  if (object.size() != 1) return false;
  const dom::key_value_pair member = *object.begin();
  std::string_view text;
  if (member.value.get_string().get(text) != simdjson::SUCCESS) return false;
  if (member.key == "$oid") {
    Result<ObjectID> id = ObjectID::FromHex(text);
    if (!id.ok()) return false;
    *out = Value::ObjectId(*id);
    return true;
  }
  if (member.key == "$date") {
    Result<int64_t> millis = ParseRFC3339(text);
    if (!millis.ok()) return false;
    *out = Value::DateTime(*millis);
    return true;
  }
  return false;
}

enum class Forms { kExtended, kPlainRoot };

// Converts one parsed element; `depth` counts the containers around it,
// the element itself included when it is one.
Status Build(dom::element element, int depth, Value* out, Forms forms = Forms::kExtended) {
  switch (element.type()) {
    case dom::element_type::OBJECT: {
      if (depth > kMaxJSONDepth) return TooDeep();
      const dom::object object = element.get_object().value_unsafe();
      if (forms == Forms::kExtended && ReadExtendedForm(object, out)) return Status::OK();
      DocumentPtr doc = DocumentValue::Make();
      doc->Reserve(object.size());
      for (const dom::key_value_pair member : object) {
        Value v;
        CORVANE_RETURN_IF_ERROR(Build(member.value, depth + 1, &v));
        doc->AppendUnsorted(std::string(member.key), std::move(v));
      }
      doc->SortAndDeduplicate();
      *out = Value::Document(std::move(doc));
      return Status::OK();
    }
    case dom::element_type::ARRAY: {
      if (depth > kMaxJSONDepth) return TooDeep();
      const dom::array array = element.get_array().value_unsafe();
      std::vector<Value> elements;
      elements.reserve(array.size());
      for (const dom::element item : array) {
        CORVANE_RETURN_IF_ERROR(Build(item, depth + 1, &elements.emplace_back()));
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

// A parser kept per thread for inputs up to kReusedInputLimit, so that small
// requests allocate nothing here; a larger input gets its own parser, freed
// afterwards. The parser copies the input into its own padded buffer.
class ReusableParser {
 public:
  ReusableParser() {
    // The parser's own bound sits one level above ours so that an input just
    // over the limit gets our message. A failed allocation resurfaces as an
    // error of the first parse.
    [[maybe_unused]] auto error = parser_.allocate(kInitialCapacity, kMaxJSONDepth + 1);
  }
  dom::parser& get() { return parser_; }

 private:
  static constexpr size_t kInitialCapacity = 4096;
  dom::parser parser_;
};
constexpr size_t kReusedInputLimit = 1 << 20;

Result<Value> ParseValue(std::string_view text, Forms root_forms) {
  thread_local ReusableParser reused;
  std::optional<ReusableParser> one_shot;
  if (text.size() > kReusedInputLimit) one_shot.emplace();
  dom::parser& parser = one_shot ? one_shot->get() : reused.get();
  dom::element root;
  if (auto error = parser.parse(text.data(), text.size(), true).get(root)) {
    if (error == simdjson::DEPTH_ERROR) return TooDeep();
    return ParseError(error);
  }
  Value value;
  CORVANE_RETURN_IF_ERROR(Build(root, 1, &value, root_forms));
  return value;
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) { return ParseValue(text, Forms::kExtended); }

Result<DocumentPtr> ParseJSONDocument(std::string_view text) {
  // The top level is a document even when it looks like {"$oid": …}.
  Result<Value> value = ParseValue(text, Forms::kPlainRoot);
  if (!value.ok()) return value.status();
  if (!value->IsDocument()) return Status::Error("invalid JSON: expected an object");
  return value->AsDocument();
}

}  // namespace corvane
