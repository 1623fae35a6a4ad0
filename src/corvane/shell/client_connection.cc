/*
 * Implements the out-of-line ShellClient methods by forwarding each one to the owned Client. Every
 * string_view parameter is first copied into a std::string, and documents, pipelines, flags and
 * transaction ids pass through unchanged. Each Result or Status the Client returns goes back to
 * the caller as it came, with no retry or translation. Query is the one call that reshapes its
 * input: it unpacks FindOptions into separate arguments.
 */
#include "corvane/shell/client_connection.h"

namespace corvane {

namespace {

// Copies a view into an owned string, because each Client call below is handed std::string values
// rather than views.
std::string S(std::string_view text) { return std::string(text); }

}  // namespace

Result<QueryResult> ClientConnection::Query(std::string_view db, std::string_view coll,
                                            const DocumentPtr& filter, const FindOptions& options) {
  // FindOptions is flattened here: the Client takes sort, projection, skip and limit as separate
  // arguments, in this order.
  return client_.Query(S(db), S(coll), filter, options.sort, options.projection, options.skip,
                       options.limit);
}

Result<int32_t> ClientConnection::Insert(std::string_view db, std::string_view coll,
                                         const std::vector<DocumentPtr>& documents) {
  return client_.Insert(S(db), S(coll), documents);
}

Result<int32_t> ClientConnection::Update(std::string_view db, std::string_view coll,
                                         const DocumentPtr& filter, const DocumentPtr& update,
                                         bool multi) {
  // `multi` passes through unchanged; UpdateOne and UpdateMany in the session differ only in this
  // flag.
  return client_.Update(S(db), S(coll), filter, update, multi);
}

Result<int32_t> ClientConnection::Delete(std::string_view db, std::string_view coll,
                                         const DocumentPtr& filter, bool just_one) {
  // `just_one` passes through unchanged, so deleteOne and deleteMany share this one path.
  return client_.Delete(S(db), S(coll), filter, just_one);
}

Result<CommandResult> ClientConnection::SendCommand(std::string_view db, std::string_view command,
                                                    const DocumentPtr& args) {
  return client_.SendCommand(S(db), S(command), args);
}

Status ClientConnection::CreateIndex(std::string_view db, std::string_view coll,
                                     std::string_view name, const DocumentPtr& keys, bool unique) {
  return client_.CreateIndex(S(db), S(coll), S(name), keys, unique);
}

Status ClientConnection::DropIndex(std::string_view db, std::string_view coll,
                                   std::string_view name) {
  return client_.DropIndex(S(db), S(coll), S(name));
}

Result<QueryResult> ClientConnection::Aggregate(std::string_view db, std::string_view coll,
                                                const ArrayPtr& pipeline) {
  return client_.Aggregate(S(db), S(coll), pipeline);
}

Result<uint64_t> ClientConnection::BeginTransaction(std::string_view db) {
  // Only the database name is sent; the returned id is what CommitTransaction and AbortTransaction
  // take as `tx_id`.
  return client_.BeginTransaction(S(db));
}

Status ClientConnection::CommitTransaction(std::string_view db, uint64_t tx_id) {
  // `tx_id` is passed through unchanged; nothing here checks it against an earlier
  // BeginTransaction.
  return client_.CommitTransaction(S(db), tx_id);
}

Status ClientConnection::AbortTransaction(std::string_view db, uint64_t tx_id) {
  return client_.AbortTransaction(S(db), tx_id);
}

Result<DocumentPtr> ClientConnection::Authenticate(std::string_view user,
                                                   std::string_view password) {
  // User and password are copied into strings for the Client; this wrapper keeps no copy of them.
  return client_.Authenticate(S(user), S(password));
}

}  // namespace corvane
