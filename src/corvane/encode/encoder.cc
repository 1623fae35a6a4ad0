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
    if (encoder->buffer().capacity() > kMaxPooledRoom) return;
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
  nestLv_ = 0;
  top_start_ = 0;
}

Status Encoder::EncodeTopLevel(const DocumentValue& doc) {
  const size_t start = buf_.size();
  top_start_ = start;
  writeInt32LE(0);
  CORVANE_RETURN_IF_ERROR(encodeFields(doc));
  writeByte(0);
  CORVANE_RETURN_IF_ERROR(checkSize());
  patchInt32LE(start, static_cast<int32_t>(buf_.size() - start));
  return Status::OK();
}

Status Encoder::checkSize() const {
  if (buf_.size() - top_start_ > static_cast<size_t>(MaxDocumentSize)) return ErrDocumentTooLarge;
  return Status::OK();
}

Status Encoder::EncodeValue(std::string_view name, const Value& value) {
  switch (value.Type()) {
    case TypeDocument:
      return EncodeDocument(name, *value.AsDocument());
    case TypeArray:
      return EncodeArray(name, *value.AsArray());
    case TypeNull:
      writeByte(kElementNull);
      writeCString(name);
      return Status::OK();
    default:
      break;
  }
  writeByte(value.Type());
  writeCString(name);
  switch (value.Type()) {
    case TypeDouble: encodeDouble(value.AsDouble()); break;
    case TypeString: encodeString(value.AsString()); break;
    case TypeObjectID: encodeObjectID(value.AsObjectID()); break;
    case TypeBoolean: encodeBoolean(value.AsBoolean()); break;
    case TypeDateTime: encodeDateTime(value.AsDateTime()); break;
    case TypeRegex: encodeRegex(value.AsRegex()); break;
    case TypeInt32: encodeInt32(value.AsInt32()); break;
    case TypeTimestamp: encodeTimestamp(value.AsTimestamp()); break;
    case TypeInt64: encodeInt64(value.AsInt64()); break;
    case TypeBinary: encodeBinary(value.AsBinary()); break;
  }
  return Status::OK();
}

Status Encoder::EncodeDocument(std::string_view name, const DocumentValue& doc) {
  if (nestLv_ >= MaxNestingDepth) return ErrTooDeeplyNested;
  ++nestLv_;
  const size_t start = beginEmbedded(kElementDocument, name);
  Status status = encodeFields(doc);
  if (status.ok()) endEmbedded(start);
  --nestLv_;
  return status;
}

Status Encoder::EncodeArray(std::string_view name, const ArrayValue& array) {
  if (nestLv_ >= MaxNestingDepth) return ErrTooDeeplyNested;
  ++nestLv_;
  const size_t start = beginEmbedded(kElementArray, name);
  Status status;
  const std::vector<Value>& elements = array.elements();
  for (size_t i = 0; i < elements.size() && status.ok(); ++i) {
    char index[24];
    const char* end = std::to_chars(index, index + sizeof(index), i).ptr;
    status = EncodeValue(std::string_view(index, end - index), elements[i]);
    if (status.ok()) status = checkSize();
  }
  if (status.ok()) endEmbedded(start);
  --nestLv_;
  return status;
}

Status Encoder::encodeFields(const DocumentValue& doc) {
  for (const auto& [name, value] : doc.fields()) {  // already in ascending byte order
    CORVANE_RETURN_IF_ERROR(EncodeValue(name, value));
    CORVANE_RETURN_IF_ERROR(checkSize());  // stop early rather than at the end
  }
  return Status::OK();
}

size_t Encoder::beginEmbedded(uint8_t type, std::string_view name) {
  writeByte(type);
  writeCString(name);
  const size_t start = buf_.size();
  writeInt32LE(0);
  return start;
}

void Encoder::endEmbedded(size_t start) {
  writeByte(0);
  patchInt32LE(start, static_cast<int32_t>(buf_.size() - start));
}

