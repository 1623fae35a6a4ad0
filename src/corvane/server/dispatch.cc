// handleMessage: operation code → request record → handler → durability.
//
// Writes make their changes visible before their log records are synced:
// a handler numbers each record under the collection's lock (Submit) and
// installs the change, and the disk is waited for after the lock is
// released, so that concurrent writers to one collection share one sync.
// What keeps every reply truthful is the wait here: before any reply goes
// out, every log record numbered so far is synced. A change a handler saw
// (its own, or another's that it read) was numbered before it became
// visible, so its LSN is at most the last one handed out when the handler
// returns; the reply therefore waits for the record of every change it
// could have seen, and no client learns of a change that a crash could
// still take back. Without a pending record the wait takes no lock.
//
// When a write or sync fails, the log writer refuses all further records
// and fails every later wait (wal_writer.h). The first failed wait rebuilds
// memory from the durable records and turns the server read-only
// (server.h): requests that began before that fail, since memory may have
// run ahead of the log; requests that begin afterwards see only durable data
// and skip the wait, and the write handlers refuse every change.

#include <fmt/format.h>

#include "corvane/base/logger.h"
#include "corvane/protocol/op_code.h"
#include "corvane/server/server.h"

namespace corvane {

namespace {

using protocol::ErrorReply;
using protocol::ReplyResponse;

constexpr std::string_view kAuthenticationRequired = "authentication required";

// Decodes the body into the record and calls the handler with it, or
// answers with the reader's message.
template <class Request, class Handler>
ReplyResponse Decoded(Result<Request> (*decode)(std::string_view), std::string_view body,
                      Handler&& handler) {
  Result<Request> request = decode(body);
  if (!request.ok()) return ErrorReply(request.status().message());
  return handler(*request);
}

}  // namespace

ReplyResponse Server::HandleMessage(const protocol::Message& msg, int32_t conn_id) {
  const std::string_view body = msg.Body;
  const int32_t op = msg.Header.OpCode;

  if (require_auth_.load() && op != protocol::OpAuth && !IsAuthenticated(conn_id)) {
    // Only liveness checks and authentication itself are open to everyone.
    if (op != protocol::OpCommand) return ErrorReply(std::string(kAuthenticationRequired));
    Result<protocol::CommandRequest> command = protocol::DecodeCommandRequest(body);
    if (!command.ok() || command->Command != "ping") {
      return ErrorReply(std::string(kAuthenticationRequired));
    }
  }

  // Read before the handler runs: only a request that begins once the
  // rebuilt, durable state is in place may skip the wait.
  const bool read_only = log_state_.load() == LogState::kReadOnly;
  bool reveals_stored_data = true;
  ReplyResponse reply = [&] {
    switch (op) {
      case protocol::OpUpdate:
        return Decoded(protocol::DecodeUpdateRequest, body,
                       [&](const auto& r) { return HandleUpdate(r); });
      case protocol::OpInsert:
        return Decoded(protocol::DecodeInsertRequest, body,
                       [&](const auto& r) { return HandleInsert(r); });
      case protocol::OpQuery:
        return Decoded(protocol::DecodeQueryRequest, body,
                       [&](const auto& r) { return HandleQuery(r); });
      case protocol::OpDelete:
        return Decoded(protocol::DecodeDeleteRequest, body,
                       [&](const auto& r) { return HandleDelete(r); });
      case protocol::OpCommand:
        return Decoded(protocol::DecodeCommandRequest, body, [&](const auto& r) {
          if (r.Command == "ping") reveals_stored_data = false;
          return HandleCommand(r);
        });
      case protocol::OpCreateIndex:
        return Decoded(protocol::DecodeCreateIndexRequest, body,
                       [&](const auto& r) { return HandleCreateIndex(r); });
      case protocol::OpDropIndex:
        return Decoded(protocol::DecodeDropIndexRequest, body,
                       [&](const auto& r) { return HandleDropIndex(r); });
      case protocol::OpAggregate:
        return Decoded(protocol::DecodeAggregateRequest, body,
                       [&](const auto& r) { return HandleAggregate(r); });
      case protocol::OpBeginTx:
        return Decoded(protocol::DecodeBeginTxRequest, body,
                       [&](const auto& r) { return HandleBeginTx(r, conn_id); });
      case protocol::OpCommitTx:
        return Decoded(protocol::DecodeCommitTxRequest, body,
                       [&](const auto& r) { return HandleCommitTx(r, conn_id); });
      case protocol::OpAbortTx:
        return Decoded(protocol::DecodeAbortTxRequest, body,
                       [&](const auto& r) { return HandleAbortTx(r, conn_id); });
      case protocol::OpAuth:
        reveals_stored_data = false;
        return Decoded(protocol::DecodeAuthRequest, body,
                       [&](const auto& r) { return HandleAuth(r, conn_id); });
      case protocol::OpStats:
        return Decoded(protocol::DecodeStatsRequest, body,
                       [&](const auto& r) { return HandleStats(r); });
      default:
        return ErrorReply(fmt::format("unknown opcode: {}", op));
    }
  }();
  if (read_only || !reveals_stored_data) return reply;
  if (Engine* engine = storage()) {
    if (Status durable = engine->WaitWALDurable(engine->SubmittedWALLSN()); !durable.ok()) {
      Log("[Server] WAL sync failed: {}", durable.message());
      OnLogFailure(durable);
      return ErrorReply(fmt::format("WAL write failed: {}", durable.message()));
    }
  }
  return reply;
}

}  // namespace corvane
