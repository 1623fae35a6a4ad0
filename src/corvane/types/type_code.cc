/*
 * Maps each TypeCode to the name used in messages such as "cannot compare int with string". The
 * switch takes the raw byte, so a value outside the enum, such as 0x14, gives "unknown".
 */
#include "corvane/types/type_code.h"

namespace corvane {

std::string_view TypeName(uint8_t code) {
  switch (code) {
    case kTypeDouble:
      return "double";
    case kTypeString:
      return "string";
    case kTypeDocument:
      return "document";
    case kTypeArray:
      return "array";
    case kTypeBinary:
      return "binary";
    case kTypeUndefined:
      return "undefined";
    case kTypeObjectID:
      return "objectId";
    // The names are short forms, not the enum spellings: kTypeBoolean is "bool", kTypeInt32 "int"
    // and kTypeInt64 "long".
    case kTypeBoolean:
      return "bool";
    case kTypeDateTime:
      return "date";
    case kTypeNull:
      return "null";
    case kTypeRegex:
      return "regex";
    case kTypeDBPointer:
      return "dbPointer";
    case kTypeJavaScript:
      return "javascript";
    case kTypeSymbol:
      return "symbol";
    case kTypeJSScope:
      return "javascriptWithScope";
    case kTypeInt32:
      return "int";
    case kTypeTimestamp:
      return "timestamp";
    case kTypeInt64:
      return "long";
    case kTypeDecimal128:
      return "decimal";
    case kTypeMaxKey:
      return "maxKey";
    case kTypeMinKey:
      return "minKey";
    default:
      return "unknown";
  }
}

}  // namespace corvane
