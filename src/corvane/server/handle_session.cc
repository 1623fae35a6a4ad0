// The per-connection handlers (transactions, authentication) and statistics.
//
// A connection's entries in client_txns_ and client_auth_ are only read or
// changed by the connection's own thread; mu_ protects the maps against the
// other connections and is never held across a database or transaction call.

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "corvane/base/logger.h"
#include "corvane/json/json_writer.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;

namespace {

// Error texts FindClientTxn returns: the first when the connection has no open transaction, the
// second when its open transaction has a different ID from the one the request names.
constexpr std::string_view kNoActiveTransaction = "no active transaction";
constexpr std::string_view kTransactionIDMismatch = "transaction ID mismatch";

}  // namespace

// Begins a transaction in the named database and makes it the connection's open one. A transaction
// the connection already had open is replaced, then aborted and ended once mu_ is released.
ReplyResponse Server::HandleBeginTx(const protocol::BeginTxRequest& req, int32_t conn_id) {
  Result<std::shared_ptr<Database>> db = GetOrCreateDB(req.database);
  if (!db.Ok()) return ErrorReply(db.GetStatus().Message());
  std::shared_ptr<Transaction> tx = (*db)->BeginTransaction();
  const uint64_t id = tx->ID();
  // Holds the displaced state so that AbandonTxn runs after the lock scope, keeping mu_ unheld
  // across transaction calls.
  std::optional<ClientTxnState> replaced;
  {
    WriterLock lock(&mu_);
    // try_emplace adds an entry only when conn_id has none; otherwise the old state is moved out
    // and the entry is overwritten with the new one.
    auto [it, inserted] = client_txns_.try_emplace(conn_id, ClientTxnState{tx, req.database});
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = ClientTxnState{std::move(tx), req.database};
    }
  }
  if (replaced) AbandonTxn(*replaced);
  // The reply carries the new ID, e.g. an ID of 7 gives {"txID":7}.
  return OkReply(0, {fmt::format("{{\"txID\":{}}}", id)});
}

// The connection's open transaction when its id is `tx_id`, or the error
// reply to send.
Result<Server::ClientTxnState> Server::FindClientTxn(int32_t conn_id, uint64_t tx_id) {
  // The entry is returned as a copy, so the caller works with the transaction after mu_ is
  // released.
  ReaderLock lock(&mu_);
  auto it = client_txns_.find(conn_id);
  if (it == client_txns_.end()) return Status::InvalidArgument(std::string(kNoActiveTransaction));
  if (it->second.tx->ID() != tx_id) {
    return Status::InvalidArgument(std::string(kTransactionIDMismatch));
  }
  return it->second;
}

void Server::EndClientTxn(int32_t conn_id, const ClientTxnState& state) {
  // The entry in client_txns_ is erased even when the database cannot be got.
  Result<std::shared_ptr<Database>> db = GetOrCreateDB(state.db_name);
  if (db.Ok()) (*db)->EndTransaction(state.tx->ID());
  WriterLock lock(&mu_);
  client_txns_.erase(conn_id);
}

// Aborts and ends a transaction that is no longer in client_txns_. The database is only looked up
// in databases_, so a database that is gone is not created again.
void Server::AbandonTxn(const ClientTxnState& state) {
  state.tx->Abort();
  std::shared_ptr<Database> db;
  {
    ReaderLock lock(&mu_);
    if (auto it = databases_.find(state.db_name); it != databases_.end()) db = it->second;
  }
  if (db != nullptr) db->EndTransaction(state.tx->ID());
}

ReplyResponse Server::HandleCommitTx(const protocol::CommitTxRequest& req, int32_t conn_id) {
  Result<ClientTxnState> state = FindClientTxn(conn_id, req.tx_id);
  if (!state.Ok()) return ErrorReply(state.GetStatus().Message());
  // On a failed commit the entry stays in client_txns_, so the client can still abort it by ID.
  if (Status committed = state->tx->Commit(); !committed.Ok()) {
    return ErrorReply(committed.Message());
  }
  EndClientTxn(conn_id, *state);
  return OkReply(0);
}

ReplyResponse Server::HandleAbortTx(const protocol::AbortTxRequest& req, int32_t conn_id) {
  Result<ClientTxnState> state = FindClientTxn(conn_id, req.tx_id);
  if (!state.Ok()) return ErrorReply(state.GetStatus().Message());
  // Abort comes before EndClientTxn, which only ends the transaction and drops the entry.
  state->tx->Abort();
  EndClientTxn(conn_id, *state);
  return OkReply(0);
}

ReplyResponse Server::HandleAuth(const protocol::AuthRequest& req, int32_t conn_id) {
  std::string address;
  int failures = 0;
  {
    // A connection missing from clients_ gets an empty address and zero failures, so the throttle
    // is given no earlier count for it.
    ReaderLock lock(&mu_);
    if (auto it = clients_.find(conn_id); it != clients_.end()) {
      address = it->second.address;
      failures = it->second.auth_failures;
    }
  }
  // After repeated failures, every attempt waits first (auth_throttle.h).
  // The connection's own thread waits, holding no lock.
  if (auto wait = auth_throttle_.DelayBefore(failures, address); wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
  std::optional<User> user = CheckPassword(req.username, req.password);
  if (!user) {
    auth_throttle_.RecordFailure(address);
    {
      WriterLock lock(&mu_);
      // The failure count kept per connection feeds the delay of that connection's next attempt.
      ++clients_[conn_id].auth_failures;
    }
    std::string name;
    // The name is cut to its first 256 bytes and JSON-quoted, so the log line holds a bounded,
    // escaped name.
    AppendJSONString(std::string_view(req.username).substr(0, 256), &name);
    Log("[Auth] Authentication failed for user {} from {}", name,
        address.empty() ? "an unknown address" : address);
    return ErrorReply("authentication failed");
  }
  std::string reply;
  reply += "{\"role\":";
  AppendJSONString(user->role, &reply);
  reply += ",\"username\":";
  AppendJSONString(user->username, &reply);
  reply += "}";
  {
    WriterLock lock(&mu_);
    // Success resets the connection's failure count and replaces any user the connection had
    // authenticated as before.
    if (auto it = clients_.find(conn_id); it != clients_.end()) it->second.auth_failures = 0;
    client_auth_.insert_or_assign(conn_id, std::make_shared<const User>(std::move(*user)));
  }
  return OkReply(0, {std::move(reply)});
}

ReplyResponse Server::HandleStats(const protocol::StatsRequest&) {
  Metrics m = monitor_.GetMetrics();
  // QPS goes through JSONNumber, while the integer metrics are formatted directly.
  std::string qps = JSONNumber(monitor_.GetQPS());
  return OkReply(0,
                 {fmt::format("{{\"metrics\":{{\"op_count\":{},\"op_count_insert\":{},"
                              "\"op_count_query\":{},\"op_count_update\":{},\"op_count_delete\":{},"
                              "\"connection_count\":{},\"start_time\":{}}},\"qps\":{}}}",
                              m.op_count, m.op_count_insert, m.op_count_query, m.op_count_update,
                              m.op_count_delete, m.connection_count, m.start_time, qps)});
}

}  // namespace corvane
