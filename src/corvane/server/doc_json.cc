/*
 * Converts between JSON text and documents, writing dates in the reply form for clients or the log
 * form for log records, and prefetches a document's memory before it is read. Prefetching goes by
 * depth: level 0 of a document touches its field array, each further level descends into the field
 * values, and an array uses one level for its element storage and another to reach what the
 * elements hold.
 */
#include "corvane/server/doc_json.h"

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane {

Result<DocumentPtr> JSONToDocValue(std::string_view text) {
  // An absent byte field arrives as a view without storage; the parser must
  // never see a null pointer, even for zero bytes.
  if (text.data() == nullptr) text = std::string_view("", 0);
  Result<Value> parsed = ParseJSON(text);
  if (!parsed.ok()) return parsed.status();
  if (parsed->IsDocument()) return parsed->AsDocument();
  if (parsed->IsNull()) return DocumentValue::Make();
  return Status::Error("json: cannot read " + std::string(TypeName(parsed->Type())) +
                       " into a document");
}

std::string DocValueToJSON(const DocumentValue& doc) {
  Result<std::string> text = ToJSON(doc, JSONDateForm::kReply);
  // Failure becomes the empty string, which no successful conversion gives, since a document
  // always writes at least its braces.
  return text.ok() ? std::move(*text) : std::string();
}

Status AppendReplyJSON(const DocumentValue& doc, std::string* out) {
  return AppendJSON(doc, out, JSONDateForm::kReply);
}

namespace {

constexpr size_t kCacheLine = 64;

void PrefetchBytes(const void* begin, size_t bytes) {
  const char* p = static_cast<const char*>(begin);
  // One prefetch per 64-byte line from the start: 200 bytes gives offsets 0, 64, 128 and 192.
  for (size_t offset = 0; offset < bytes; offset += kCacheLine) __builtin_prefetch(p + offset);
}

template <typename T>
void PrefetchArray(const std::vector<T>& items) {
  PrefetchBytes(items.data(), items.size() * sizeof(T));
}

void PrefetchValueLevel(const Value& v, int level) {
  if (v.IsString()) {
    // A string has no deeper level; only level 0 touches its bytes.
    if (level == 0) __builtin_prefetch(v.AsString().data());
  } else if (v.IsDocument()) {
    if (level == 0) {
      __builtin_prefetch(v.AsDocument().get());
    } else {
      PrefetchDocumentLevel(*v.AsDocument(), level - 1);
    }
  } else if (v.IsArray()) {
    const ArrayValue& array = *v.AsArray();
    if (level == 0) {
      __builtin_prefetch(&array);
    } else if (level == 1) {
      PrefetchArray(array.elements());
    } else {
      for (const Value& element : array.elements()) PrefetchValueLevel(element, level - 2);
    }
  }
}

}  // namespace

void PrefetchDocumentLevel(const DocumentValue& doc, int level) {
  if (level == 0) {
    PrefetchArray(doc.fields());
    return;
  }
  for (const auto& field : doc.fields()) PrefetchValueLevel(field.second, level - 1);
}

Result<std::string> DocValueToLogJSON(const DocumentValue& doc) {
  return ToJSON(doc, JSONDateForm::kLog);
}

}  // namespace corvane
