// A member of a replicated cluster: the write path through the Raft log,
// the apply side, and the cluster commands.
//
// Write path. A write (insert, update, delete, index creation and drop,
// collection creation and drop, database drop) is not run where it
// arrives: the member checks that the body decodes, gives an insert's
// documents without "_id" their identifiers (so every member stores the
// same ones), and proposes the request as a command (log_entry.h) to the
// Replicator. Once a majority holds it durably, every member runs the very
// handler a server of its own would run (Apply, on the Raft loop thread, one
// command at a time, with the clock pinned to the leader's time), with
// logging switched off: the Raft log is the record. The leader's run
// produces the reply. Refusals such as a duplicate key are part of that
// reply, the same on every member. A follower refuses every write with
// "not leader: leader is <client_address>" (or "no leader elected") and
// does nothing.
//
// Reads run on the member's applied state at once; with "Linearizable":
// true in the body, a query or aggregation first passes a Raft barrier, on
// the leader only. Transactions and changes to users are refused: they are
// not replicated. Every routed request is checked against the
// connection's roles first, as on a server of its own.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>

#include "corvane/base/clock.h"
#include "corvane/base/logger.h"
#include "corvane/base/random_bytes.h"
#include "corvane/json/document_json.h"
#include "corvane/json/json_writer.h"
#include "corvane/protocol/dial.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/recovery/snapshot_load.h"
#include "corvane/server/access.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"
#include "corvane/storage/log_json.h"

