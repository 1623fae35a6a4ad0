// The query and insert handlers.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "corvane/encode/encoder.h"
#include "corvane/engine/document.h"
#include "corvane/engine/matching.h"
#include "corvane/engine/stored_form.h"
#include "corvane/engine/stored_json.h"
#include "corvane/json/document_json.h"
#include "corvane/json/json_reader.h"
#include "corvane/query/filter.h"
#include "corvane/query/projection.h"
#include "corvane/query/sort_spec.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"
#include "corvane/storage/log_json.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;
using protocol::TextOf;

namespace {

// Up to this many documents, a sort with a limit keeps only the first
// skip + limit documents instead of sorting every match.
constexpr size_t kMaxPartialSort = 64;

// The query's sort; no value when the text is empty or unusable, which is
// ignored, as the protocol says.
std::optional<SortSpec> ParseQuerySort(const protocol::QueryRequest& req) {
  std::string_view text = TextOf(req.sort);
  if (text.empty()) return std::nullopt;
  Result<DocumentPtr> spec_doc = JSONToDocValue(text);
  if (!spec_doc.Ok()) return std::nullopt;
  return ParseSortSpec(**spec_doc);
}

// The number of sorted matches a reply with a limit can reach: skip + limit.
size_t WantedMatches(const protocol::QueryRequest& req) {
  return static_cast<size_t>(std::max(req.skip, 0)) + static_cast<size_t>(std::max(req.limit, 0));
}

// The part [first, last) of `count` matches in their final order that the
// reply holds, after skip and limit.
struct ReplyWindow {
  size_t first;
  size_t last;
};
ReplyWindow WindowOf(size_t count, const protocol::QueryRequest& req) {
  size_t first = req.skip > 0 ? std::min<size_t>(static_cast<size_t>(req.skip), count) : 0;
  size_t last = count;
  if (req.limit > 0) last = std::min(last, first + static_cast<size_t>(req.limit));
  return {first, last};
}

// The query's projection; no value when the text is empty or unusable,
// which is ignored.
std::optional<Projection> ParseQueryProjection(const protocol::QueryRequest& req) {
  std::string_view text = TextOf(req.projection);
  if (text.empty()) return std::nullopt;
  Result<DocumentPtr> spec_doc = JSONToDocValue(text);
  if (!spec_doc.Ok()) return std::nullopt;
  Result<Projection> parsed = ParseProjection(**spec_doc);
  if (!parsed.Ok()) return std::nullopt;
  return std::move(*parsed);
}

// The top-level fields `sort` reads: a document holding only these sorts
// as the whole document does.
std::vector<std::string> SortFields(const SortSpec& sort) {
  std::vector<std::string> fields;
  for (const SortSpec::Key& key : sort.Keys()) fields.push_back(key.path.Segments().front());
  SortFieldNames(fields);
  return fields;
}

// Leaves in `docs` the first `count` of them in the order of `sort`, by
// SortFirst's rule, holding only those: each document's sort fields are
// decoded into one scratch document and copied out only when kept.
void KeepFirstInOrder(std::vector<Collection::StoredRecord>& docs, const SortSpec& sort,
                      size_t count) {
  const std::vector<std::string> fields = SortFields(sort);
  std::vector<std::pair<DocumentPtr, Collection::StoredRecord>> kept;  // sort fields, record
  kept.reserve(count + 1);
  DocumentValue scratch;
  for (Collection::StoredRecord& doc : docs) {
    DecodeStoredFields(doc.data.Bytes(), fields, &scratch);
    const size_t at = sort.PlaceAmong(
        scratch, kept, [](const auto& k) -> const DocumentValue& { return *k.first; });
    if (at >= count) continue;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at),
                {std::make_shared<DocumentValue>(scratch), std::move(doc)});
    if (kept.size() > count) kept.pop_back();
  }
  docs.clear();
  for (auto& [fields_of_doc, doc] : kept) docs.push_back(std::move(doc));
}

