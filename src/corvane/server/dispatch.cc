// handleMessage: operation code → request record → handler → durability.
//
// Writes make their changes visible before their log records are synced:
// a handler numbers each record under the collection's lock (Submit) and
// installs the change, and the disk is waited for after the lock is
// released, so that concurrent writers to one collection share one sync.
// What keeps every reply truthful is the wait for the log: before any reply
// goes out, every log record numbered so far is synced. Dispatch tells
// whether a reply needs that; PendingLogLSN gives the LSN to wait for (none
// when every record is synced already), and the reply sender (reply_sender.h)
// sends the reply once the log is durable up to it. A change a handler saw
// (its own, or another's that it read) was numbered before it became
// visible, so its LSN is at most the last one handed out when the handler
// returns; the reply therefore waits for the record of every change it
// could have seen, and no client learns of a change that a crash could
// still take back. Without a pending record the wait takes no lock.
//
// When a write or sync fails, the log writer refuses all further records
// and fails every later wait (wal_writer.h). The first failed wait rebuilds
// memory from the durable records and turns the server read-only
// (server.h): requests that began before that and waited for a record
// that never became durable fail, since memory may have run ahead of the
// log, unless their own changes are durable (AfterFailedWait); requests
// that begin afterwards see only durable data and skip the wait, and the
// write handlers refuse every change.

#include <fmt/format.h>

#include "corvane/base/logger.h"
#include "corvane/base/sync_point.h"
#include "corvane/protocol/op_code.h"
#include "corvane/server/server.h"

