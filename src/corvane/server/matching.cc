#include "corvane/server/matching.h"

namespace corvane {

std::vector<DocumentRef> FindMatchingRecords(const Collection& coll, const Filter* filter) {
  if (filter == nullptr) return coll.FindDocuments();
  DocumentPredicate matches = [filter](const Document& record) {
    return filter->Matches(*record.Data);
  };
  // An equality on a top-level field that an index covers: the index
  // yields exactly the records whose field is Equal to the operand, which
  // is what the filter's equality asks (a null operand also matches a
  // missing field, which no index holds, so it is left to the scan).
  for (const FieldPredicate& p : filter->ConjunctivePredicates()) {
    if (p.op != FieldPredicate::Op::kEq || p.path->segments().size() != 1 ||
        p.operand->IsNull()) {
      continue;
    }
    std::optional<std::vector<DocumentRef>> found =
        coll.FindByIndexEqual(p.path->segments()[0], *p.operand, matches);
    if (found) return std::move(*found);
  }
  return coll.FindDocuments(matches);
}

std::vector<DocumentPtr> FindMatchingData(const Collection& coll, const Filter* filter) {
  std::vector<DocumentRef> records = FindMatchingRecords(coll, filter);
  std::vector<DocumentPtr> data;
  data.reserve(records.size());
  for (const DocumentRef& record : records) data.push_back(record->Data);
  return data;
}

}  // namespace corvane
