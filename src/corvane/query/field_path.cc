/*
 * Splits a dotted path into segments once, then walks embedded documents by those segments, either
 * to read a value (Lookup) or to write one by copy-on-write (SetCopyingPath). Lookup gives nullptr
 * at the first missing or non-document step. SetCopyingPath replaces each embedded document on the
 * way with a copy recorded in `fresh`, so later calls with the same set change those copies in
 * place.
 */
#include "corvane/query/field_path.h"

#include <memory>

namespace corvane {

// Every '.' ends a segment, so "a..b" gives "a", "", "b" and an empty path gives one empty
// segment.
FieldPath::FieldPath(std::string_view path) : text_(path) {
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments_.emplace_back(path.substr(start));
      break;
    }
    segments_.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

const Value* FieldPath::Lookup(const DocumentValue& doc) const {
  const DocumentValue* current = &doc;
  const size_t last = segments_.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    const Value* step = current->Find(segments_[i]);
    // A scalar or an array on the way ends the lookup.
    if (step == nullptr || !step->IsDocument()) return nullptr;
    current = step->AsDocument().get();
  }
  return current->Find(segments_[last]);
}

void SetCopyingPath(DocumentValue& root, const FieldPath& path, Value value,
                    std::unordered_set<const DocumentValue*>& fresh) {
  const std::vector<std::string>& segments = path.Segments();
  DocumentValue* current = &root;
  const size_t last = segments.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    Value* step = current->FindMutable(segments[i]);
    if (step != nullptr && step->IsDocument() && fresh.count(step->AsDocument().get()) != 0) {
      current = step->AsDocument().get();
      continue;
    }
    // A shared document is copied shallowly, with its field values still shared; a missing field
    // or a non-document value (a number at "a" when setting "a.b") becomes a new empty document.
    DocumentPtr next = step != nullptr && step->IsDocument()
                           ? std::make_shared<DocumentValue>(*step->AsDocument())
                           : DocumentValue::Make();
    DocumentValue* raw = next.get();
    fresh.insert(raw);
    // `step` lies in `current`, which is `root` or a fresh copy, so overwriting it changes no
    // shared document.
    if (step != nullptr) {
      *step = Value::Document(std::move(next));
    } else {
      current->Put(segments[i], Value::Document(std::move(next)));
    }
    current = raw;
  }
  current->Put(segments[last], std::move(value));
}

}  // namespace corvane