namespace corvane {

namespace {

using protocol::ErrorReply;
using protocol::ReplyResponse;

constexpr std::string_view kAuthenticationRequired = "authentication required";
// A request whose log records persist only in part.
constexpr std::string_view kPartlyLogged =
    "partly written: the log failed after some of this request's changes were made durable; "
    "those persist, the rest were not made";
// The largest body decoded for a connection that has not authenticated
// while authentication is required ("ping" and authentication requests).
constexpr uint32_t kMaxUnauthenticatedBody = 64 * 1024;

constexpr std::string_view kReservedDatabase =
    "database $system is reserved for the server's users";

// The records numbered by the request this thread dispatches; set by
// Dispatch around its handler.
thread_local LogRecords* dispatching_records = nullptr;

}  // namespace

std::optional<ReplyResponse> Server::Authorize(const Access& access, int32_t conn_id) {
  if (access.db == kSystemDatabase) return ErrorReply(std::string(kReservedDatabase));
  if (!access.role || !require_auth_.load()) return std::nullopt;
  std::shared_ptr<const User> user = AuthenticatedUser(conn_id);
  if (user == nullptr) return ErrorReply(std::string(kAuthenticationRequired));
  if (Allows(user->grants, *access.role, access.db)) return std::nullopt;
  return ErrorReply(fmt::format("permission denied: {} on {} needs role {}", access.operation,
                                access.db.empty() ? "all databases" : access.db,
                                RoleName(*access.role)));
}

void Server::NoteOwnRecord(uint64_t lsn) {
  if (dispatching_records != nullptr) dispatching_records->Add(lsn);
}

ReplyResponse Server::LogRefusal(const Status& cause) {
  if (dispatching_records != nullptr && dispatching_records->first != 0) {
    return PartlyLogged(cause);
  }
  return LogFailure(cause);
}

ReplyResponse Server::HandleMessage(const protocol::Message& msg, int32_t conn_id) {
  bool waits_for_log = false;
  LogRecords own;
  ReplyResponse reply = Dispatch(msg.header.op_code, msg.body, conn_id, &waits_for_log, &own);
  SyncPoint("Server::HandleMessage:Dispatched");
  const uint64_t lsn = waits_for_log ? PendingLogLSN() : 0;
  if (lsn == 0) return reply;
  if (Status durable = WaitForLog(lsn); !durable.Ok()) {
    return AfterFailedWait(durable, lsn, own).value_or(std::move(reply));
  }
  return reply;
}

// The reply path asks the engine even once Shutdown has closed storage to
// new writes: records numbered before that are written by the engine's
// shutdown, and a reply that reveals one goes out only once it is durable.
uint64_t Server::PendingLogLSN() const {
  StorageEngine* engine = storage_.get();
  if (engine == nullptr) return 0;
  const uint64_t lsn = engine->SubmittedWALLSN();
  return engine->DurableWALLSN() >= lsn ? 0 : lsn;
}

Status Server::WaitForLog(uint64_t lsn) {
  StorageEngine* engine = storage_.get();
  if (engine == nullptr) return Status::OK();
  Status durable = engine->WaitWALDurable(lsn);
  if (!durable.Ok()) {
    monitor_.RecordError(ServerError::kLogSync);
    Log("[Server] WAL sync failed: {}", durable.Message());
    OnLogFailure(durable);
  }
  return durable;
}

ReplyResponse Server::LogFailure(const Status& cause) {
  return ErrorReply(fmt::format("WAL write failed: {}", cause.Message()));
}

ReplyResponse Server::PartlyLogged(const Status& cause) {
  return ErrorReply(fmt::format("{}: {}", kPartlyLogged, cause.Message()));
}

// Once a wait has failed the writer takes no more records, so the records
// durable now are final: exactly those a restart replays, and those the
// rebuilt memory holds. A reply that could reveal nothing beyond them
// stands; so does a write whose own records are all among them, since
// its changes persist. A request none of whose records persist failed. One
// whose records persist only in part was cut short, and is told that
// part of it was written.
std::optional<ReplyResponse> Server::AfterFailedWait(const Status& cause, uint64_t lsn,
                                                     const LogRecords& own) const {
  const uint64_t durable = storage_ != nullptr ? storage_->DurableWALLSN() : 0;
  if (lsn <= durable) return std::nullopt;
  if (own.first == 0 || own.first > durable) return LogFailure(cause);
  if (own.last <= durable) return std::nullopt;
  return PartlyLogged(cause);
}

std::optional<std::string> Server::ReplyAfterFailedWait(const Status& cause, uint64_t lsn,
                                                        const LogRecords& own) {
  std::optional<ReplyResponse> instead = AfterFailedWait(cause, lsn, own);
  if (!instead) return std::nullopt;
  return protocol::EncodeReplyResponse(*instead);
}

uint32_t Server::BodyBound(int32_t conn_id) {
  if (!require_auth_.load() || IsAuthenticated(conn_id)) return protocol::kMaxBodySize;
  return kMaxUnauthenticatedBody;
}

ReplyResponse Server::UnauthenticatedBodyRefusal(int32_t op, size_t body_size) {
  if (op != protocol::kOpAuth) return ErrorReply(std::string(kAuthenticationRequired));
  return ErrorReply(fmt::format("authentication request too large: {} bytes (max {})", body_size,
                                kMaxUnauthenticatedBody));
}

ReplyResponse Server::Dispatch(int32_t op, std::string_view body, int32_t conn_id,
                               bool* waits_for_log, LogRecords* own) {
  *waits_for_log = false;
  *own = LogRecords();
  dispatching_records = own;
  struct Done {
    ~Done() { dispatching_records = nullptr; }
  } done;
  if (require_auth_.load() && body.size() > kMaxUnauthenticatedBody && !IsAuthenticated(conn_id)) {
    // Refused unread: decoding a body costs many times its size.
    return UnauthenticatedBodyRefusal(op, body.size());
  }
  if (require_auth_.load() && op != protocol::kOpAuth && !IsAuthenticated(conn_id)) {
    // Only liveness checks and authentication itself are open to everyone;
    // any other operation is refused by its code, its body unread.
    if (op != protocol::kOpCommand) return ErrorReply(std::string(kAuthenticationRequired));
    Result<protocol::CommandRequest> command = protocol::DecodeCommandRequest(body);
    // Cluster members ask each other for their replication state.
    if (!command.Ok() || (command->command != "ping" && command->command != "replicationState")) {
      return ErrorReply(std::string(kAuthenticationRequired));
    }
  }
  if (Replicated()) {
    // The Raft log, not the write-ahead log, makes these durable.
    if (std::optional<ReplyResponse> routed = RouteReplicated(op, body, conn_id))
      return std::move(*routed);
  }

  // Read before the handler runs: only a request that begins once the
  // rebuilt, durable state is in place may skip the wait.
  const bool read_only = log_state_.load() == LogState::kReadOnly;
  bool reveals_stored_data = true;
  // Decodes the body into the record and, when the connection may make
  // the request, calls the handler with it; or answers with the reader's
  // message or the refusal.
  auto decoded = [&]<class Request>(Result<Request> (*decode)(std::string_view),
                                    std::string_view text, auto&& handler) -> ReplyResponse {
    Result<Request> request = decode(text);
    if (!request.Ok()) return ErrorReply(request.GetStatus().Message());
    if (std::optional<ReplyResponse> refused = Authorize(AccessOf(*request), conn_id)) {
      reveals_stored_data = false;
      return std::move(*refused);
    }
    return handler(*request);
  };
  ReplyResponse reply = [&] {
    switch (op) {
      case protocol::kOpUpdate:
        return decoded(protocol::DecodeUpdateRequest, body,
                       [&](const auto& r) { return HandleUpdate(r); });
      case protocol::kOpInsert:
        return decoded(protocol::DecodeInsertRequest, body,
                       [&](const auto& r) { return HandleInsert(r); });
      case protocol::kOpQuery:
        return decoded(protocol::DecodeQueryRequest, body,
                       [&](const auto& r) { return HandleQuery(r); });
      case protocol::kOpDelete:
        return decoded(protocol::DecodeDeleteRequest, body,
                       [&](const auto& r) { return HandleDelete(r); });
      case protocol::kOpCommand:
        return decoded(protocol::DecodeCommandRequest, body, [&](const auto& r) {
          if (r.command == "ping") reveals_stored_data = false;
          return HandleCommand(r);
        });
      case protocol::kOpCreateIndex:
        return decoded(protocol::DecodeCreateIndexRequest, body,
                       [&](const auto& r) { return HandleCreateIndex(r); });
      case protocol::kOpDropIndex:
        return decoded(protocol::DecodeDropIndexRequest, body,
                       [&](const auto& r) { return HandleDropIndex(r); });
      case protocol::kOpAggregate:
        return decoded(protocol::DecodeAggregateRequest, body,
                       [&](const auto& r) { return HandleAggregate(r); });
      case protocol::kOpBeginTx:
        return decoded(protocol::DecodeBeginTxRequest, body,
                       [&](const auto& r) { return HandleBeginTx(r, conn_id); });
      case protocol::kOpCommitTx:
        return decoded(protocol::DecodeCommitTxRequest, body,
                       [&](const auto& r) { return HandleCommitTx(r, conn_id); });
      case protocol::kOpAbortTx:
        return decoded(protocol::DecodeAbortTxRequest, body,
                       [&](const auto& r) { return HandleAbortTx(r, conn_id); });
      case protocol::kOpAuth:
        reveals_stored_data = false;
        return decoded(protocol::DecodeAuthRequest, body,
                       [&](const auto& r) { return HandleAuth(r, conn_id); });
      case protocol::kOpStats:
        return decoded(protocol::DecodeStatsRequest, body,
                       [&](const auto& r) { return HandleStats(r); });
      case protocol::kOpScan:
        return decoded(protocol::DecodeScanRequest, body,
                       [&](const auto& r) { return HandleScan(r); });
      default:
        return ErrorReply(fmt::format("unknown opcode: {}", op));
    }
  }();
  *waits_for_log = !read_only && reveals_stored_data;
  return reply;
}

}  // namespace corvane
