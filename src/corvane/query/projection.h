// Projection: a parsed projection document such as {"name": 1, "_id": 0}.
//
// Keys other than "_id" either all include (truthy values: true, non-zero
// numbers, and any other kind) or all exclude (false, 0); mixing them is
// kErrInvalidProjection. "_id" never counts as either: a boolean or number
// decides whether the result keeps the document's "_id", any other kind
// leaves it kept.
//
// Inclusion mode copies each included (possibly dotted) path into a new
// document; a dotted path creates its embedded documents as it goes, so a
// path whose last step is missing leaves an empty embedded document behind.
// Exclusion mode copies every top-level field not named in the projection;
// a dotted key there only matches a top-level field of exactly that name.
//
// Apply reads the source document and never changes it; the result is a new
// document whose values are deep copies (except "_id" in inclusion mode), so
// changing it cannot reach the source. A Projection is read-only after
// parsing and may be shared between threads; it shares nothing with the
// projection document.
#pragma once

#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/query/field_path.h"
#include "corvane/types/document_value.h"

namespace corvane {

class Projection {
 public:
  enum class Mode { kInclude = 1, kExclude = 2 };

  Mode GetMode() const { return mode_; }
  bool IncludeId() const { return include_id_; }

  DocumentPtr Apply(const DocumentValue& doc) const;

 private:
  friend Result<Projection> ParseProjection(const DocumentValue& spec);
  Projection() = default;

  DocumentPtr ApplyInclusion(const DocumentValue& doc) const;
  DocumentPtr ApplyExclusion(const DocumentValue& doc) const;

  Mode mode_ = Mode::kInclude;
  bool include_id_ = true;
  // Inclusion: the truthy keys other than "_id", in byte order.
  std::vector<FieldPath> included_;
  // Exclusion: the falsy keys (other than "_id"), in byte order.
  std::vector<std::string> excluded_;
};

Result<Projection> ParseProjection(const DocumentValue& spec);

}  // namespace corvane
