// FieldPath: a dotted path split once, looked up many times.
//
// Lookup follows DocumentValue::Get exactly (split at every ".", empty
// segments kept, descent into embedded documents only, never into arrays)
// but does not split the text again for every document.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvane/types/document_value.h"

namespace corvane {

class FieldPath {
 public:
  explicit FieldPath(std::string_view path);

  // The value at this path in `doc`, or nullptr when it is missing.
  // Valid as long as `doc` is neither changed nor destroyed.
  const Value* Lookup(const DocumentValue& doc) const;

  // The path as written.
  const std::string& Text() const { return text_; }
  const std::vector<std::string>& Segments() const { return segments_; }

 private:
  std::string text_;
  std::vector<std::string> segments_;  // never empty
};

// Stores `value` at `path` in `root` with the rules of DocumentValue::Set,
// but copies every embedded document on the way instead of changing it, so
// documents shared with other owners stay untouched. `root` itself is
// changed: the caller owns it alone. Values are shared, not deep-copied.
// The documents copied or created are added to `fresh`; documents found in
// it belong to `root` alone and are changed in place, so several paths set
// into one root copy each embedded document once.
void SetCopyingPath(DocumentValue& root, const FieldPath& path, Value value,
                    std::unordered_set<const DocumentValue*>& fresh);

}  // namespace corvane
