/*
 * Writes a document tree as a stored form, reads it back whole or by named top-level fields, and
 * checks bytes from outside the process, with all three walks following one layout: each element
 * is a kind byte, then (in documents) a sized name, then the value, and each nested container
 * carries a varint size of its body. Writing recurses through AppendValue and the Append*Body
 * pair, reading through ReadValue and the Read*Body pair over an unchecked StoredFormReader, and
 * checking through CheckValue and the Check*Body pair over a bounds-checked CheckedReader. Bytes
 * from outside must pass IsValidStoredForm before either decoder sees them.
 */
#include "corvane/engine/stored_form.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "corvane/base/endian.h"
#include "corvane/engine/stored_form_reader.h"

namespace corvane {

namespace {

// ---- writing ----

void PutVarint(uint32_t v, std::string* out) {
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300 is
  // written as 0xAC 0x02, and a uint32_t takes at most five bytes.
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

template <typename T>
void PutFixed(T v, std::string* out) {
  char bytes[sizeof(T)];
  PutLE(bytes, v);
  out->append(bytes, sizeof(T));
}

void PutBytes(std::string_view bytes, std::string* out) {
  PutVarint(static_cast<uint32_t>(bytes.size()), out);
  out->append(bytes);
}

void AppendDocumentBody(const DocumentValue& doc, std::string* out);
void AppendArrayBody(const ArrayValue& array, std::string* out);

// Writes a container's body after a size placeholder, then the size. The
// size usually fits one byte; a longer one moves the body up.
template <typename Body>
void AppendSized(const Body& write_body, std::string* out) {
  // One byte is reserved for the size because most bodies are under 128 bytes; the body's length
  // is known only after it is written.
  const size_t size_at = out->size();
  out->push_back(0);
  write_body();
  const size_t body = out->size() - size_at - 1;
  // A body of 200 bytes needs the two-byte varint 0xC8 0x01, so replace inserts one byte and moves
  // the whole body up by one; the size counts the body only, not itself.
  if (body < 0x80) {
    (*out)[size_at] = static_cast<char>(body);
    return;
  }
  std::string size;
  PutVarint(static_cast<uint32_t>(body), &size);
  out->replace(size_at, 1, size);
}

void AppendValue(const Value& v, std::string* out) {
  switch (v.Type()) {
    case kTypeDouble:
      // The bit pattern is kept, so -0 and NaN payloads survive the round trip.
      PutFixed(std::bit_cast<uint64_t>(v.AsDouble()), out);
      break;
    case kTypeInt32:
      PutFixed(v.AsInt32(), out);
      break;
    case kTypeInt64:
      PutFixed(v.AsInt64(), out);
      break;
    case kTypeBoolean:
      out->push_back(v.AsBoolean() ? 1 : 0);
      break;
    // Null has no payload: the kind byte the caller wrote is all of it.
    case kTypeNull:
      break;
    case kTypeDateTime:
      PutFixed(v.AsDateTime(), out);
      break;
    case kTypeObjectID:
      out->append(reinterpret_cast<const char*>(v.AsObjectID().Bytes().data()), ObjectID::kSize);
      break;
    case kTypeTimestamp:
      PutFixed(v.AsTimestamp().t, out);
      PutFixed(v.AsTimestamp().i, out);
      break;
    case kTypeString:
      PutBytes(v.AsString(), out);
      break;
    case kTypeBinary:
      out->push_back(static_cast<char>(v.AsBinary().subtype));
      PutBytes(v.AsBinary().data, out);
      break;
    case kTypeRegex:
      PutBytes(v.AsRegex().pattern, out);
      PutBytes(v.AsRegex().options, out);
      break;
    case kTypeDocument:
      // Containers are sized so that a reader can step over one with a single SizedBytes, as
      // SkipValue and ReadValue's sub-reader do.
      AppendSized([&] { AppendDocumentBody(*v.AsDocument(), out); }, out);
      break;
    case kTypeArray:
      AppendSized([&] { AppendArrayBody(*v.AsArray(), out); }, out);
      break;
  }
}

void AppendDocumentBody(const DocumentValue& doc, std::string* out) {
  PutVarint(static_cast<uint32_t>(doc.FieldCount()), out);
  for (const auto& [name, value] : doc.Fields()) {
    // The kind byte comes before the name, as ReadDocumentBody, CheckDocumentBody and
    // DecodeStoredFields expect; AppendValue writes no kind of its own.
    out->push_back(static_cast<char>(value.Type()));
    PutBytes(name, out);
    AppendValue(value, out);
  }
}

void AppendArrayBody(const ArrayValue& array, std::string* out) {
  PutVarint(static_cast<uint32_t>(array.Len()), out);
  for (const Value& element : array.Elements()) {
    out->push_back(static_cast<char>(element.Type()));
    AppendValue(element, out);
  }
}

// ---- reading ----

using Reader = StoredFormReader;

DocumentPtr ReadDocumentBody(Reader& in);
ArrayPtr ReadArrayBody(Reader& in);

Value ReadValue(uint8_t kind, Reader& in) {
  switch (kind) {
    case kTypeDouble:
      return Value::Double(std::bit_cast<double>(in.Fixed<uint64_t>()));
    case kTypeInt32:
      return Value::Int32(in.Fixed<int32_t>());
    case kTypeInt64:
      return Value::Int64(in.Fixed<int64_t>());
    case kTypeBoolean:
      return Value::Boolean(in.Byte() != 0);
    case kTypeNull:
      return Value::Null();
    case kTypeDateTime:
      return Value::DateTime(in.Fixed<int64_t>());
    case kTypeObjectID:
      return Value::ObjectId(in.ObjectId());
    case kTypeTimestamp: {
      // t is read into a local first because the order in which function arguments are evaluated
      // is unspecified, so reading both inside the call could swap t and i; the binary subtype and
      // regex pattern below are read first for the same reason.
      const uint32_t t = in.Fixed<uint32_t>();
      return Value::Timestamp(t, in.Fixed<uint32_t>());
    }
    case kTypeString:
      return Value::String(std::string(in.SizedBytes()));
    case kTypeBinary: {
      const uint8_t subtype = in.Byte();
      return Value::Binary(subtype, std::string(in.SizedBytes()));
    }
    case kTypeRegex: {
      std::string pattern(in.SizedBytes());
      return Value::Regex(std::move(pattern), std::string(in.SizedBytes()));
    }
    case kTypeDocument: {
      // A sub-reader over the sized body, so that `in` moves past the whole container whatever the
      // body reader consumes.
      Reader body(in.SizedBytes());
      return Value::Document(ReadDocumentBody(body));
    }
    case kTypeArray: {
      Reader body(in.SizedBytes());
      return Value::Array(ReadArrayBody(body));
    }
  }
  // Reached only by a kind no writer emits; checked bytes cannot get here, since CheckValue
  // refuses unknown kinds. Without asserts, null is returned.
  assert(false && "unknown kind in a stored form");
  return Value::Null();
}

DocumentPtr ReadDocumentBody(Reader& in) {
  auto doc = DocumentValue::Make();
  const uint32_t count = in.Varint();
  // The count comes from trusted bytes, so reserving it up front saves regrowth while fields are
  // appended.
  doc->Reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t kind = in.Byte();
    std::string name(in.SizedBytes());
    // Fields are appended in the order they were stored, without sorting.
    doc->AppendUnsorted(std::move(name), ReadValue(kind, in));
  }
  return doc;
}

ArrayPtr ReadArrayBody(Reader& in) {
  const uint32_t count = in.Varint();
  std::vector<Value> elements;
  elements.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t kind = in.Byte();
    elements.push_back(ReadValue(kind, in));
  }
  return ArrayValue::Make(std::move(elements));
}

// Names are short: most differ in length or first byte, and a byte loop
// settles the rest sooner than a call to memcmp.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A linear scan: each lookup costs one SameName per wanted name, which stays cheap for short name
// lists.
bool IsWanted(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& candidate : names) {
    if (SameName(candidate, name)) return true;
  }
  return false;
}

