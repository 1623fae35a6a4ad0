// The binary document encoder.
//
// Encode writes a DocumentValue in the binary document form: little-endian
// integers, elements of every document in ascending byte order of their
// names, arrays named "0", "1", …. Documents over kMaxDocumentSize fail with
// kErrDocumentTooLarge and nesting over kMaxNestingDepth with
// kErrTooDeeplyNested; nothing is returned then. Encoders come from a
// process-wide pool; Encode is safe to call from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/document_value.h"

namespace corvane {

// The one-byte element type tags of the layout.
inline constexpr uint8_t kElementDouble = 0x01;
inline constexpr uint8_t kElementString = 0x02;
inline constexpr uint8_t kElementDocument = 0x03;
inline constexpr uint8_t kElementArray = 0x04;
inline constexpr uint8_t kElementBinary = 0x05;
inline constexpr uint8_t kElementObjectID = 0x07;
inline constexpr uint8_t kElementBoolean = 0x08;
inline constexpr uint8_t kElementDateTime = 0x09;
inline constexpr uint8_t kElementNull = 0x0A;
inline constexpr uint8_t kElementRegex = 0x0B;
inline constexpr uint8_t kElementInt32 = 0x10;
inline constexpr uint8_t kElementTimestamp = 0x11;
inline constexpr uint8_t kElementInt64 = 0x12;

// An output buffer and the nesting level of the document being written.
// Used by one thread at a time; take one with GetEncoder and give it back
// with PutEncoder, or let Encode do both.
class Encoder {
 public:
  Encoder();

  // Empties the buffer (its room is kept) and the nesting level.
  void Reset();
  // A copy of the bytes written so far.
  std::string Bytes() const { return buf_; }
  const std::string& Buffer() const { return buf_; }

  // Appends one element: the type byte, `name` and the value's bytes. A
  // value whose kind has no layout writes nothing. Fails with
  // kErrTooDeeplyNested past kMaxNestingDepth; the buffer then holds a partial
  // element and must be Reset.
  Status EncodeValue(std::string_view name, const Value& value);
  Status EncodeDocument(std::string_view name, const DocumentValue& doc);
  Status EncodeArray(std::string_view name, const ArrayValue& array);

  // Appends a whole top-level document (length, elements, terminator);
  // fails with kErrDocumentTooLarge past kMaxDocumentSize bytes.
  Status EncodeTopLevel(const DocumentValue& doc);

  // When set, a double -0 is written as 0, so that values that are Equal
  // write the same bytes (used to derive identifiers from values).
  void SetZeroSignNormalized(bool normalized) { zero_sign_normalized_ = normalized; }

 private:
  void EncodeDouble(double d);
  void EncodeString(std::string_view s);
  void EncodeObjectID(const ObjectID& id);
  void EncodeBoolean(bool b);
  void EncodeDateTime(int64_t millis);
  void EncodeRegex(const RegexData& regex);
  void EncodeInt32(int32_t i);
  void EncodeTimestamp(const TimestampData& ts);
  void EncodeInt64(int64_t i);
  void EncodeBinary(const BinaryData& binary);
  Status EncodeFields(const DocumentValue& doc);

  // Starts an embedded document or array; returns where its length goes.
  size_t BeginEmbedded(uint8_t type, std::string_view name);
  void EndEmbedded(size_t start);

  void WriteByte(uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  void WriteBytes(const void* data, size_t n) { buf_.append(static_cast<const char*>(data), n); }
  void WriteCString(std::string_view s);
  void WriteString(std::string_view s);
  void WriteInt32LE(int32_t v);
  void WriteInt64LE(int64_t v);
  void WriteFloat64LE(double d);
  void PatchInt32LE(size_t at, int32_t v);
  // kErrDocumentTooLarge once the top-level document outgrows kMaxDocumentSize.
  Status CheckSize() const;

  std::string buf_;
  int nest_lv_ = 0;
  size_t top_start_ = 0;  // where the top-level document being written starts
  bool zero_sign_normalized_ = false;
};

// The process-wide pool. GetEncoder makes a new encoder when the pool is
// empty; PutEncoder resets the encoder and keeps it for reuse.
std::unique_ptr<Encoder> GetEncoder();
void PutEncoder(std::unique_ptr<Encoder> encoder);

// The encoded document: a fresh string of exactly the encoded length.
Result<std::string> Encode(const DocumentValue& doc);

// The length of Encode's output for `doc`, whatever its nesting, computed
// without writing it: the size check of a document that is not encoded.
int64_t EncodedSize(const DocumentValue& doc);

// OK exactly when Encode(doc) would succeed, found without writing
// anything: else kErrTooDeeplyNested when containers nest past
// kMaxNestingDepth, or kErrDocumentTooLarge when EncodedSize passes
// kMaxDocumentSize (where both hold, Encode reports the one it meets first).
Status CheckEncodable(const DocumentValue& doc);

}  // namespace corvane