// Puts `docs` in the order of `sort` (SortDocuments' stable order), from
// their sort fields alone.
void SortInOrder(std::vector<Collection::StoredRecord>& docs, const SortSpec& sort) {
  const std::vector<std::string> fields = SortFields(sort);
  std::vector<DocumentPtr> keys;
  keys.reserve(docs.size());
  std::unordered_map<const DocumentValue*, size_t> place;
  place.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    keys.push_back(DocumentValue::Make());
    DecodeStoredFields(docs[i].data.Bytes(), fields, keys.back().get());
    place.emplace(keys.back().get(), i);
  }
  sort.SortDocuments(keys);
  std::vector<Collection::StoredRecord> sorted;
  sorted.reserve(docs.size());
  for (const DocumentPtr& key : keys) sorted.push_back(std::move(docs[place.at(key.get())]));
  docs.swap(sorted);
}

// Sort, skip, limit and project the matches, rendering each straight into
// the reply's wire form; N is `matched`. Rendering stops with the failure
// reply once the frame would exceed the frame limit. A document JSON cannot express
// renders as an empty text. Only the documents the reply holds are decoded,
// and only when a projection needs their tree.
ReplyResponse BuildQueryResponse(std::vector<Collection::StoredRecord> docs, int32_t matched,
                                 const std::optional<SortSpec>& sort,
                                 const protocol::QueryRequest& req) {
  if (sort && !sort->Empty()) {
    const size_t wanted = WantedMatches(req);
    if (req.limit > 0 && wanted <= kMaxPartialSort) {
      KeepFirstInOrder(docs, *sort, wanted);
    } else {
      SortInOrder(docs, *sort);
    }
  }
  const auto [begin, end] = WindowOf(docs.size(), req);
  const std::optional<Projection> projection = ParseQueryProjection(req);
  const JSONDateForm form = ReplyFormOf(req.typed);
  constexpr size_t kAhead = 8;
  protocol::RenderedDocuments rendered;
  // One document's JSON at a time, in a buffer each thread keeps from query
  // to query; a buffer that a large document grew is given back afterwards.
  constexpr size_t kTypicalDocument = 512;
  constexpr size_t kMaxKeptText = 64 * 1024;
  thread_local std::string text;
  text.reserve(kTypicalDocument);
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) docs[i + kAhead].data.Prefetch();
    text.clear();
    const StoredDocument& doc = docs[i].data;
    const Status written = projection ? AppendJSON(*projection->Apply(*doc.Decode()), &text, form)
                                      : AppendJSONFromStored(doc.Bytes(), form, &text);
    if (!written.Ok()) text.clear();
    // The first document's size stands for the others', so that the reply
    // grows once rather than doubling its way up.
    if (i == begin) rendered.Reserve(end - begin, text.size() + text.size() / 4);
    rendered.Add(text);
    // A reply that can never be sent is not rendered further.
    const size_t frame_bytes = protocol::kMsgHeaderLen + rendered.WireSize();
    if (frame_bytes > protocol::kMaxMessageSize) {
      std::string().swap(text);
      return ReplyTooLarge(frame_bytes);
    }
  }
  if (text.capacity() > kMaxKeptText) std::string().swap(text);
  return OkReply(matched, std::move(rendered));
}

// All matches, in no particular order; N is their number.
ReplyResponse BuildQueryResponse(std::vector<Collection::StoredRecord> docs,
                                 const std::optional<SortSpec>& sort,
                                 const protocol::QueryRequest& req) {
  const auto matched = static_cast<int32_t>(docs.size());
  return BuildQueryResponse(std::move(docs), matched, sort, req);
}

// Every value of a stored document takes at least two bytes of its binary
// form (its type and the end of its name), so a document text holding more
// values than this can never be stored.
constexpr size_t kMaxStorableValues = static_cast<size_t>(kMaxDocumentSize) / 2;