// ---- checking ----

// A bounds-checked cursor for bytes from outside the process.
class CheckedReader {
 public:
  explicit CheckedReader(std::string_view bytes) : rest_(bytes) {}

  bool Empty() const { return rest_.empty(); }
  bool Byte(uint8_t* out) {
    if (rest_.empty()) return false;
    *out = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool Varint(uint32_t* out) {
    uint32_t v = 0;
    // At most five bytes, at shifts 0, 7, 14, 21 and 28.
    for (int shift = 0; shift < 35; shift += 7) {
      uint8_t b = 0;
      if (!Byte(&b)) return false;
      // At shift 28 only four bits of a uint32_t remain, so a fifth byte above 0x0F, including one
      // with the continuation bit, is refused: 0xFF 0xFF 0xFF 0xFF 0x0F is UINT32_MAX, while a
      // last byte of 0x1F fails.
      if (shift == 28 && b > 0x0F) return false;  // beyond 32 bits
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        *out = v;
        return true;
      }
    }
    return false;
  }
  bool Bytes(size_t n, std::string_view* out) {
    // A length claiming more than remains fails here, leaving the cursor where it was, instead of
    // reading past the end.
    if (rest_.size() < n) return false;
    *out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool SizedBytes(std::string_view* out) {
    uint32_t n = 0;
    return Varint(&n) && Bytes(n, out);
  }

 private:
  std::string_view rest_;
};

bool CheckDocumentBody(CheckedReader& in, int depth);
bool CheckArrayBody(CheckedReader& in, int depth);

bool CheckValue(uint8_t kind, CheckedReader& in, int depth) {
  std::string_view bytes;
  switch (kind) {
    case kTypeDouble:
    case kTypeInt64:
    case kTypeDateTime:
    case kTypeTimestamp:
      return in.Bytes(8, &bytes);
    case kTypeInt32:
      return in.Bytes(4, &bytes);
    case kTypeBoolean: {
      uint8_t b = 0;
      // Only 0 and 1, the two bytes AppendValue writes.
      return in.Byte(&b) && b <= 1;
    }
    case kTypeNull:
      return true;
    case kTypeObjectID:
      return in.Bytes(ObjectID::kSize, &bytes);
    case kTypeString:
      return in.SizedBytes(&bytes);
    case kTypeBinary: {
      uint8_t subtype = 0;
      return in.Byte(&subtype) && in.SizedBytes(&bytes);
    }
    case kTypeRegex:
      return in.SizedBytes(&bytes) && in.SizedBytes(&bytes);
    case kTypeDocument:
    case kTypeArray: {
      // The depth limit bounds recursion on crafted input before any nested body is walked.
      if (depth >= kMaxStoredNesting || !in.SizedBytes(&bytes)) return false;
      CheckedReader body(bytes);
      const bool ok = kind == kTypeDocument ? CheckDocumentBody(body, depth + 1)
                                            : CheckArrayBody(body, depth + 1);
      // The body must end exactly at its size, so a container's size matches what its contents
      // use, as AppendStoredForm writes it.
      return ok && body.Empty();
    }
    default:
      // Unknown kinds fail here, which keeps ReadValue's fallback unreachable for checked bytes.
      return false;
  }
}

bool CheckDocumentBody(CheckedReader& in, int depth) {
  uint32_t count = 0;
  // Nothing is reserved from this untrusted count; a count larger than the bytes can hold fails
  // once a read runs out.
  if (!in.Varint(&count)) return false;
  std::string_view previous;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    std::string_view name;
    if (!in.Byte(&kind) || !in.SizedBytes(&name)) return false;
    // Strictly ascending, so a repeated name fails as well as one out of order.
    if (i > 0 && !(previous < name)) return false;
    previous = name;
    if (!CheckValue(kind, in, depth)) return false;
  }
  return true;
}

