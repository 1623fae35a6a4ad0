#include "corvane/protocol/records.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <memory>

#include "corvane/base/base64.h"
#include "corvane/json/json_writer.h"
#include "corvane/json/kept_parser.h"

namespace corvane::protocol {
namespace {

namespace dom = simdjson::dom;

// A bytes value on the wire: its base64 form as a JSON string.
void AppendWireBytes(std::string_view bytes, std::string* out) {
  *out += '"';
  AppendBase64(bytes, out);  // the base64 alphabet needs no escaping
  *out += '"';
}

// Writes one record's fields as a JSON object, in visiting order.
class BodyWriter {
 public:
  // Room for the members of every record but the texts they carry, so that
  // the body is not moved while its keys are written.
  BodyWriter() { out_.reserve(kTypicalBody); }

  void operator()(std::string_view name, const std::string& v) {
    Key(name);
    AppendJSONString(v, &out_);
  }
  void operator()(std::string_view name, const int32_t& v) { Number(name, v); }
  void operator()(std::string_view name, const int64_t& v) { Number(name, v); }
  void operator()(std::string_view name, const uint64_t& v) { Number(name, v); }
  void operator()(std::string_view name, const bool& v) {
    Key(name);
    out_ += v ? "true" : "false";
  }
  void operator()(std::string_view name, const Bytes& v) {
    Key(name);
    if (v) {
      AppendBytes(*v);
    } else {
      out_ += "null";
    }
  }
  void operator()(std::string_view name, const BytesList& v) {
    Key(name);
    if (!v) {
      out_ += "null";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < v->size(); ++i) {
      if (i > 0) out_ += ',';
      AppendBytes((*v)[i]);
    }
    out_ += ']';
  }
  void operator()(std::string_view name, const RenderedDocuments& v) {
    Key(name);
    v.AppendWire(&out_);
  }

  std::string Finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  static constexpr size_t kTypicalBody = 512;

  void Key(std::string_view name) {
    out_.append(out_.size() == 1 ? "\"" : ",\"");
    out_.append(name);  // field names need no escaping
    out_.append("\":");
  }
  template <typename T>
  void Number(std::string_view name, T v) {
    Key(name);
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof(digits), v).ptr);
  }
  void AppendBytes(const std::string& bytes) { AppendWireBytes(bytes, &out_); }

  std::string out_ = "{";
};

template <typename R>
std::string EncodeRecord(const R& record) {
  BodyWriter writer;
  R::VisitFields(record, writer);
  return std::move(writer).Finish();
}

// In line: decoding a body compares every key with every field name.
[[gnu::always_inline]] inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string_view KindName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

Status FieldError(std::string_view name, std::string_view problem) {
  return Status::InvalidArgument(fmt::format("field \"{}\": {}", name, problem));
}

Status WrongKind(std::string_view name, std::string_view expected, dom::element value) {
  return FieldError(name, fmt::format("expected {}, got {}", expected, KindName(value.type())));
}

// An exact integer of type T, refusing fractions, exponents and values
// outside T's range.
template <typename T>
Status ReadInteger(std::string_view name, std::string_view kind, dom::element value, T* out) {
  dom::element_type type = value.type();
  if (type == dom::element_type::DOUBLE) {
    return FieldError(name,
                      fmt::format("expected {}, got a number with a fraction or exponent", kind));
  }
  if (type != dom::element_type::INT64 && type != dom::element_type::UINT64) {
    return WrongKind(name, kind, value);
  }
  bool fits;
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    fits = value.get_int64().get(v) == simdjson::SUCCESS && v >= std::numeric_limits<T>::min() &&
           v <= std::numeric_limits<T>::max();
    if (fits) *out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    fits = value.get_uint64().get(v) == simdjson::SUCCESS;
    if (fits) *out = v;
  }
  if (!fits) {
    return FieldError(name, fmt::format("{} does not fit in {}", simdjson::minify(value), kind));
  }
  return Status::OK();
}

Status ReadBase64(std::string_view name, dom::element value, std::string* out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return WrongKind(name, "a base64 string", value);
  }
  Result<std::string> bytes = DecodeBase64(text);
  if (!bytes.Ok()) return FieldError(name, bytes.GetStatus().Message());
  *out = std::move(bytes).Value();
  return Status::OK();
}

