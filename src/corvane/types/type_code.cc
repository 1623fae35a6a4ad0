#include "corvane/types/type_code.h"

namespace corvane {

std::string_view TypeName(uint8_t code) {
  switch (code) {
    case TypeDouble: return "double";
    case TypeString: return "string";
    case TypeDocument: return "document";
    case TypeArray: return "array";
    case TypeBinary: return "binary";
    case TypeUndefined: return "undefined";
    case TypeObjectID: return "objectId";
    case TypeBoolean: return "bool";
    case TypeDateTime: return "date";
    case TypeNull: return "null";
    case TypeRegex: return "regex";
    case TypeDBPointer: return "dbPointer";
    case TypeJavaScript: return "javascript";
    case TypeSymbol: return "symbol";
    case TypeJSScope: return "javascriptWithScope";
    case TypeInt32: return "int";
    case TypeTimestamp: return "timestamp";
    case TypeInt64: return "long";
    case TypeDecimal128: return "decimal";
    case TypeMaxKey: return "maxKey";
    case TypeMinKey: return "minKey";
    default: return "unknown";
  }
}

}  // namespace corvane
