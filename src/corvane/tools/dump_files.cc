/*
 * Converts dump metadata between JSON text and the DumpCollection and DumpIndex structs, and turns
 * names into file-name-safe strings. Encoding builds a document with "database", "collection" and
 * an "indexes" array. Both decoders parse the JSON, then share ReadIndexes, so a missing or
 * mistyped field fails the same way in each, as Corruption.
 */
#include "corvane/tools/dump_files.h"

#include <fmt/format.h>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane {

namespace {

bool KeptInFileName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A null or non-array list is corruption, so a document without "indexes" is refused. One bad
// element fails the whole list. Indexes keep their order in the array.
Result<std::vector<DumpIndex>> ReadIndexes(const Value* list) {
  if (list == nullptr || !list->IsArray()) return Status::Corruption("\"indexes\" is not a list");
  std::vector<DumpIndex> indexes;
  for (const Value& element : list->AsArray()->Elements()) {
    if (!element.IsDocument()) return Status::Corruption("an index is not an object");
    const DocumentValue& doc = *element.AsDocument();
    const Value* name = doc.Find("name");
    const Value* keys = doc.Find("keys");
    const Value* unique = doc.Find("unique");
    if (name == nullptr || !name->IsString() || keys == nullptr || !keys->IsDocument() ||
        unique == nullptr || !unique->IsBoolean()) {
      return Status::Corruption(
          "an index lacks a string \"name\", an object \"keys\" or a boolean "
          "\"unique\"");
    }
    indexes.push_back({name->AsString(), keys->AsDocument(), unique->AsBoolean()});
  }
  return indexes;
}

}  // namespace

std::string DumpFileName(std::string_view name) {
  // No non-empty name yields "%" alone, because every escape has two hex digits after the '%'.
  // That keeps the empty name distinct.
  if (name.empty()) return "%";
  std::string out;
  // Only ASCII letters, digits, '_' and '-' are kept. Every other byte becomes '%' plus two
  // uppercase hex digits, '%' itself included. For example, "a.b" becomes "a%2Eb".
  for (char ch : name) {
    // The unsigned cast makes a byte above 0x7F format as two hex digits, for example 0xE9 as
    // "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInFileName(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> EncodeDumpCollection(const DumpCollection& c) {
  auto doc = DocumentValue::Make();
  doc->Put("database", Value::String(c.database));
  doc->Put("collection", Value::String(c.collection));
  auto indexes = ArrayValue::Make();
  for (const DumpIndex& index : c.indexes) {
    auto entry = DocumentValue::Make();
    entry->Put("name", Value::String(index.name));
    entry->Put("keys", Value::Document(index.keys));
    entry->Put("unique", Value::Boolean(index.unique));
    indexes->MutableElements().push_back(Value::Document(entry));
  }
  doc->Put("indexes", Value::Array(indexes));
  return ToJSON(*doc, JSONDateForm::kLog);
}

Result<DumpCollection> DecodeDumpCollection(std::string_view text) {
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  if (!doc.Ok()) return doc.GetStatus();
  const Value* database = (*doc)->Find("database");
  const Value* collection = (*doc)->Find("collection");
  if (database == nullptr || !database->IsString() || collection == nullptr ||
      !collection->IsString()) {
    return Status::Corruption("no string \"database\" and \"collection\"");
  }
  // Find returns null when "indexes" is absent, and ReadIndexes rejects that.
  Result<std::vector<DumpIndex>> indexes = ReadIndexes((*doc)->Find("indexes"));
  if (!indexes.Ok()) return indexes.GetStatus();
  return DumpCollection{database->AsString(), collection->AsString(), std::move(*indexes)};
}

Result<std::vector<DumpIndex>> DecodeIndexDefinitions(std::string_view text) {
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  if (!doc.Ok()) return doc.GetStatus();
  return ReadIndexes((*doc)->Find("indexes"));
}

}  // namespace corvane
