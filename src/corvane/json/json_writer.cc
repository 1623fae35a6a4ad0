#include "corvane/json/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "corvane/base/base64.h"
#include "corvane/json/json_reader.h"
#include "corvane/types/double_format.h"

namespace corvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes copied into a string literal as they are: printable ASCII other than
// the quotation mark, the backslash and the HTML-sensitive <, > and &.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// The plain test for eight bytes at once, in the order they lie in memory
// on a little-endian machine: the number of plain bytes before the first
// one that is not (8 when all are). Each test below flags exactly the bytes
// it is after up to the first one flagged, which is all that is read.
int PlainBytesAhead(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto below = [](uint64_t x, uint64_t n) { return (x - n * kOnes) & ~x & kHighs; };
  const uint64_t flagged = (v & kHighs) | below(v, 0x20) |
                           below((v | 0x04 * kOnes) ^ (0x26 * kOnes), 1) |  // " and &
                           below((v | 0x02 * kOnes) ^ (0x3E * kOnes), 1) |  // < and >
                           below(v ^ (0x5C * kOnes), 1);                    // backslash
  return flagged == 0 ? 8 : std::countr_zero(flagged) / 8;
}

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char c = p[0];
  if (InRange(c, 0xC2, 0xDF)) return avail >= 2 && InRange(p[1], 0x80, 0xBF) ? 2 : 0;
  if (InRange(c, 0xE0, 0xEF)) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return InRange(p[1], lo, hi) && InRange(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (InRange(c, 0xF0, 0xF4)) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return InRange(p[1], lo, hi) && InRange(p[2], 0x80, 0xBF) && InRange(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

char* WriteEscapedAscii(unsigned char c, char* w) {
  char second;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\b':
      second = 'b';
      break;
    case '\f':
      second = 'f';
      break;
    case '\n':
      second = 'n';
      break;
    case '\r':
      second = 'r';
      break;
    case '\t':
      second = 't';
      break;
    default: {
      const char escaped[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      std::memcpy(w, escaped, sizeof(escaped));
      return w + sizeof(escaped);
    }
  }
  w[0] = '\\';
  w[1] = second;
  return w + 2;
}

// Where a write into a string literal has got to, in the text and in the room.
struct Progress {
  const unsigned char* p;
  char* w;
};

// Writes the byte at p, which is not plain, or the sequence it leads, as
// it goes into a string literal.
Progress WriteCarefully(const unsigned char* p, const unsigned char* end, char* w) {
  const unsigned char c = *p;
  if (c < 0x80) return {p + 1, WriteEscapedAscii(c, w)};
  const size_t len = Utf8SequenceLength(p, end);
  const bool line_separator = len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
  if (len != 0 && !line_separator) {
    std::memcpy(w, p, len);
    return {p + len, w + len};
  }
  const char* escape = len == 0 ? "\\ufffd" : (p[2] == 0xA8 ? "\\u2028" : "\\u2029");
  std::memcpy(w, escape, 6);
  return {p + (len == 0 ? 1 : 3), w + 6};
}

// Writes the bytes of a text from `at` on, one at a time, until `stop`; a
// sequence that begins before `stop` is written whole, read up to `end`.
Progress WriteStringBytes(Progress at, const unsigned char* stop, const unsigned char* end) {
  while (at.p < stop) {
    if (kPlain[*at.p]) {
      *at.w++ = static_cast<char>(*at.p++);
    } else {
      at = WriteCarefully(at.p, end, at.w);
    }
  }
  return at;
}

// The same for long texts, eight bytes at a time while eight remain, which
// costs a little setting up that short texts are spared.
[[gnu::noinline]] Progress WriteLongStringBytes(Progress at, const unsigned char* stop,
                                                const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (stop - at.p >= 8) {
      uint64_t v;
      std::memcpy(&v, at.p, sizeof(v));
      std::memcpy(at.w, at.p, sizeof(v));  // the room holds six bytes per byte left
      const int plain = PlainBytesAhead(v);
      at.p += plain;
      at.w += plain;
      if (plain < 8) at = WriteCarefully(at.p, end, at.w);
    }
  }
  return WriteStringBytes(at, stop, end);
}

// Appends the literal of a text, kJSONStringSliceBytes at a time. A slice's
// last sequence may run up to three bytes past it, hence the room for those.
void AppendJSONStringInSlices(std::string_view text, std::string* out) {
  constexpr size_t kLongestSequenceTail = 3;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out->push_back('"');
  while (p < end) {
    const size_t slice = std::min(static_cast<size_t>(end - p), kJSONStringSliceBytes);
    const size_t used = out->size();
    out->resize(used + MaxJSONStringBytes(slice + kLongestSequenceTail));
    const Progress done = WriteLongStringBytes({p, out->data() + used}, p + slice, end);
    p = done.p;
    out->resize(static_cast<size_t>(done.w - out->data()));
  }
  out->push_back('"');
}

Status Unsupported(double d) {
  return Status::InvalidArgument(std::string("JSON cannot represent the number ") +
                                 (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
}

// Whether the log record form wraps `doc` in the escape: a single field
// whose name the reader takes for a typed value's or the escape's.
bool NeedsJSONEscape(const DocumentValue& doc) {
  return doc.FieldCount() == 1 && IsJSONEscapedName(doc.Fields().begin()->first);
}

class Writer {
 public:
  Writer(std::string* out, JSONDateForm form) : out_(out), form_(form) {}

  Status WriteValue(const Value& v, int depth) {
    switch (v.Type()) {
      case kTypeDouble:
        return AppendJSONDouble(v.AsDouble(), out_);
      case kTypeInt32:
        AppendInteger(v.AsInt32());
        return Status::OK();
      case kTypeInt64:
        AppendInteger(v.AsInt64());
        return Status::OK();
      case kTypeString:
        AppendJSONString(v.AsString(), out_);
        return Status::OK();
      case kTypeBoolean:
        out_->append(v.AsBoolean() ? "true" : "false");
        return Status::OK();
      case kTypeDateTime:
        return AppendJSONDateTime(v.AsDateTime(), form_, out_);
      case kTypeObjectID:
        AppendJSONObjectID(v.AsObjectID(), out_);
        return Status::OK();
      case kTypeBinary:
        AppendJSONBinary(v.AsBinary().data, form_, out_);
        return Status::OK();
      case kTypeDocument:
        return WriteDocument(*v.AsDocument(), depth + 1);
      case kTypeArray:
        return WriteArray(v.AsArray()->Elements(), depth + 1);
      default:  // null; regexes and timestamps have no JSON form
        out_->append("null");
        return Status::OK();
    }
  }

  Status WriteDocument(const DocumentValue& doc, int depth) {
    if (depth > kMaxJSONDepth) return kErrTooDeeplyNested;
    if (form_ == JSONDateForm::kRecord && NeedsJSONEscape(doc)) {
      out_->append("{\"$doc\":");
      CORVANE_RETURN_IF_ERROR(WriteFields(doc, depth));
      out_->push_back('}');
      return Status::OK();
    }
    return WriteFields(doc, depth);
  }

 private:
  Status WriteFields(const DocumentValue& doc, int depth) {
    out_->push_back('{');
    bool first = true;
    for (const auto& [name, value] : doc.Fields()) {
      if (!first) out_->push_back(',');
      first = false;
      AppendJSONString(name, out_);
      out_->push_back(':');
      CORVANE_RETURN_IF_ERROR(WriteValue(value, depth));
    }
    out_->push_back('}');
    return Status::OK();
  }

  template <typename Int>
  void AppendInteger(Int i) {
    char buf[24];
    out_->append(buf, std::to_chars(buf, buf + sizeof(buf), i).ptr);
  }

  Status WriteArray(const std::vector<Value>& elements, int depth) {
    if (depth > kMaxJSONDepth) return kErrTooDeeplyNested;
    out_->push_back('[');
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_->push_back(',');
      CORVANE_RETURN_IF_ERROR(WriteValue(elements[i], depth));
    }
    out_->push_back(']');
    return Status::OK();
  }

  std::string* out_;
  JSONDateForm form_;
};

}  // namespace

void AppendJSONString(std::string_view text, std::string* out) {
  // Most texts are short and plain: they are copied with their quotes in a
  // single append, the bytes checked as they are copied.
  constexpr size_t kShortText = 62;
  if (text.size() <= kShortText) {
    char quoted[kShortText + 2];
    quoted[0] = '"';
    size_t i = 0;
    for (; i < text.size() && kPlain[static_cast<unsigned char>(text[i])]; ++i) {
      quoted[i + 1] = text[i];
    }
    if (i == text.size()) {
      quoted[i + 1] = '"';
      out->append(quoted, i + 2);
      return;
    }
  }
  AppendJSONStringInSlices(text, out);
}

char* WriteJSONString(std::string_view text, char* w) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  *w++ = '"';
  constexpr size_t kLongText = 16;
  const Progress done = text.size() >= kLongText ? WriteLongStringBytes({p, w}, end, end)
                                                 : WriteStringBytes({p, w}, end, end);
  *done.w = '"';
  return done.w + 1;
}

