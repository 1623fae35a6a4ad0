#include "corvane/query/projection.h"

#include <algorithm>

#include "corvane/query/operand.h"

namespace corvane {
namespace {

constexpr std::string_view kIdField = "_id";

// Copies the value at `path` of `src` into `dst`, creating embedded
// documents in `dst` on the way (before the rest of the path is known to
// exist). Stops where `src` has no document or `dst` holds a non-document.
void CopyPath(DocumentValue& dst, const DocumentValue& src, const FieldPath& path) {
  const std::vector<std::string>& segments = path.Segments();
  DocumentValue* to = &dst;
  const DocumentValue* from = &src;
  const size_t last = segments.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    const Value* source_step = from->Find(segments[i]);
    if (source_step == nullptr || !source_step->IsDocument()) return;
    Value* target_step = to->FindMutable(segments[i]);
    if (target_step == nullptr) {
      DocumentPtr created = DocumentValue::Make();
      to->Put(segments[i], Value::Document(created));
      to = created.get();
    } else if (target_step->IsDocument()) {
      to = target_step->AsDocument().get();  // a deep copy made by this Apply
    } else {
      return;
    }
    from = source_step->AsDocument().get();
  }
  if (const Value* v = from->Find(segments[last])) to->Put(segments[last], v->Clone());
}

}  // namespace

Result<Projection> ParseProjection(const DocumentValue& spec) {
  Projection projection;
  bool including = false;
  bool excluding = false;
  for (const auto& [key, value] : spec.Fields()) {  // byte order
    if (key == kIdField) {
      if (value.IsBoolean() || value.IsNumeric()) projection.include_id_ = IsTruthy(value);
      continue;
    }
    if (IsTruthy(value)) {
      including = true;
      projection.included_.emplace_back(key);
    } else {
      excluding = true;
      projection.excluded_.push_back(key);
    }
  }
  if (including && excluding) return kErrInvalidProjection;
  projection.mode_ = excluding ? Projection::Mode::kExclude : Projection::Mode::kInclude;
  return projection;
}

DocumentPtr Projection::Apply(const DocumentValue& doc) const {
  return mode_ == Mode::kInclude ? ApplyInclusion(doc) : ApplyExclusion(doc);
}

DocumentPtr Projection::ApplyInclusion(const DocumentValue& doc) const {
  DocumentPtr result = DocumentValue::Make();
  for (const FieldPath& path : included_) CopyPath(*result, doc, path);
  if (include_id_) {
    if (const Value* id = doc.Find(kIdField)) result->Put(std::string(kIdField), *id);
  }
  return result;
}

DocumentPtr Projection::ApplyExclusion(const DocumentValue& doc) const {
  DocumentPtr result = DocumentValue::Make();
  result->Reserve(doc.FieldCount());
  for (const auto& [key, value] : doc.Fields()) {  // byte order, so appends stay sorted
    if (key == kIdField && !include_id_) continue;
    if (std::binary_search(excluded_.begin(), excluded_.end(), key)) continue;
    result->AppendUnsorted(key, value.Clone());
  }
  result->SortAndDeduplicate();  // already in order; keeps the builder contract
  return result;
}

}  // namespace corvane
