#include "corvane/json/document_json.h"

#include <utility>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane {

Result<DocumentPtr> JSONToDocValue(std::string_view text) {
  // An absent byte field arrives as a view without storage; the parser must
  // never see a null pointer, even for zero bytes.
  if (text.data() == nullptr) text = std::string_view("", 0);
  Result<Value> parsed = ParseJSON(text);
  if (!parsed.Ok()) return parsed.GetStatus();
  if (parsed->IsDocument()) return parsed->AsDocument();
  if (parsed->IsNull()) return DocumentValue::Make();
  return Status::InvalidArgument("json: cannot read " + std::string(TypeName(parsed->Type())) +
                                 " into a document");
}

std::string DocValueToJSON(const DocumentValue& doc, JSONDateForm form) {
  Result<std::string> text = ToJSON(doc, form);
  return text.Ok() ? std::move(*text) : std::string();
}

}  // namespace corvane
