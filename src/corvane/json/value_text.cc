#include "corvane/json/value_text.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "corvane/base/civil_time.h"
#include "corvane/json/json_writer.h"

namespace corvane {
namespace {

void AppendTwoDigits(int v, std::string* out) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// YYYY-MM-DDTHH:MM:SSZ, whole seconds rounded toward earlier times.
std::string DateTimeText(int64_t millis) {
  const CivilDateTime t = CivilFromMillis(millis);
  std::string out;
  int64_t year = t.date.year;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  std::string year_digits = std::to_string(year);
  if (year_digits.size() < 4) out.append(4 - year_digits.size(), '0');
  out += year_digits;
  out.push_back('-');
  AppendTwoDigits(t.date.month, &out);
  out.push_back('-');
  AppendTwoDigits(t.date.day, &out);
  out.push_back('T');
  AppendTwoDigits(t.hour, &out);
  out.push_back(':');
  AppendTwoDigits(t.minute, &out);
  out.push_back(':');
  AppendTwoDigits(t.second, &out);
  out.push_back('Z');
  return out;
}

}  // namespace

std::string ValueString(const Value& value) {
  switch (value.Type()) {
    case kTypeDouble:
      return FormatDoubleText(value.AsDouble());
    case kTypeInt32:
      return std::to_string(value.AsInt32());
    case kTypeInt64:
      return std::to_string(value.AsInt64());
    case kTypeString:
      return value.AsString();
    case kTypeBoolean:
      return value.AsBoolean() ? "true" : "false";
    case kTypeDateTime:
      return DateTimeText(value.AsDateTime());
    case kTypeNull:
      return "null";
    case kTypeObjectID:
      return value.AsObjectID().Hex();
    case kTypeBinary:
      return "Binary(" + std::to_string(value.AsBinary().subtype) + ", " +
             std::to_string(value.AsBinary().data.size()) + " bytes)";
    case kTypeRegex:
      return "/" + value.AsRegex().pattern + "/" + value.AsRegex().options;
    case kTypeTimestamp:
      return "Timestamp(" + std::to_string(value.AsTimestamp().t) + ", " +
             std::to_string(value.AsTimestamp().i) + ")";
    case kTypeDocument:
      return DocumentString(*value.AsDocument());
    default:
      return ArrayString(*value.AsArray());
  }
}

std::string DocumentString(const DocumentValue& doc) {
  Result<std::string> json = ToJSON(doc);
  return json.Ok() ? std::move(json).Value() : std::string();
}

std::string ArrayString(const ArrayValue& array) {
  std::string out = "[";
  const std::vector<Value>& elements = array.Elements();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += ValueString(elements[i]);
  }
  out += "]";
  return out;
}

}  // namespace corvane