void Encoder::encodeDouble(double d) {
  if (zero_sign_normalized_ && d == 0) d = 0.0;
  writeFloat64LE(d);
}
void Encoder::encodeString(std::string_view s) { writeString(s); }
void Encoder::encodeObjectID(const ObjectID& id) { writeBytes(id.bytes().data(), ObjectID::kSize); }
void Encoder::encodeBoolean(bool b) { writeByte(b ? 1 : 0); }
void Encoder::encodeDateTime(int64_t millis) { writeInt64LE(millis); }
void Encoder::encodeRegex(const RegexData& regex) {
  writeCString(regex.pattern);
  writeCString(regex.options);
}
void Encoder::encodeInt32(int32_t i) { writeInt32LE(i); }
void Encoder::encodeTimestamp(const TimestampData& ts) {
  writeInt64LE(static_cast<int64_t>((uint64_t{ts.t} << 32) | ts.i));
}
void Encoder::encodeInt64(int64_t i) { writeInt64LE(i); }
void Encoder::encodeBinary(const BinaryData& binary) {
  writeInt32LE(static_cast<int32_t>(binary.data.size()));
  writeByte(binary.subtype);
  writeBytes(binary.data.data(), binary.data.size());
}

void Encoder::writeCString(std::string_view s) {
  writeBytes(s.data(), s.size());
  writeByte(0);
}

void Encoder::writeString(std::string_view s) {
  writeInt32LE(static_cast<int32_t>(s.size() + 1));
  writeCString(s);
}

void Encoder::writeInt32LE(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                        static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  writeBytes(b, sizeof(b));
}

void Encoder::writeInt64LE(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  writeBytes(b, sizeof(b));
}

void Encoder::writeFloat64LE(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  writeInt64LE(static_cast<int64_t>(bits));
}

void Encoder::patchInt32LE(size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<char>(u >> (8 * i));
}

std::unique_ptr<Encoder> GetEncoder() { return Pool().Get(); }

void PutEncoder(std::unique_ptr<Encoder> encoder) { Pool().Put(std::move(encoder)); }

Result<std::string> Encode(const DocumentValue& doc) {
  std::unique_ptr<Encoder> encoder = GetEncoder();
  Status status = encoder->EncodeTopLevel(doc);
  Result<std::string> result = status.ok() ? Result<std::string>(encoder->Bytes())
                                           : Result<std::string>(std::move(status));
  PutEncoder(std::move(encoder));
  return result;
}

namespace {

int64_t DecimalDigits(size_t n) {
  int64_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// The walk below also finds Encode's depth failure: `depth` counts the
// containers around the value (0 for a top-level field), and a container
// at MaxNestingDepth or deeper sets *too_deep.
int64_t FieldsSize(const DocumentValue& doc, int depth, bool* too_deep);

// One element as EncodeValue writes it: type, name and its terminator, value.
int64_t ElementSize(int64_t name_length, const Value& value, int depth, bool* too_deep) {
  const int64_t head = 1 + name_length + 1;
  switch (value.Type()) {
    case TypeDouble:
    case TypeDateTime:
    case TypeTimestamp:
    case TypeInt64:
      return head + 8;
    case TypeInt32:
      return head + 4;
    case TypeBoolean:
      return head + 1;
    case TypeObjectID:
      return head + ObjectID::kSize;
    case TypeString:
      return head + 4 + static_cast<int64_t>(value.AsString().size()) + 1;
    case TypeBinary:
      return head + 4 + 1 + static_cast<int64_t>(value.AsBinary().data.size());
    case TypeRegex:
      return head + static_cast<int64_t>(value.AsRegex().pattern.size()) + 1 +
             static_cast<int64_t>(value.AsRegex().options.size()) + 1;
    case TypeDocument:
      if (depth >= MaxNestingDepth) *too_deep = true;
      return head + 4 + FieldsSize(*value.AsDocument(), depth + 1, too_deep) + 1;
    case TypeArray: {
      if (depth >= MaxNestingDepth) *too_deep = true;
      int64_t size = head + 4 + 1;
      const std::vector<Value>& elements = value.AsArray()->elements();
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
  for (const auto& [name, value] : doc.fields()) {
    size += ElementSize(static_cast<int64_t>(name.size()), value, depth, too_deep);
  }
  return size;
}

}  // namespace

int64_t EncodedSize(const DocumentValue& doc) {
  bool too_deep = false;
  return 4 + FieldsSize(doc, 0, &too_deep) + 1;
}

Status CheckEncodable(const DocumentValue& doc) {
  bool too_deep = false;
  const int64_t size = 4 + FieldsSize(doc, 0, &too_deep) + 1;
  if (too_deep) return ErrTooDeeplyNested;
  return size > MaxDocumentSize ? ErrDocumentTooLarge : Status::OK();
}

}  // namespace corvane