bool CheckArrayBody(CheckedReader& in, int depth) {
  uint32_t count = 0;
  if (!in.Varint(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    if (!in.Byte(&kind) || !CheckValue(kind, in, depth)) return false;
  }
  return true;
}

}  // namespace

bool IsValidStoredForm(std::string_view bytes) {
  CheckedReader in(bytes);
  // The top level is bare, at depth 0, and Empty refuses trailing bytes; empty input fails because
  // it has no count.
  return CheckDocumentBody(in, 0) && in.Empty();
}

// No size prefix at the top level; any bytes already in `out` stay before it.
void AppendStoredForm(const DocumentValue& doc, std::string* out) { AppendDocumentBody(doc, out); }

DocumentPtr DecodeStoredForm(std::string_view stored) {
  Reader in(stored);
  return ReadDocumentBody(in);
}

// The fields come in ascending order, so the ones kept do too; the walk
// stops once every name is found. A field found where `out` holds one of
// the same name (documents of one shape, decoded in turn) takes over its
// place: only the value changes.
void DecodeStoredFields(std::string_view stored, const std::vector<std::string>& names,
                        DocumentValue* out) {
  Reader in(stored);
  // found counts the wanted fields met in this document and is also the position in `out` for the
  // next one; the loop ends once every name is found, leaving later fields unread.
  const uint32_t count = in.Varint();
  size_t found = 0;
  for (uint32_t i = 0; i < count && found < names.size(); ++i) {
    const uint8_t kind = in.Byte();
    const std::string_view name = in.SizedBytes();
    // Same name at the same position as in the previous document: only the value is replaced,
    // keeping the name string.
    if (found < out->FieldCount() && SameName(out->Fields()[found].first, name)) {
      out->ValueAt(found++) = ReadValue(kind, in);
    } else if (IsWanted(name, names)) {
      // Fields of the previous document from here on are dropped before the new one is appended.
      // Example with names a, b, c and `out` holding a, c: a document with a, b, c keeps a, drops
      // c, appends b, then appends c.
      out->Truncate(found++);
      out->AppendUnsorted(std::string(name), ReadValue(kind, in));
    } else {
      in.SkipValue(kind);
    }
  }
  // Drops fields left from the previous document that this one lacks.
  out->Truncate(found);
}

