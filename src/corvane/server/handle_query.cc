// The query and insert handlers.

#include <algorithm>

#include <fmt/format.h>

#include "corvane/encode/encoder.h"
#include "corvane/engine/document.h"
#include "corvane/engine/stored_form.h"
#include "corvane/engine/stored_json.h"
#include "corvane/query/filter.h"
#include "corvane/query/projection.h"
#include "corvane/query/sort_spec.h"
#include "corvane/server/doc_json.h"
#include "corvane/server/matching.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;

namespace {

// Up to this many documents, a sort with a limit keeps only the first
// skip + limit documents instead of sorting every match.
constexpr size_t kMaxPartialSort = 64;

// The query's sort; no value when the text is empty or unusable, which is
// ignored, as the protocol says.
std::optional<SortSpec> ParseQuerySort(const protocol::QueryRequest& req) {
  std::string_view text = TextOf(req.Sort);
  if (text.empty()) return std::nullopt;
  Result<DocumentPtr> spec_doc = JSONToDocValue(text);
  if (!spec_doc.ok()) return std::nullopt;
  return ParseSortSpec(**spec_doc);
}

// The number of sorted matches a reply with a limit can reach: skip + limit.
size_t WantedMatches(const protocol::QueryRequest& req) {
  return static_cast<size_t>(std::max(req.Skip, 0)) + static_cast<size_t>(std::max(req.Limit, 0));
}

// The part [first, last) of `count` matches in their final order that the
// reply holds, after skip and limit.
struct ReplyWindow {
  size_t first;
  size_t last;
};
ReplyWindow WindowOf(size_t count, const protocol::QueryRequest& req) {
  size_t first = req.Skip > 0 ? std::min<size_t>(static_cast<size_t>(req.Skip), count) : 0;
  size_t last = count;
  if (req.Limit > 0) last = std::min(last, first + static_cast<size_t>(req.Limit));
  return {first, last};
}

// The query's projection; no value when the text is empty or unusable,
// which is ignored.
std::optional<Projection> ParseQueryProjection(const protocol::QueryRequest& req) {
  std::string_view text = TextOf(req.Projection);
  if (text.empty()) return std::nullopt;
  Result<DocumentPtr> spec_doc = JSONToDocValue(text);
  if (!spec_doc.ok()) return std::nullopt;
  Result<Projection> parsed = ParseProjection(**spec_doc);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// Adds one document's text to the reply; a document JSON cannot express
// renders as an empty text. The first document's size stands for the
// others', so that the reply grows once rather than doubling its way up.
template <typename Render>
void AddRendered(const Render& render, size_t documents, std::string* text,
                 protocol::RenderedDocuments* rendered) {
  text->clear();
  if (!render(text).ok()) text->clear();
  if (rendered->size() == 0) rendered->Reserve(documents, text->size() + text->size() / 4);
  rendered->Add(*text);
}

// Skip, limit and project `docs`, which are in their final order, and
// render them straight into the reply's wire form; N is `matched`.
// Projection builds new documents; the others are rendered as they are.
ReplyResponse RenderQueryReply(const std::vector<DocumentPtr>& docs, int32_t matched,
                               const protocol::QueryRequest& req) {
  const auto [begin, end] = WindowOf(docs.size(), req);
  const std::optional<Projection> projection = ParseQueryProjection(req);

  // Each document's parts lie apart in memory, one pointer below another.
  // Documents are rendered in groups: each level's loads are started for
  // the whole group before the next level reads what they bring, so that
  // the loads of a group overlap.
  constexpr size_t kGroup = 16;
  protocol::RenderedDocuments rendered;
  std::string text;  // one document's JSON at a time
  for (size_t first = begin; first < end; first += kGroup) {
    const size_t last = std::min(end, first + kGroup);
    for (size_t i = first; i < last; ++i) __builtin_prefetch(docs[i].get());
    for (int level = 0; level < kPrefetchLevels; ++level) {
      for (size_t i = first; i < last; ++i) PrefetchDocumentLevel(*docs[i], level);
    }
    for (size_t i = first; i < last; ++i) {
      AddRendered(
          [&](std::string* out) {
            return projection ? AppendReplyJSON(*projection->Apply(*docs[i]), out)
                              : AppendReplyJSON(*docs[i], out);
          },
          end - begin, &text, &rendered);
    }
  }
  return OkReply(matched, std::move(rendered));
}

// The same for stored matches that need neither sorting nor projection:
// each is rendered from its bytes, without a tree.
ReplyResponse RenderStoredReply(const std::vector<StoredDocument>& docs, int32_t matched,
                                const protocol::QueryRequest& req) {
  const auto [begin, end] = WindowOf(docs.size(), req);
  constexpr size_t kAhead = 8;
  protocol::RenderedDocuments rendered;
  std::string text;
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) docs[i + kAhead].Prefetch();
    AddRendered([&](std::string* out) { return AppendReplyJSONFromStored(docs[i].bytes(), out); },
                end - begin, &text, &rendered);
  }
  return OkReply(matched, std::move(rendered));
}

