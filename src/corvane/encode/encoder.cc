/*
 * Serializes a DocumentValue tree into a length-prefixed binary document and can predict its size
 * without writing it. Encoder appends to one buffer: each document or array reserves a four-byte
 * length, writes its elements and a zero terminator, then patches the length once the end is
 * known. Nesting depth and total size are checked along the way. A mutex-guarded pool recycles
 * encoders with small buffers across Encode calls. EncodedSize and CheckEncodable walk the same
 * tree with ElementSize, which has to count exactly the bytes EncodeValue writes.
 */
#include "corvane/encode/encoder.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "corvane/base/mutex.h"

namespace corvane {
namespace {

constexpr size_t kInitialRoom = 4096;
// Encoders whose buffer grew beyond this are dropped instead of pooled, so
// one huge document does not pin its memory for the life of the process.
constexpr size_t kMaxPooledRoom = 64 * 1024;

class EncoderPool {
 public:
  // The lock is released before a new encoder is allocated, so only access to the idle list is
  // serialized.
  std::unique_ptr<Encoder> Get() {
    {
      MutexLock lock(&mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Encoder> encoder = std::move(idle_.back());
        idle_.pop_back();
        return encoder;
      }
    }
    return std::make_unique<Encoder>();
  }

  void Put(std::unique_ptr<Encoder> encoder) {
    // Capacity is checked before Reset, which clears the contents but keeps the capacity; an
    // oversized encoder is destroyed when its unique_ptr leaves scope here.
    if (encoder->Buffer().capacity() > kMaxPooledRoom) return;
    encoder->Reset();
    MutexLock lock(&mu_);
    idle_.push_back(std::move(encoder));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<Encoder>> idle_ GUARDED_BY(mu_);
};

EncoderPool& Pool() {
  static EncoderPool* pool = new EncoderPool();  // never destroyed: safe at exit
  return *pool;
}

}  // namespace

Encoder::Encoder() { buf_.reserve(kInitialRoom); }

void Encoder::Reset() {
  buf_.clear();
  nest_lv_ = 0;
  top_start_ = 0;
}

Status Encoder::EncodeTopLevel(const DocumentValue& doc) {
  const size_t start = buf_.size();
  // top_start_ lets CheckSize measure only this document when the buffer already holds bytes
  // before start.
  top_start_ = start;
  WriteInt32LE(0);
  CORVANE_RETURN_IF_ERROR(EncodeFields(doc));
  WriteByte(0);
  CORVANE_RETURN_IF_ERROR(CheckSize());
  // The length covers the whole document, this field and the terminator included: an empty
  // document is 05 00 00 00 00.
  PatchInt32LE(start, static_cast<int32_t>(buf_.size() - start));
  return Status::OK();
}

Status Encoder::CheckSize() const {
  if (buf_.size() - top_start_ > static_cast<size_t>(kMaxDocumentSize)) return kErrDocumentTooLarge;
  return Status::OK();
}

Status Encoder::EncodeValue(std::string_view name, const Value& value) {
  switch (value.Type()) {
    case kTypeDocument:
      return EncodeDocument(name, *value.AsDocument());
    case kTypeArray:
      return EncodeArray(name, *value.AsArray());
    case kTypeNull:
      WriteByte(kElementNull);
      WriteCString(name);
      return Status::OK();
    default:
      break;
  }
  // For the remaining types the value's own type code is the element's type byte; a type absent
  // from the switch below gets only its type byte and name.
  WriteByte(value.Type());
  WriteCString(name);
  switch (value.Type()) {
    case kTypeDouble:
      EncodeDouble(value.AsDouble());
      break;
    case kTypeString:
      EncodeString(value.AsString());
      break;
    case kTypeObjectID:
      EncodeObjectID(value.AsObjectID());
      break;
    case kTypeBoolean:
      EncodeBoolean(value.AsBoolean());
      break;
    case kTypeDateTime:
      EncodeDateTime(value.AsDateTime());
      break;
    case kTypeRegex:
      EncodeRegex(value.AsRegex());
      break;
    case kTypeInt32:
      EncodeInt32(value.AsInt32());
      break;
    case kTypeTimestamp:
      EncodeTimestamp(value.AsTimestamp());
      break;
    case kTypeInt64:
      EncodeInt64(value.AsInt64());
      break;
    case kTypeBinary:
      EncodeBinary(value.AsBinary());
      break;
  }
  return Status::OK();
}

Status Encoder::EncodeDocument(std::string_view name, const DocumentValue& doc) {
  // nest_lv_ counts open containers, so top-level fields are at 0 and a container is refused once
  // kMaxNestingDepth are open; the counter is decremented on every path, so a failed call leaves
  // it balanced.
  if (nest_lv_ >= kMaxNestingDepth) return kErrTooDeeplyNested;
  ++nest_lv_;
  const size_t start = BeginEmbedded(kElementDocument, name);
  Status status = EncodeFields(doc);
  if (status.Ok()) EndEmbedded(start);
  --nest_lv_;
  return status;
}

Status Encoder::EncodeArray(std::string_view name, const ArrayValue& array) {
  if (nest_lv_ >= kMaxNestingDepth) return kErrTooDeeplyNested;
  ++nest_lv_;
  const size_t start = BeginEmbedded(kElementArray, name);
  Status status;
  const std::vector<Value>& elements = array.Elements();
  for (size_t i = 0; i < elements.size() && status.Ok(); ++i) {
    // 24 chars hold any size_t in decimal (at most 20 digits); elements are named "0", "1", "2"
    // and so on.
    char index[24];
    const char* end = std::to_chars(index, index + sizeof(index), i).ptr;
    status = EncodeValue(std::string_view(index, end - index), elements[i]);
    if (status.Ok()) status = CheckSize();
  }
  if (status.Ok()) EndEmbedded(start);
  --nest_lv_;
  return status;
}

Status Encoder::EncodeFields(const DocumentValue& doc) {
  for (const auto& [name, value] : doc.Fields()) {  // already in ascending byte order
    CORVANE_RETURN_IF_ERROR(EncodeValue(name, value));
    CORVANE_RETURN_IF_ERROR(CheckSize());  // stop early rather than at the end
  }
  return Status::OK();
}

size_t Encoder::BeginEmbedded(uint8_t type, std::string_view name) {
  WriteByte(type);
  WriteCString(name);
  // The returned offset is where the length placeholder begins, so the patched length covers that
  // field, the elements and the terminator: 5 for an empty container.
  const size_t start = buf_.size();
  WriteInt32LE(0);
  return start;
}

void Encoder::EndEmbedded(size_t start) {
  WriteByte(0);
  PatchInt32LE(start, static_cast<int32_t>(buf_.size() - start));
}

void Encoder::EncodeDouble(double d) {
  // -0.0 compares equal to 0, so when normalization is on, negative zero is written as positive
  // zero.
  if (zero_sign_normalized_ && d == 0) d = 0.0;
  WriteFloat64LE(d);
}
void Encoder::EncodeString(std::string_view s) { WriteString(s); }
void Encoder::EncodeObjectID(const ObjectID& id) { WriteBytes(id.Bytes().data(), ObjectID::kSize); }
void Encoder::EncodeBoolean(bool b) { WriteByte(b ? 1 : 0); }
void Encoder::EncodeDateTime(int64_t millis) { WriteInt64LE(millis); }
void Encoder::EncodeRegex(const RegexData& regex) {
  WriteCString(regex.pattern);
  WriteCString(regex.options);
}
void Encoder::EncodeInt32(int32_t i) { WriteInt32LE(i); }
void Encoder::EncodeTimestamp(const TimestampData& ts) {
  // t fills the high 32 bits and i the low ones: t=1, i=2 writes 0x0000000100000002.
  WriteInt64LE(static_cast<int64_t>((uint64_t{ts.t} << 32) | ts.i));
}
void Encoder::EncodeInt64(int64_t i) { WriteInt64LE(i); }
void Encoder::EncodeBinary(const BinaryData& binary) {
  // The length counts only the data, not the subtype byte that follows it.
  WriteInt32LE(static_cast<int32_t>(binary.data.size()));
  WriteByte(binary.subtype);
  WriteBytes(binary.data.data(), binary.data.size());
}

void Encoder::WriteCString(std::string_view s) {
  WriteBytes(s.data(), s.size());
  WriteByte(0);
}

void Encoder::WriteString(std::string_view s) {
  // The length counts the terminator: "ab" writes 03 00 00 00 'a' 'b' 00.
  WriteInt32LE(static_cast<int32_t>(s.size() + 1));
  WriteCString(s);
}

void Encoder::WriteInt32LE(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  // Built by shifting, so the bytes are little-endian on any host; -1 writes ff ff ff ff.
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                        static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  WriteBytes(b, sizeof(b));
}

void Encoder::WriteInt64LE(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  WriteBytes(b, sizeof(b));
}

void Encoder::WriteFloat64LE(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  WriteInt64LE(static_cast<int64_t>(bits));
}

void Encoder::PatchInt32LE(size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  // Overwrites the four placeholder bytes at `at`, which must already exist in buf_.
  for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<char>(u >> (8 * i));
}

std::unique_ptr<Encoder> GetEncoder() { return Pool().Get(); }

void PutEncoder(std::unique_ptr<Encoder> encoder) { Pool().Put(std::move(encoder)); }

Result<std::string> Encode(const DocumentValue& doc) {
  std::unique_ptr<Encoder> encoder = GetEncoder();
  Status status = encoder->EncodeTopLevel(doc);
  // The result is built before the encoder goes back to the pool, because Put resets its buffer.
  Result<std::string> result =
      status.Ok() ? Result<std::string>(encoder->Bytes()) : Result<std::string>(std::move(status));
  PutEncoder(std::move(encoder));
  return result;
}

namespace {

int64_t DecimalDigits(size_t n) {
  int64_t digits = 1;
  // 0 through 9 give 1, 10 gives 2 and 123 gives 3: the length of an array index used as a name.
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// The walk below also finds Encode's depth failure: `depth` counts the
// containers around the value (0 for a top-level field), and a container
// at kMaxNestingDepth or deeper sets *too_deep.
int64_t FieldsSize(const DocumentValue& doc, int depth, bool* too_deep);

// One element as EncodeValue writes it: type, name and its terminator, value.
int64_t ElementSize(int64_t name_length, const Value& value, int depth, bool* too_deep) {
  // Type byte, name bytes, and the name's zero terminator.
  const int64_t head = 1 + name_length + 1;
  switch (value.Type()) {
    case kTypeDouble:
    case kTypeDateTime:
    case kTypeTimestamp:
    case kTypeInt64:
      return head + 8;
    case kTypeInt32:
      return head + 4;
    case kTypeBoolean:
      return head + 1;
    case kTypeObjectID:
      return head + ObjectID::kSize;
    case kTypeString:
      return head + 4 + static_cast<int64_t>(value.AsString().size()) + 1;
    case kTypeBinary:
      return head + 4 + 1 + static_cast<int64_t>(value.AsBinary().data.size());
    case kTypeRegex:
      return head + static_cast<int64_t>(value.AsRegex().pattern.size()) + 1 +
             static_cast<int64_t>(value.AsRegex().options.size()) + 1;
    case kTypeDocument:
      // Same limit as EncodeDocument: a container at depth kMaxNestingDepth or deeper sets
      // too_deep, and its size is still counted.
      if (depth >= kMaxNestingDepth) *too_deep = true;
      return head + 4 + FieldsSize(*value.AsDocument(), depth + 1, too_deep) + 1;
    case kTypeArray: {
      if (depth >= kMaxNestingDepth) *too_deep = true;
      // The array's length field and terminator, plus each element named by its index digits.
      int64_t size = head + 4 + 1;
      const std::vector<Value>& elements = value.AsArray()->Elements();
      for (size_t i = 0; i < elements.size(); ++i) {
        size += ElementSize(DecimalDigits(i), elements[i], depth + 1, too_deep);
      }
      return size;
    }
    default:  // null
      return head;
  }
}

int64_t FieldsSize(const DocumentValue& doc, int depth, bool* too_deep) {
  int64_t size = 0;
  for (const auto& [name, value] : doc.Fields()) {
    size += ElementSize(static_cast<int64_t>(name.size()), value, depth, too_deep);
  }
  return size;
}

}  // namespace

int64_t EncodedSize(const DocumentValue& doc) {
  bool too_deep = false;
  // too_deep is ignored here; for {a: "xy"} the sum is 4 + (1+1+1+4+2+1) + 1 = 15.
  return 4 + FieldsSize(doc, 0, &too_deep) + 1;
}

Status CheckEncodable(const DocumentValue& doc) {
  bool too_deep = false;
  const int64_t size = 4 + FieldsSize(doc, 0, &too_deep) + 1;
  // When both limits are exceeded, too-deep nesting is the error returned.
  if (too_deep) return kErrTooDeeplyNested;
  return size > kMaxDocumentSize ? kErrDocumentTooLarge : Status::OK();
}

}  // namespace corvane
