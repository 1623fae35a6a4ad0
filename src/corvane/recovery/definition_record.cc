/*
 * Writes index definitions and index drops as small JSON objects and reads them back. Definitions
 * are decoded with LogJSONToDocValue in the record's own format, drops with ParseJSONDocument;
 * either decoder returns Corruption when a field is missing or of the wrong kind, and passes a
 * parse failure on unchanged.
 */
#include "corvane/recovery/definition_record.h"

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/storage/log_json.h"

namespace corvane {

std::string EncodeIndexDefinition(std::string_view name, std::string_view keys_json, bool unique) {
  std::string out = "{\"keys\":";
  // The key document's log text is spliced in verbatim, and decoding later requires it to read
  // back as a document.
  out += keys_json;
  out += ",\"name\":";
  AppendJSONString(name, &out);
  out += unique ? ",\"unique\":true}" : ",\"unique\":false}";
  return out;
}

Result<IndexDefinition> DecodeIndexDefinition(std::string_view text, uint8_t format) {
  Result<DocumentPtr> doc = LogJSONToDocValue(text, format);
  if (!doc.Ok()) return doc.GetStatus();
  const Value* name = (*doc)->Find("name");
  const Value* keys = (*doc)->Find("keys");
  const Value* unique = (*doc)->Find("unique");
  if (name == nullptr || !name->IsString() || keys == nullptr || !keys->IsDocument() ||
      unique == nullptr || !unique->IsBoolean()) {
    return Status::Corruption("malformed index definition");
  }
  return IndexDefinition{name->AsString(), keys->AsDocument(), unique->AsBoolean()};
}

std::string EncodeIndexName(std::string_view name) {
  std::string out = "{\"name\":";
  AppendJSONString(name, &out);
  out += "}";
  return out;
}

Result<std::string> DecodeIndexName(std::string_view text) {
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  if (!doc.Ok()) return doc.GetStatus();
  const Value* name = (*doc)->Find("name");
  if (name == nullptr || !name->IsString()) {
    return Status::Corruption("malformed index drop record");
  }
  return name->AsString();
}

}  // namespace corvane