StoredDocument StoredDocument::FromBytes(std::string_view stored) {
  StoredDocument out;
  // An uninitialized allocation of exactly the form's size, filled by the copy; the bytes are not
  // checked here.
  std::shared_ptr<char[]> data = std::make_shared_for_overwrite<char[]>(stored.size());
  std::memcpy(data.get(), stored.data(), stored.size());
  out.data_ = std::move(data);
  out.size_ = static_cast<uint32_t>(stored.size());
  return out;
}

StoredDocument::StoredDocument(const DocumentValue& doc) {
  // Written into a buffer of the thread's that keeps its room, then copied
  // once into an allocation of the exact size. Room for a large document is
  // given back at once: every connection has a thread.
  constexpr size_t kKeptRoom = 64 * 1024;
  // clear keeps the buffer's capacity, so most documents are written without allocating.
  thread_local std::string bytes;
  bytes.clear();
  AppendStoredForm(doc, &bytes);
  std::shared_ptr<char[]> data = std::make_shared_for_overwrite<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  data_ = std::move(data);
  size_ = static_cast<uint32_t>(bytes.size());
  // Swapping with an empty string frees a buffer grown past kKeptRoom; at or below that, its room
  // stays for the next document on this thread.
  if (bytes.capacity() > kKeptRoom) std::string().swap(bytes);
}

}  // namespace corvane
