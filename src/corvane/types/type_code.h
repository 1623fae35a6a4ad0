// The one-byte type codes of values and their names.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

enum TypeCode : uint8_t {
  TypeDouble = 0x01,
  TypeString = 0x02,
  TypeDocument = 0x03,
  TypeArray = 0x04,
  TypeBinary = 0x05,
  TypeUndefined = 0x06,
  TypeObjectID = 0x07,
  TypeBoolean = 0x08,
  TypeDateTime = 0x09,
  TypeNull = 0x0A,
  TypeRegex = 0x0B,
  TypeDBPointer = 0x0C,
  TypeJavaScript = 0x0D,
  TypeSymbol = 0x0E,
  TypeJSScope = 0x0F,
  TypeInt32 = 0x10,
  TypeTimestamp = 0x11,
  TypeInt64 = 0x12,
  TypeDecimal128 = 0x13,
  TypeMaxKey = 0x7F,
  TypeMinKey = 0xFF,
};

// The name of a type code ("double", "objectId", …), or "unknown".
std::string_view TypeName(uint8_t code);

// Documents and arrays nested deeper than this below the top level are refused.
inline constexpr int MaxNestingDepth = 100;
// The largest encoded document, in bytes.
inline constexpr int64_t MaxDocumentSize = 16777216;

}  // namespace corvane