namespace corvane {

using protocol::ErrorReply;
using protocol::ReplyResponse;
using protocol::TextOf;

namespace {

// How long clusterStatus waits for each other member's own account.
constexpr std::chrono::milliseconds kMemberQueryLimit{500};

constexpr std::string_view kNoTransactions =
    "transactions are not available on a replicated cluster";
// Users are kept per member; changes to them are not replicated.
constexpr std::string_view kNoUserChanges =
    "user changes are not available on a replicated cluster: members keep the [auth] user of "
    "their configuration";

bool IsWriteCommand(std::string_view command) {
  return command == "createCollection" || command == "dropCollection" || command == "dropDatabase";
}

template <class Request, class Handler>
ReplyResponse Decoded(Result<Request> (*decode)(std::string_view), std::string_view body,
                      Handler&& handler) {
  Result<Request> request = decode(body);
  if (!request.Ok()) return ErrorReply(request.GetStatus().Message());
  return handler(*request);
}

// The insert's body with every document that lacks "_id" given one, in
// the log's JSON form. Documents that do not parse or cannot be written
// stay as sent: every member passes them over alike.
Result<std::string> WithIdentifiers(std::string_view body) {
  Result<protocol::InsertRequest> req = protocol::DecodeInsertRequest(body);
  if (!req.Ok()) return req.GetStatus();
  if (req->documents) {
    for (std::string& text : *req->documents) {
      Result<DocumentPtr> data = JSONToDocValue(text);
      if (!data.Ok() || (*data)->Find("_id") != nullptr) continue;
      std::shared_ptr<Document> record = NewDocument(*data);
      Result<std::string> with_id = DocValueToLogJSON(*record->data);
      if (with_id.Ok()) text = std::move(*with_id);
    }
  }
  return protocol::EncodeInsertRequest(*req);
}

// An unsigned integer argument given as a number or a decimal string.
std::optional<uint64_t> IdArgument(const DocumentValue& args, std::string_view key) {
  const Value* v = args.Find(std::string(key));
  if (v == nullptr) return std::nullopt;
  if (v->IsString()) {
    uint64_t id = 0;
    const std::string& s = v->AsString();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return id;
  }
  if (v->IsInt32() && v->AsInt32() >= 0) return static_cast<uint64_t>(v->AsInt32());
  if (v->IsInt64() && v->AsInt64() >= 0) return static_cast<uint64_t>(v->AsInt64());
  if (v->IsDouble() && v->AsDouble() >= 0 && v->AsDouble() < 1e18 &&
      v->AsDouble() == static_cast<double>(static_cast<uint64_t>(v->AsDouble()))) {
    return static_cast<uint64_t>(v->AsDouble());
  }
  return std::nullopt;
}

std::string StringArgument(const DocumentValue& args, std::string_view key) {
  const Value* v = args.Find(std::string(key));
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

// Another member's own account of its state (the "replicationState"
// command), asked within kMemberQueryLimit; null when it does not answer.
DocumentPtr AskMemberState(const std::string& client_address) {
  if (client_address.empty()) return nullptr;
  Result<int> fd = DialTCP(client_address, kMemberQueryLimit);
  if (!fd.Ok()) return nullptr;
  timeval limit{0, static_cast<suseconds_t>(kMemberQueryLimit.count() * 1000)};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  protocol::CommandRequest command;
  command.database = "admin";
  command.command = "replicationState";
  protocol::Message request;
  request.header.request_id = 1;
  request.header.op_code = protocol::kOpCommand;
  request.body = protocol::EncodeCommandRequest(command);
  protocol::SocketStream stream(*fd);
  DocumentPtr state;
  if (protocol::WriteMessage(stream, &request).Ok()) {
    Result<protocol::Message> frame = protocol::ReadMessage(stream);
    if (frame.Ok()) {
      Result<ReplyResponse> reply = protocol::DecodeReplyResponse(frame->body);
      if (reply.Ok() && reply->ok == 1 && reply->documents && !reply->documents->empty()) {
        Result<DocumentPtr> doc = JSONToDocValue(reply->documents->front());
        if (doc.Ok()) state = *doc;
      }
    }
  }
  ::close(*fd);
  return state;
}

std::optional<uint64_t> NumberField(const DocumentPtr& doc, std::string_view key) {
  if (doc == nullptr) return std::nullopt;
  return IdArgument(*doc, key);
}

}  // namespace

Status Server::OpenReplication() {
  FillRandom(reinterpret_cast<uint8_t*>(&boot_nonce_), sizeof boot_nonce_);
  ReplicationOptions options = *replication_;
  if (options.dir.empty()) options.dir = data_dir_ + "/raft";
  Result<std::unique_ptr<Replicator>> opened = Replicator::Open(std::move(options), this);
  if (!opened.Ok()) return opened.GetStatus().Wrap("replication");
  replicator_ = std::move(*opened);
  Log("[Replication] Member {} started; the Raft log is replayed as it commits",
      replicator_->NodeId());
  return Status::OK();
}

std::optional<ReplyResponse> Server::RouteReplicated(int32_t op, std::string_view body,
                                                     int32_t conn_id) {
  // The refusal of a request the connection may not make, or of a body
  // that does not decode; nullopt when it may go ahead.
  auto refusal = [&]<class Request>(
                     Result<Request> (*decode)(std::string_view)) -> std::optional<ReplyResponse> {
    Result<Request> request = decode(body);
    if (!request.Ok()) return ErrorReply(request.GetStatus().Message());
    return Authorize(AccessOf(*request), conn_id);
  };
  std::optional<ReplyResponse> refused;
  switch (op) {
    case protocol::kOpInsert:
      if ((refused = refusal(protocol::DecodeInsertRequest))) return refused;
      return ReplicateWrite(op, body);
    case protocol::kOpUpdate:
      if ((refused = refusal(protocol::DecodeUpdateRequest))) return refused;
      return ReplicateWrite(op, body);
    case protocol::kOpDelete:
      if ((refused = refusal(protocol::DecodeDeleteRequest))) return refused;
      return ReplicateWrite(op, body);
    case protocol::kOpCreateIndex:
      if ((refused = refusal(protocol::DecodeCreateIndexRequest))) return refused;
      return ReplicateWrite(op, body);
    case protocol::kOpDropIndex:
      if ((refused = refusal(protocol::DecodeDropIndexRequest))) return refused;
      return ReplicateWrite(op, body);
    case protocol::kOpBeginTx:
    case protocol::kOpCommitTx:
    case protocol::kOpAbortTx:
      return ErrorReply(std::string(kNoTransactions));
    case protocol::kOpQuery:
    case protocol::kOpAggregate: {
      Result<protocol::ReplicationFields> fields = protocol::DecodeReplicationFields(body);
      if (!fields.Ok()) return ErrorReply(fields.GetStatus().Message());
      if (!fields->linearizable) return std::nullopt;
      refused = op == protocol::kOpQuery ? refusal(protocol::DecodeQueryRequest)
                                         : refusal(protocol::DecodeAggregateRequest);
      if (refused) return refused;
      if (Status barrier = replicator_->Barrier(); !barrier.Ok()) {
        return ErrorReply(barrier.Message());
      }
      return std::nullopt;  // read now, as on a server of its own
    }
    case protocol::kOpCommand: {
      Result<protocol::CommandRequest> command = protocol::DecodeCommandRequest(body);
      if (!command.Ok()) return std::nullopt;  // the ordinary path answers
      const std::string& name = command->command;
      const bool routed = IsWriteCommand(name) || IsClusterCommand(name) ||
                          (IsUserCommand(name) && name != "listUsers");
      if (!routed) return std::nullopt;
      if ((refused = Authorize(AccessOf(*command), conn_id))) return refused;
      if (IsWriteCommand(name)) return ReplicateWrite(op, body);
      if (IsClusterCommand(name)) return HandleClusterCommand(*command);
      return ErrorReply(name + ": " + std::string(kNoUserChanges));
    }
    default:
      return std::nullopt;
  }
}

ReplyResponse Server::ReplicateWrite(int32_t op, std::string_view body) {
  Result<protocol::ReplicationFields> fields = protocol::DecodeReplicationFields(body);
  if (!fields.Ok()) return ErrorReply(fields.GetStatus().Message());
  if (fields->op_id.size() > kMaxOpIDLength) {
    return ErrorReply(fmt::format("OpID longer than {} bytes", kMaxOpIDLength));
  }
  LogCommand command;
  command.op = op;
  command.time_ms = NowMillis();
  command.retryable = !fields->op_id.empty();
  // Client ids and made-up ones never meet: the prefixes differ.
  command.op_id = command.retryable ? "c:" + fields->op_id
                                    : fmt::format("m:{}:{:x}:{}", replicator_->NodeId(),
                                                  boot_nonce_, next_op_number_.fetch_add(1));
  if (op == protocol::kOpInsert) {
    Result<std::string> with_ids = WithIdentifiers(body);
    if (!with_ids.Ok()) return ErrorReply(with_ids.GetStatus().Message());
    command.body = std::move(*with_ids);
  } else {
    command.body = std::string(body);
  }
  Result<ReplyResponse> reply = replicator_->Propose(std::move(command));
  if (!reply.Ok()) return ErrorReply(reply.GetStatus().Message());
  return std::move(*reply);
}

ReplyResponse Server::Apply(const LogCommand& command) {
  PinnedClock clock(command.time_ms > 0 ? command.time_ms : 1);
  switch (command.op) {
    case protocol::kOpInsert:
      return Decoded(protocol::DecodeInsertRequest, command.body,
                     [&](const auto& r) { return HandleInsert(r); });
    case protocol::kOpUpdate:
      return Decoded(protocol::DecodeUpdateRequest, command.body,
                     [&](const auto& r) { return HandleUpdate(r); });
    case protocol::kOpDelete:
      return Decoded(protocol::DecodeDeleteRequest, command.body,
                     [&](const auto& r) { return HandleDelete(r); });
    case protocol::kOpCreateIndex:
      return Decoded(protocol::DecodeCreateIndexRequest, command.body,
                     [&](const auto& r) { return HandleCreateIndex(r); });
    case protocol::kOpDropIndex:
      return Decoded(protocol::DecodeDropIndexRequest, command.body,
                     [&](const auto& r) { return HandleDropIndex(r); });
    case protocol::kOpCommand:
      return Decoded(protocol::DecodeCommandRequest, command.body, [&](const auto& r) {
        return IsWriteCommand(r.command) ? HandleCommand(r)
                                         : ErrorReply("not a replicated command: " + r.command);
      });
    default:
      return ErrorReply(fmt::format("not a replicated operation: {}", command.op));
  }
}

Result<CapturedState> Server::CaptureState() {
  WriterLock defining(&definitions_mu_);
  ReaderLock lock(&mu_);
  return CaptureDatabases(databases_);
}

Status Server::RestoreState(const std::string& path, const Manifest& manifest) {
  Result<LoadedSnapshot> loaded = LoadSnapshot(path, manifest);
  if (!loaded.Ok()) return loaded.GetStatus();
  {
    WriterLock defining(&definitions_mu_);
    WriterLock lock(&mu_);
    databases_.swap(loaded->databases);
  }
  Log("[Replication] Restored the snapshot at index {}: {} documents in {} collections",
      manifest.lsn, loaded->documents, loaded->collections);
  return Status::OK();  // the replaced registry goes here, outside the locks
}

ReplyResponse Server::HandleClusterCommand(const protocol::CommandRequest& req) {
  const std::string& name = req.command;
  if (name == "clusterStatus") return ClusterStatus();
  if (name == "replicationState") {
    RaftView view = replicator_->View();
    return OkReply(0, {fmt::format("{{\"id\":{},\"state\":\"{}\",\"leader\":{},\"term\":{},"
                                   "\"applied\":{},\"commit\":{}}}",
                                   replicator_->NodeId(), StateName(view.state), view.leader_id,
                                   view.term, view.last_applied, view.commit_index)});
  }

  DocumentPtr args = DocumentValue::Make();
  if (std::string_view text = TextOf(req.args); !text.empty() && text != "null") {
    Result<DocumentPtr> parsed = JSONToDocValue(text);
    if (!parsed.Ok()) return ErrorReply(parsed.GetStatus().Message());
    args = *parsed;
  }
  Status done;
  if (name == "addMember") {
    Member member;
    std::optional<uint64_t> id = IdArgument(*args, "id");
    member.raft_address = StringArgument(*args, "raft");
    member.client_address = StringArgument(*args, "client");
    if (!id || *id == 0 || member.raft_address.empty() || member.client_address.empty()) {
      return ErrorReply("addMember needs \"id\" (a positive integer), \"raft\" and \"client\"");
    }
    member.id = *id;
    Log("[Replication] Adding member {} ({} / {})", member.id, member.raft_address,
        member.client_address);
    done = replicator_->AddMember(member);
  } else if (name == "removeMember") {
    std::optional<uint64_t> id = IdArgument(*args, "id");
    if (!id || *id == 0) return ErrorReply("removeMember needs \"id\" (a positive integer)");
    Log("[Replication] Removing member {}", *id);
    done = replicator_->RemoveMember(*id);
  } else {  // transferLeadership
    std::optional<uint64_t> id = IdArgument(*args, "id");
    done = replicator_->TransferLeadership(id.value_or(0));
  }
  if (!done.Ok()) return ErrorReply(done.Message());
  return OkReply(0);
}

ReplyResponse Server::ClusterStatus() {
  RaftView view = replicator_->View();
  struct Row {
    const RaftView::Server* server;
    std::string role;
    std::optional<uint64_t> applied;
  };
  std::vector<Row> rows;
  std::vector<std::future<DocumentPtr>> answers;
  for (const RaftView::Server& server : view.servers) {
    rows.push_back(Row{&server, "", std::nullopt});
    if (server.id == replicator_->NodeId()) {
      answers.emplace_back();
    } else {
      answers.push_back(std::async(std::launch::async, AskMemberState, server.client_address));
    }
  }
  std::optional<uint64_t> leader_applied;
  uint64_t most_applied = view.last_applied;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    if (row.server->id == replicator_->NodeId()) {
      row.role = std::string(StateName(view.state));
      row.applied = view.last_applied;
    } else {
      DocumentPtr state = answers[i].get();
      const Value* role = state != nullptr ? state->Find("state") : nullptr;
      row.role = role != nullptr && role->IsString() ? role->AsString() : "unreachable";
      row.applied = NumberField(state, "applied");
    }
    if (row.applied) most_applied = std::max(most_applied, *row.applied);
    if (row.role == "leader") leader_applied = row.applied;
  }
  const uint64_t reference = leader_applied.value_or(most_applied);

  std::string out =
      fmt::format("{{\"id\":{},\"leader\":{},\"term\":{},\"commit\":{},\"members\":[",
                  replicator_->NodeId(), view.leader_id, view.term, view.commit_index);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (i > 0) out += ',';
    out += fmt::format("{{\"id\":{},\"raft\":", row.server->id);
    AppendJSONString(row.server->raft_address, &out);
    out += ",\"client\":";
    AppendJSONString(row.server->client_address, &out);
    out += fmt::format(",\"voter\":{},\"role\":", row.server->voter ? "true" : "false");
    AppendJSONString(row.role, &out);
    if (row.applied) {
      out += fmt::format(",\"applied\":{},\"lag\":{}", *row.applied,
                         reference > *row.applied ? reference - *row.applied : 0);
    } else {
      out += ",\"applied\":null,\"lag\":null";
    }
    out += '}';
  }
  out += "]}";
  return OkReply(0, {std::move(out)});
}

}  // namespace corvane
