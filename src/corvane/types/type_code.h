// The one-byte type codes of values and their names.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

enum TypeCode : uint8_t {
  kTypeDouble = 0x01,
  kTypeString = 0x02,
  kTypeDocument = 0x03,
  kTypeArray = 0x04,
  kTypeBinary = 0x05,
  kTypeUndefined = 0x06,
  kTypeObjectID = 0x07,
  kTypeBoolean = 0x08,
  kTypeDateTime = 0x09,
  kTypeNull = 0x0A,
  kTypeRegex = 0x0B,
  kTypeDBPointer = 0x0C,
  kTypeJavaScript = 0x0D,
  kTypeSymbol = 0x0E,
  kTypeJSScope = 0x0F,
  kTypeInt32 = 0x10,
  kTypeTimestamp = 0x11,
  kTypeInt64 = 0x12,
  kTypeDecimal128 = 0x13,
  kTypeMaxKey = 0x7F,
  kTypeMinKey = 0xFF,
};

// The name of a type code ("double", "objectId", …), or "unknown".
std::string_view TypeName(uint8_t code);

// Documents and arrays nested deeper than this below the top level are refused.
inline constexpr int kMaxNestingDepth = 100;
// The largest encoded document, in bytes.
inline constexpr int64_t kMaxDocumentSize = 16777216;

}  // namespace corvane
