#include "corvane/server/matching.h"

namespace corvane {

std::vector<DocumentRef> FindMatchingRecords(const Collection& coll, const Filter* filter) {
  if (filter == nullptr) return coll.FindDocuments();
  return coll.FindDocuments([filter](const Document& record) {
    return filter->Matches(*record.Data);
  });
}

std::vector<DocumentPtr> FindMatchingData(const Collection& coll, const Filter* filter) {
  std::vector<DocumentRef> records = FindMatchingRecords(coll, filter);
  std::vector<DocumentPtr> data;
  data.reserve(records.size());
  for (const DocumentRef& record : records) data.push_back(record->Data);
  return data;
}

}  // namespace corvane
