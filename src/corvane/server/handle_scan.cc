// The scan handler: a collection page by page, in record order.
//
// Readers that must see every document of a large collection (a dump) read
// it in pages: each page holds the first documents, by record ID, of those
// after the last one the reader got. A page costs one pass over the
// collection under its read lock, keeping at most a page of records (their
// stored bytes are shared, not copied); the documents are rendered after the
// lock is released. A document present from the first page to the last is
// in exactly one page, whatever else changes meanwhile; one inserted or
// deleted during the scan may be in it or not.

#include <algorithm>
#include <queue>

#include "corvane/engine/document.h"
#include "corvane/engine/matching.h"
#include "corvane/engine/stored_json.h"
#include "corvane/json/document_json.h"
#include "corvane/query/filter.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;
using protocol::TextOf;

namespace {

// Documents per page when the request names no limit, and the most it may.
constexpr int32_t kDefaultScanLimit = 10000;
constexpr int32_t kMaxScanLimit = 100000;
// A page ends early once its texts pass this many bytes, so that a page of
// large documents stays far below the frame limit (texts travel in base64).
constexpr size_t kScanPageBytes = 8 << 20;

// The record ID of the "_id" in an After text: {"_id": <value>}.
Result<ObjectID> AfterID(std::string_view text) {
  Result<DocumentPtr> doc = JSONToDocValue(text);
  if (!doc.Ok()) return doc.GetStatus();
  const Value* id = (*doc)->Find("_id");
  if (id == nullptr) return Status::InvalidArgument("scan: After has no _id");
  return id->IsObjectID() ? id->AsObjectID() : DeriveRecordID(*id);
}

struct ByID {
  bool operator()(const Collection::StoredRecord& a, const Collection::StoredRecord& b) const {
    return a.id < b.id;
  }
};

}  // namespace

ReplyResponse Server::HandleScan(const protocol::ScanRequest& req) {
  monitor_.RecordOp("scan");
  std::shared_ptr<Database> db;
  {
    ReaderLock lock(&mu_);
    auto it = databases_.find(req.database);
    if (it != databases_.end()) db = it->second;
  }
  if (db == nullptr) return ErrorReply(kErrCollectionNotFound.Message());
  Result<std::shared_ptr<Collection>> coll = db->GetCollection(req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());

  std::optional<ObjectID> after;
  if (std::string_view text = TextOf(req.after); !text.empty()) {
    Result<ObjectID> id = AfterID(text);
    if (!id.Ok()) return ErrorReply(id.GetStatus().Message());
    after = *id;
  }
  std::optional<Filter> filter;
  if (std::string_view text = TextOf(req.filter); !text.empty()) {
    Result<DocumentPtr> filter_doc = JSONToDocValue(text);
    if (!filter_doc.Ok()) return ErrorReply(filter_doc.GetStatus().Message());
    Result<Filter> compiled = CompileFilter(**filter_doc);
    if (!compiled.Ok()) return ErrorReply(compiled.GetStatus().Message());
    filter = std::move(*compiled);
  }
  const size_t limit =
      static_cast<size_t>(req.limit > 0 ? std::min(req.limit, kMaxScanLimit) : kDefaultScanLimit);

  // The page's records so far, the last by ID on top.
  std::priority_queue<Collection::StoredRecord, std::vector<Collection::StoredRecord>, ByID> page;
  int64_t matched = 0;
  StoredMatcher matcher(filter ? &*filter : nullptr);
  auto visit = [&](const Collection::StoredRecord& record) {
    if (after && record.id <= *after) return;
    if (filter && !matcher.Matches(record.data)) return;
    ++matched;
    if (page.size() < limit) {
      page.push(record);
    } else if (record.id < page.top().id) {
      page.pop();
      page.push(record);
    }
  };
  if (filter) {
    (*coll)->ScanDocuments(SummaryProbeOf(*filter), visit);
  } else {
    (*coll)->ScanDocuments(visit);
  }

  std::vector<Collection::StoredRecord> records;
  records.reserve(page.size());
  while (!page.empty()) {
    records.push_back(page.top());
    page.pop();
  }
  std::reverse(records.begin(), records.end());

  protocol::RenderedDocuments rendered;
  std::string text;
  size_t bytes = 0;
  for (const Collection::StoredRecord& record : records) {
    if (bytes >= kScanPageBytes) break;
    text.clear();
    // A document JSON cannot express renders as an empty text, as in a query.
    if (!AppendJSONFromStored(record.data.Bytes(), JSONDateForm::kLog, &text).Ok()) text.clear();
    bytes += text.size();
    rendered.Add(text);
  }
  return OkReply(static_cast<int32_t>(std::min<int64_t>(matched, INT32_MAX)), std::move(rendered));
}

}  // namespace corvane
