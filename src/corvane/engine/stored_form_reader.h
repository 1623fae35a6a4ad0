// StoredFormReader: a cursor over the bytes of a stored form
// (stored_form.h), shared by the walks that read one.
//
// The bytes are trusted (only AppendStoredForm writes them): reads are not
// bounds-checked.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "corvane/base/endian.h"
#include "corvane/types/object_id.h"
#include "corvane/types/type_code.h"

namespace corvane {

class StoredFormReader {
 public:
  explicit StoredFormReader(std::string_view bytes) : p_(bytes.data()) {}

  uint8_t Byte() { return static_cast<uint8_t>(*p_++); }

  // LEB128, at most 5 bytes.
  uint32_t Varint() {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = Byte();
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  // A little-endian integer.
  template <typename T>
  T Fixed() {
    const T v = GetLE<T>(p_);
    p_ += sizeof(T);
    return v;
  }

  std::string_view Bytes(size_t n) {
    const std::string_view bytes(p_, n);
    p_ += n;
    return bytes;
  }
  // Bytes preceded by their number as a varint.
  std::string_view SizedBytes() { return Bytes(Varint()); }

  // Passes over a value of `kind` (a type code) without reading it.
  void SkipValue(uint8_t kind) {
    switch (kind) {
      case kTypeDouble:
      case kTypeInt64:
      case kTypeDateTime:
      case kTypeTimestamp:
        Bytes(8);
        break;
      case kTypeInt32:
        Bytes(4);
        break;
      case kTypeBoolean:
        Bytes(1);
        break;
      case kTypeNull:
        break;
      case kTypeObjectID:
        Bytes(ObjectID::kSize);
        break;
      case kTypeBinary:
        Byte();
        SizedBytes();
        break;
      case kTypeRegex:
        SizedBytes();
        SizedBytes();
        break;
      default:
        SizedBytes();
        break;  // strings, documents and arrays
    }
  }

  ObjectID ObjectId() {
    std::array<uint8_t, ObjectID::kSize> bytes;
    std::memcpy(bytes.data(), p_, bytes.size());
    p_ += bytes.size();
    return ObjectID(bytes);
  }

 private:
  const char* p_;
};

}  // namespace corvane
