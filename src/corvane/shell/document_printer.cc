/*
 * Writes values as indented JSON by recursive descent. IndentedWriter walks documents and lists,
 * starts each member or element on its own line through NewLine, and leaves the other scalars to
 * the JSON writer. Identifiers and date-times are rewritten as one-member objects keyed "$oid" and
 * "$date". PrintDocuments uses this for each query result, with two spaces as both prefix and
 * indent.
 */
#include "corvane/shell/document_printer.h"

#include "corvane/json/json_writer.h"
#include "corvane/shell/text.h"

namespace corvane {

namespace {

class IndentedWriter {
 public:
  // Holds views of `prefix` and `indent` and the output pointer, so the caller's strings must
  // outlive the writer. AppendIndentedJSON uses it within a single call.
  IndentedWriter(std::string_view prefix, std::string_view indent, std::string* out)
      : prefix_(prefix), indent_(indent), out_(out) {}

  void Write(const Value& value, int depth) {
    if (value.IsDocument()) {
      WriteDocument(*value.AsDocument(), depth);
    } else if (value.IsArray()) {
      WriteArray(*value.AsArray(), depth);
    } else if (value.IsObjectID()) {
      // The reader turned {"$oid": hex} into an identifier; show it as read.
      DocumentValue oid;
      oid.Put("$oid", Value::String(value.AsObjectID().Hex()));
      WriteDocument(oid, depth);
    } else if (value.IsDateTime()) {
      DocumentValue date;
      std::string text;
      // A date that cannot be formatted leaves the object empty, which prints as {}.
      if (AppendRFC3339(value.AsDateTime(), &text).Ok()) {
        date.Put("$date", Value::String(std::move(text)));
      }
      WriteDocument(date, depth);
    } else if (!AppendJSON(value, out_).Ok()) {
      *out_ += "null";  // a non-finite double: JSON has no form for it
    }
  }

 private:
  void WriteDocument(const DocumentValue& doc, int depth) {
    if (doc.Empty()) {
      *out_ += "{}";
      return;
    }
    *out_ += '{';
    const auto& fields = doc.Fields();
    // A comma follows every member but the last. Members come in the order Fields() holds them.
    for (size_t i = 0; i < fields.size(); ++i) {
      NewLine(depth + 1);
      AppendJSONString(fields[i].first, out_);
      *out_ += ": ";
      Write(fields[i].second, depth + 1);
      if (i + 1 < fields.size()) *out_ += ',';
    }
    NewLine(depth);
    *out_ += '}';
  }

  void WriteArray(const ArrayValue& array, int depth) {
    if (array.Len() == 0) {
      *out_ += "[]";
      return;
    }
    *out_ += '[';
    const auto& elements = array.Elements();
    for (size_t i = 0; i < elements.size(); ++i) {
      NewLine(depth + 1);
      Write(elements[i], depth + 1);
      if (i + 1 < elements.size()) *out_ += ',';
    }
    NewLine(depth);
    *out_ += ']';
  }

  // Every line after the first starts with prefix_ and then depth copies of indent_. The first
  // line gets neither, so the caller places it.
  void NewLine(int depth) {
    *out_ += '\n';
    *out_ += prefix_;
    for (int i = 0; i < depth; ++i) *out_ += indent_;
  }

  std::string_view prefix_;
  std::string_view indent_;
  std::string* out_;
};

}  // namespace

void AppendIndentedJSON(const Value& value, std::string_view prefix, std::string_view indent,
                        std::string* out) {
  IndentedWriter(prefix, indent, out).Write(value, 0);
}

void PrintDocuments(int32_t count, const std::vector<DocumentPtr>& documents, std::string* out) {
  if (documents.empty()) {
    *out += "No documents found\n";
    return;
  }
  // The header shows `count` as given, which may differ from documents.size(); the numbering
  // follows the list, starting at 1.
  AppendFormat(out, "[Found {} document(s)]\n", count);
  for (size_t i = 0; i < documents.size(); ++i) {
    AppendFormat(out, "--- Document {} ---\n", i + 1);
    // With two spaces as prefix and indent, members sit four spaces in and the closing brace two.
    AppendIndentedJSON(Value::Document(documents[i]), "  ", "  ", out);
    *out += '\n';
  }
}

}  // namespace corvane
