// The update and delete handlers.
//
// Each changed document gets one log record, numbered and queued under the
// collection's lock after the change was computed and before it becomes
// visible: a change the log refuses does not happen. The reply waits until
// the records are synced (dispatch.cc), after the lock is released.
//
// The records are found before the lock is taken, so each is tested against
// the filter again under it: a record another writer changed meanwhile so
// that it no longer matches is left alone.
//
// An update whose result would encode over kMaxDocumentSize ends the request
// with kErrDocumentTooLarge, as an insert of that document is refused; the
// records changed before it in a multi-document update stay changed.

#include <fmt/format.h>

#include "corvane/base/logger.h"
#include "corvane/encode/encoder.h"
#include "corvane/engine/matching.h"
#include "corvane/json/document_json.h"
#include "corvane/query/filter.h"
#include "corvane/query/update_operator.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"
#include "corvane/storage/log_json.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;
using protocol::TextOf;

namespace {

const Status kErrNoLongerMatches = Status::Error("document no longer matches the filter");

Result<Filter> CompileFilterText(std::string_view text) {
  Result<DocumentPtr> doc = JSONToDocValue(text);
  if (!doc.Ok()) return doc.GetStatus();
  return CompileFilter(**doc);
}

}  // namespace

ReplyResponse Server::HandleUpdate(const protocol::UpdateRequest& req) {
  monitor_.RecordOp("update");
  // Parsed and compiled before definitions_mu_ is taken (see HandleInsert).
  Result<DocumentPtr> filter_doc = JSONToDocValue(TextOf(req.filter));
  if (!filter_doc.Ok()) return ErrorReply(filter_doc.GetStatus().Message());
  Result<DocumentPtr> update_doc = JSONToDocValue(TextOf(req.update));
  if (!update_doc.Ok()) return ErrorReply(update_doc.GetStatus().Message());
  Result<Filter> filter = CompileFilter(**filter_doc);
  if (!filter.Ok()) return ErrorReply(filter.GetStatus().Message());
  Result<std::unique_ptr<UpdateOperator>> update = UpdateCompiler(**update_doc);
  if (!update.Ok()) return ErrorReply(update.GetStatus().Message());

  ReaderLock writing(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());

  int32_t updated = 0;
  Status wal_status;
  for (const Collection::StoredRecord& match : FindMatchingRecords(**coll, &*filter)) {
    if (!req.multi && updated > 0) break;
    DocumentPtr old_data;
    Status status = (*coll)->UpdateDocument(
        match.id,
        // The new data: a copy of the record's current data with the
        // operators applied.
        [&](const Document& current) -> Result<DocumentPtr> {
          // Another writer may have changed the record since it matched.
          if (!filter->Matches(*current.data)) return kErrNoLongerMatches;
          old_data = current.data;
          DocumentPtr copy = current.data->Clone();
          CORVANE_RETURN_IF_ERROR((*update)->Apply(*copy));
          // A document too large for an insert cannot be made by an update.
          if (EncodedSize(*copy) > kMaxDocumentSize) return kErrDocumentTooLarge;
          return copy;
        },
        // A result JSON cannot express (an infinite double) is refused.
        [&](const Document& updated) -> Status {
          Result<std::string> old_text = DocValueToLogJSON(*old_data);
          if (!old_text.Ok()) return old_text.GetStatus();
          Result<std::string> new_text = DocValueToLogJSON(*updated.data);
          if (!new_text.Ok()) return new_text.GetStatus();
          Result<uint64_t> lsn =
              RecordChange(wal::kOpUpdate, req.database, req.collection, updated.id,
                           std::move(*old_text), std::move(*new_text));
          if (!lsn.Ok()) Log("[Server] WAL update failed: {}", lsn.GetStatus().Message());
          if (lsn.Ok()) NoteOwnRecord(*lsn);
          wal_status = lsn.GetStatus();
          return lsn.GetStatus();
        });
    // A change the log did not take is an error for the client, never a
    // smaller count.
    if (!wal_status.Ok()) return LogRefusal(wal_status);
    // A result too large to store ends the request with the insert's
    // error; the record is unchanged and nothing was logged for it.
    if (status.Is(kErrDocumentTooLarge)) return ErrorReply(status.Message());
    // A record deleted or changed so that it no longer matches meanwhile,
    // a failing operator or a result that cannot be logged leave the record
    // unchanged and uncounted; the next match is tried.
    if (status.Ok()) ++updated;
  }
  return OkReply(updated);
}

ReplyResponse Server::HandleDelete(const protocol::DeleteRequest& req) {
  monitor_.RecordOp("delete");
  Result<Filter> filter = CompileFilterText(TextOf(req.filter));
  if (!filter.Ok()) return ErrorReply(filter.GetStatus().Message());
  ReaderLock writing(&definitions_mu_);
  if (Status writable = CheckWritable(); !writable.Ok()) return ErrorReply(writable.Message());
  Result<std::shared_ptr<Collection>> coll = GetOrCreateColl(req.database, req.collection);
  if (!coll.Ok()) return ErrorReply(coll.GetStatus().Message());

  int32_t deleted = 0;
  Status wal_status;
  for (const Collection::StoredRecord& match : FindMatchingRecords(**coll, &*filter)) {
    if (req.just_one && deleted > 0) break;
    Status status = (*coll)->DeleteDocument(match.id, [&](const Document& current) -> Status {
      // Another writer may have changed the record since it matched.
      if (!filter->Matches(*current.data)) return kErrNoLongerMatches;
      if (!Replicated() && Storage() == nullptr) {
        return wal_status = Status::Error("storage not initialized");
      }
      Result<std::string> old_text = DocValueToLogJSON(*current.data);
      if (!old_text.Ok()) return old_text.GetStatus();
      Result<uint64_t> lsn = RecordChange(wal::kOpDelete, req.database, req.collection, current.id,
                                          std::move(*old_text), "");
      if (!lsn.Ok()) Log("[Server] WAL delete failed: {}", lsn.GetStatus().Message());
      if (lsn.Ok()) NoteOwnRecord(*lsn);
      wal_status = lsn.GetStatus();
      return lsn.GetStatus();
    });
    if (!wal_status.Ok()) return LogRefusal(wal_status);
    // A record deleted or changed so that it no longer matches meanwhile is
    // not counted.
    if (status.Ok()) ++deleted;
  }
  return OkReply(deleted);
}

}  // namespace corvane