Status ReadValue(std::string_view name, dom::element value, std::string* out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return WrongKind(name, "a string", value);
  }
  out->assign(text);
  return Status::OK();
}
Status ReadValue(std::string_view name, dom::element value, int32_t* out) {
  return ReadInteger(name, "a signed 32-bit integer", value, out);
}
Status ReadValue(std::string_view name, dom::element value, int64_t* out) {
  return ReadInteger(name, "a signed 64-bit integer", value, out);
}
Status ReadValue(std::string_view name, dom::element value, uint64_t* out) {
  return ReadInteger(name, "an unsigned 64-bit integer", value, out);
}
Status ReadValue(std::string_view name, dom::element value, bool* out) {
  if (value.get_bool().get(*out) != simdjson::SUCCESS) return WrongKind(name, "a bool", value);
  return Status::OK();
}
Status ReadValue(std::string_view name, dom::element value, Bytes* out) {
  std::string bytes;
  CORVANE_RETURN_IF_ERROR(ReadBase64(name, value, &bytes));
  *out = std::move(bytes);
  return Status::OK();
}
Status ReadValue(std::string_view name, dom::element value, BytesList* out) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return WrongKind(name, "an array of base64 strings", value);
  }
  std::vector<std::string> list;
  list.reserve(array.size());
  for (dom::element item : array) {
    std::string& bytes = list.emplace_back();
    if (!item.is_null()) CORVANE_RETURN_IF_ERROR(ReadBase64(name, item, &bytes));
  }
  *out = std::move(list);
  return Status::OK();
}

// Stores one body member into the record field whose name matches its key.
class FieldReader {
 public:
  FieldReader(std::string_view key, dom::element value) : key_(key), value_(value) {}

  // Called for every field of the record per member: the test of the key
  // stays in line, the reading goes out of line.
  template <typename T>
  [[gnu::always_inline]] void operator()(std::string_view name, T& field) {
    if (matched_ || !EqualsIgnoreCase(name, key_)) return;
    Read(name, field);
  }

  const Status& GetStatus() const { return status_; }

 private:
  template <typename T>
  [[gnu::noinline]] void Read(std::string_view name, T& field) {
    matched_ = true;
    if (value_.is_null()) return;  // null leaves the field as it is
    status_ = ReadValue(name, value_, &field);
  }

  std::string_view key_;
  dom::element value_;
  bool matched_ = false;
  Status status_;
};

// The record held by a parsed body.
template <typename R>
Result<R> ReadRecord(dom::element root) {
  R record;
  if (root.is_null()) return record;
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return Status::InvalidArgument(
        fmt::format("invalid body: expected a JSON object, got {}", KindName(root.type())));
  }
  for (dom::key_value_pair member : object) {
    FieldReader reader(member.key, member.value);
    R::VisitFields(record, reader);
    if (!reader.GetStatus().Ok()) return reader.GetStatus();
  }
  return record;
}

template <typename R>
Result<R> DecodeRecord(std::string_view body) {
  thread_local KeptParser reused(kMaxBodyDepth);
  dom::element root;
  simdjson::error_code error = reused.Get().parse(body.data(), body.size()).get(root);
  Result<R> record = error ? Result<R>(Status::InvalidArgument(
                                 fmt::format("invalid JSON: {}", simdjson::error_message(error))))
                           : ReadRecord<R>(root);
  reused.Trim();
  return record;
}

}  // namespace

void RenderedDocuments::Add(std::string_view text) {
  if (count_ > 0) wire_ += ',';
  AppendWireBytes(text, &wire_);
  ++count_;
}

void RenderedDocuments::Reserve(size_t count, size_t text_bytes) {
  // A guess from one large document must not ask for memory without bound;
  // beyond this the list grows as it goes.
  constexpr size_t kMaxReserved = size_t{64} << 20;
  // Quotes and a comma around the base64 form of each text.
  const size_t element = (std::min(text_bytes, kMaxReserved) + 2) / 3 * 4 + 3;
  const size_t wanted = std::min(count, kMaxReserved / element) * element;
  wire_.reserve(wire_.size() + wanted + 1);
}

void RenderedDocuments::AppendWire(std::string* out) const {
  out->reserve(out->size() + wire_.size() + 64);
  *out += wire_;
  *out += ']';
}

ReplyResponse ErrorReply(std::string message) {
  ReplyResponse reply;
  reply.error_message = std::move(message);
  return reply;
}

#define CORVANE_RECORD_CODEC(Record)                                      \
  std::string Encode##Record(const Record& r) { return EncodeRecord(r); } \
  Result<Record> Decode##Record(std::string_view body) { return DecodeRecord<Record>(body); }

CORVANE_RECORD_CODEC(QueryRequest)
CORVANE_RECORD_CODEC(InsertRequest)
CORVANE_RECORD_CODEC(UpdateRequest)
CORVANE_RECORD_CODEC(DeleteRequest)
CORVANE_RECORD_CODEC(CommandRequest)
CORVANE_RECORD_CODEC(CreateIndexRequest)
CORVANE_RECORD_CODEC(DropIndexRequest)
CORVANE_RECORD_CODEC(AggregateRequest)
CORVANE_RECORD_CODEC(ReplicationFields)
CORVANE_RECORD_CODEC(BeginTxRequest)
CORVANE_RECORD_CODEC(CommitTxRequest)
CORVANE_RECORD_CODEC(AbortTxRequest)
CORVANE_RECORD_CODEC(AuthRequest)
CORVANE_RECORD_CODEC(StatsRequest)
CORVANE_RECORD_CODEC(ScanRequest)
CORVANE_RECORD_CODEC(ReplyResponse)

#undef CORVANE_RECORD_CODEC

}  // namespace corvane::protocol