// A document of an insert request, ready to be logged and stored.
struct NewRecord {
  std::shared_ptr<Document> record;
  std::string log_text;
};

// The request's documents that can be stored, in order. Elements that are
// not objects, too large or too deeply nested to encode, or not
// expressible in the log are passed over.
std::vector<NewRecord> ParseNewRecords(const protocol::BytesList& documents) {
  std::vector<NewRecord> records;
  if (!documents) return records;
  records.reserve(documents->size());
  for (const std::string& text : *documents) {
    // Too many values to store: passed over before a tree is built for it.
    if (text.size() > kMaxStorableValues && CountValueSeparators(text) >= kMaxStorableValues) {
      continue;
    }
    Result<DocumentPtr> data = JSONToDocValue(text);
    if (!data.Ok()) continue;
    std::shared_ptr<Document> record = NewDocument(*data);
    if (!CheckEncodable(*record->data).Ok()) continue;
    Result<std::string> log_text = DocValueToLogJSON(*record->data);
    if (!log_text.Ok()) continue;
    records.push_back({std::move(record), std::move(*log_text)});
  }
  return records;
}

}  // namespace

ReplyResponse Server::HandleQuery(const protocol::QueryRequest& req) {
  monitor_.RecordOp("query");
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());

  const std::optional<SortSpec> sort = ParseQuerySort(req);
  std::string_view filter_text = TextOf(req.filter);
  if (filter_text.empty()) {
    return BuildQueryResponse(FindMatchingRecords(**coll, nullptr), sort, req);
  }

  Result<DocumentPtr> filter_doc = JSONToDocValue(filter_text);
  if (!filter_doc.Ok()) return ErrorReply(filter_doc.GetStatus().Message());
  Result<Filter> filter = CompileFilter(**filter_doc);
  if (!filter.Ok()) return ErrorReply(filter.GetStatus().Message());
  // A sort with a limit may be answered by a walk in sort order.
  if (sort && req.limit > 0) {
    if (std::optional<SortedMatches> first =
            FindFirstMatchesInOrder(**coll, *filter, *sort, WantedMatches(req))) {
      return BuildQueryResponse(std::move(first->first), static_cast<int32_t>(first->matched),
                                std::nullopt, req);
    }
  }
  return BuildQueryResponse(FindMatchingRecords(**coll, &*filter), sort, req);
}

ReplyResponse Server::HandleInsert(const protocol::InsertRequest& req) {
  monitor_.RecordOp("insert");
  if (!Replicated() && Storage() == nullptr) return ErrorReply("storage not initialized");
  // Parsed before definitions_mu_ is taken: a large body then keeps no
  // definition change waiting, nor every writer queued behind it.
  std::vector<NewRecord> records = ParseNewRecords(req.documents);

  ReaderLock writing(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  if (!Replicated() && Storage() == nullptr) return ErrorReply("storage not initialized");
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());

  int32_t inserted = 0;
  for (NewRecord& record : records) {
    // The record is queued for the log after every check that could refuse
    // it and before it becomes visible: a refused document is never logged.
    // The reply waits for the sync (dispatch.cc).
    Status wal_status;
    Status status = (*coll)->InsertDocument(record.record, [&](const Document&) -> Status {
      Result<uint64_t> lsn = RecordChange(wal::kOpInsert, req.database, req.collection,
                                          record.record->id, "", std::move(record.log_text));
      if (!lsn.Ok()) wal_status = lsn.GetStatus();
      if (lsn.Ok()) NoteOwnRecord(*lsn);
      return lsn.GetStatus();
    });
    if (!wal_status.Ok()) return LogRefusal(wal_status);
    if (status.Ok()) {
      ++inserted;
    } else if (!status.Is(kErrDuplicateKey)) {
      // A live record with the same ID is passed over; a unique index
      // refusing a value ends the request.
      return ErrorReply(status.Message());
    }
  }
  return OkReply(inserted);
}

}  // namespace corvane