// Sort, skip, limit and project the matches; N is `matched`.
ReplyResponse BuildQueryResponse(std::vector<DocumentPtr> docs, int32_t matched,
                                 const std::optional<SortSpec>& sort,
                                 const protocol::QueryRequest& req) {
  if (sort && !sort->empty()) {
    const size_t wanted = WantedMatches(req);
    if (req.Limit > 0 && wanted <= kMaxPartialSort) {
      sort->SortFirst(docs, wanted);
    } else {
      sort->SortDocuments(docs);
    }
  }
  return RenderQueryReply(docs, matched, req);
}

// The same for stored matches: those that need no sort or projection are
// rendered from their bytes, the others decoded first.
ReplyResponse BuildStoredQueryResponse(const std::vector<StoredDocument>& stored, int32_t matched,
                                       const std::optional<SortSpec>& sort,
                                       const protocol::QueryRequest& req) {
  if ((!sort || sort->empty()) && TextOf(req.Projection).empty()) {
    return RenderStoredReply(stored, matched, req);
  }
  std::vector<DocumentPtr> docs;
  docs.reserve(stored.size());
  for (const StoredDocument& doc : stored) docs.push_back(doc.Decode());
  return BuildQueryResponse(std::move(docs), matched, sort, req);
}

// All stored matches, in no particular order; N is their number.
ReplyResponse BuildStoredQueryResponse(const std::vector<StoredDocument>& stored,
                                       const std::optional<SortSpec>& sort,
                                       const protocol::QueryRequest& req) {
  return BuildStoredQueryResponse(stored, static_cast<int32_t>(stored.size()), sort, req);
}

}  // namespace

ReplyResponse Server::HandleQuery(const protocol::QueryRequest& req) {
  monitor_.RecordOp("query");
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.Database, req.Collection);
  if (!coll.ok()) return ErrorReply(coll.status().message());

  const std::optional<SortSpec> sort = ParseQuerySort(req);
  std::string_view filter_text = TextOf(req.Filter);
  if (filter_text.empty()) {
    return BuildStoredQueryResponse(ScanMatchingStored(**coll, nullptr), sort, req);
  }

  Result<DocumentPtr> filter_doc = JSONToDocValue(filter_text);
  if (!filter_doc.ok()) return ErrorReply(filter_doc.status().message());
  Result<Filter> filter = CompileFilter(**filter_doc);
  if (!filter.ok()) return ErrorReply(filter.status().message());
  // A sort with a limit may be answered by a walk in sort order.
  if (sort && req.Limit > 0) {
    if (std::optional<SortedMatches> first =
            FindFirstMatchesInOrder(**coll, *filter, *sort, WantedMatches(req))) {
      return BuildStoredQueryResponse(first->first, static_cast<int32_t>(first->matched),
                                      std::nullopt, req);
    }
  }
  if (std::optional<std::vector<Collection::StoredRecord>> found =
          FindMatchingByIndex(**coll, *filter)) {
    std::vector<StoredDocument> docs;
    docs.reserve(found->size());
    for (Collection::StoredRecord& record : *found) docs.push_back(std::move(record.data));
    return BuildStoredQueryResponse(docs, sort, req);
  }
  return BuildStoredQueryResponse(ScanMatchingStored(**coll, &*filter), sort, req);
}

ReplyResponse Server::HandleInsert(const protocol::InsertRequest& req) {
  monitor_.RecordOp("insert");
  std::shared_lock writing(definitions_mu_);
  if (Status writable = CheckWritable(); !writable.ok()) return ErrorReply(writable.message());
  Engine* engine = storage();
  if (engine == nullptr) return ErrorReply("storage not initialized");
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.Database, req.Collection);
  if (!coll.ok()) return ErrorReply(coll.status().message());

  int32_t inserted = 0;
  if (!req.Documents) return OkReply(0);
  for (const std::string& text : *req.Documents) {
    // Elements that are not objects, too large or too deeply nested to
    // encode, or not expressible in the log are passed over.
    Result<DocumentPtr> data = JSONToDocValue(text);
    if (!data.ok()) continue;
    std::shared_ptr<Document> record = NewDocument(*data);
    if (!Encode(*record->Data).ok()) continue;
    Result<std::string> log_text = DocValueToLogJSON(*record->Data);
    if (!log_text.ok()) continue;

    // The record is queued for the log after every check that could refuse
    // it and before it becomes visible: a refused document is never logged.
    // The reply waits for the sync (dispatch.cc).
    Status wal_status;
    Status status = (*coll)->InsertDocument(record, [&](const Document&) -> Status {
      Result<uint64_t> lsn = engine->SubmitWAL(wal::OpInsert, req.Database, req.Collection,
                                               record->ID, "", std::move(*log_text));
      if (!lsn.ok()) wal_status = lsn.status();
      return lsn.status();
    });
    if (!wal_status.ok()) {
      return ErrorReply(fmt::format("WAL write failed: {}", wal_status.message()));
    }
    if (status.ok()) {
      ++inserted;
    } else if (status.message() != ErrDuplicateKey.message()) {
      // A live record with the same ID is passed over; a unique index
      // refusing a value ends the request.
      return ErrorReply(status.message());
    }
  }
  return OkReply(inserted);
}

}  // namespace corvane