Status AppendJSONDouble(double d, std::string* out) {
  if (!std::isfinite(d)) return Unsupported(d);
  AppendFiniteDouble(d, kJSONNotation, out);
  return Status::OK();
}

void AppendJSONObjectID(const ObjectID& id, std::string* out) {
  char buf[kJSONObjectIDBytes];
  out->append(buf, WriteJSONObjectID(id, buf));
}

char* WriteJSONObjectID(const ObjectID& id, char* w) {
  constexpr std::string_view kLead = "{\"$oid\":\"";
  std::memcpy(w, kLead.data(), kLead.size());
  char* hex = id.WriteHex(w + kLead.size());
  hex[0] = '"';
  hex[1] = '}';
  return hex + 2;
}

Status AppendJSONDateTime(int64_t millis, JSONDateForm form, std::string* out) {
  const bool log_form = form != JSONDateForm::kReply;
  out->append(log_form ? "{\"$date\":\"" : "\"");
  CORVANE_RETURN_IF_ERROR(AppendRFC3339(millis, out));
  out->append(log_form ? "\"}" : "\"");
  return Status::OK();
}

void AppendJSONBinary(std::string_view bytes, JSONDateForm form, std::string* out) {
  const bool log_form = form != JSONDateForm::kReply;
  out->append(log_form ? "{\"$binary\":\"" : "\"");
  AppendBase64(bytes, out);
  out->append(log_form ? "\"}" : "\"");
}

Status AppendJSON(const Value& value, std::string* out, JSONDateForm form) {
  return Writer(out, form).WriteValue(value, 0);
}

Status AppendJSON(const DocumentValue& doc, std::string* out, JSONDateForm form) {
  return Writer(out, form).WriteDocument(doc, 1);
}

Result<std::string> ToJSON(const DocumentValue& doc, JSONDateForm form) {
  std::string out;
  out.reserve(256);
  CORVANE_RETURN_IF_ERROR(AppendJSON(doc, &out, form));
  return out;
}

}  // namespace corvane
