// Helpers for the query-language tests: documents and values written as
// JSON text (every number a double, as from clients).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/types/document_value.h"

namespace corvane::test {

inline DocumentPtr Doc(std::string_view json) {
  Result<DocumentPtr> doc = ParseJSONDocument(json);
  EXPECT_TRUE(doc.Ok()) << json << ": " << doc.GetStatus().Message();
  return doc.Ok() ? *doc : DocumentValue::Make();
}

inline Value Val(std::string_view json) {
  Result<Value> v = ParseJSON(json);
  EXPECT_TRUE(v.Ok()) << json << ": " << v.GetStatus().Message();
  return v.Ok() ? *v : Value::Null();
}

inline std::vector<DocumentPtr> Docs(std::string_view json_array) {
  std::vector<DocumentPtr> docs;
  const Value array = Val(json_array);
  if (!array.IsArray()) return docs;
  for (const Value& v : array.AsArray()->Elements()) docs.push_back(v.AsDocument());
  return docs;
}

inline std::string Json(const DocumentValue& doc) {
  Result<std::string> text = ToJSON(doc);
  return text.Ok() ? *text : "<unwritable: " + text.GetStatus().Message() + ">";
}

inline std::string Json(const std::vector<DocumentPtr>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += ",";
    out += Json(*docs[i]);
  }
  return out + "]";
}

// A document with one field holding `v` (for kinds JSON cannot express).
inline DocumentPtr DocWith(std::string_view name, Value v) {
  DocumentPtr doc = DocumentValue::Make();
  doc->Put(std::string(name), std::move(v));
  return doc;
}

}  // namespace corvane::test
