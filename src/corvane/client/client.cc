/*
 * Implements the shell's client. Each operation encodes its documents as JSON texts, packs a
 * request record and hands it to SendAndReceive. SendAndReceive sends one frame through Exchange,
 * may redirect or re-send it under the cluster rules, and turns an OK 0 reply into an error.
 * ConnectTo, Connect, ConnectNext and Close share the connection state (fd_, stream_,
 * connected_addr_, current_). ConnectTo replaces the old connection only once the new one is up,
 * and re-authenticates with the last accepted credentials. Reply documents are read back with the
 * JSON reader, and unparsable ones become empty documents.
 */
#include "corvane/client/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "corvane/base/random_bytes.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/protocol/dial.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"

namespace corvane {
namespace {

using protocol::Bytes;
using protocol::ReplyResponse;

// Passed to DialTCP as the limit for each single connection attempt, so a sweep over several
// members may take longer in total.
constexpr std::chrono::seconds kConnectLimit{5};

// Identifiers and dates go out as {"$oid": …} and {"$date": …} objects, the
// forms the server reads back with their types.
constexpr JSONDateForm kWireForm = JSONDateForm::kLog;

// The JSON text of `doc`; a null document is "none": absent bytes, or the
// text null when `none_as_null`. A document the writer cannot render (a
// non-finite number) is refused rather than sent as "none", which would
// widen a filter to every document.
Result<Bytes> DocumentBytes(const DocumentPtr& doc, bool none_as_null) {
  if (!doc) return none_as_null ? Bytes("null") : Bytes();
  std::string text;
  Status s = AppendJSON(*doc, &text, kWireForm);
  if (!s.Ok()) return s.Wrap("encode error");
  return Bytes(std::move(text));
}

Result<Bytes> ArrayBytes(const ArrayPtr& array) {
  if (!array) return Bytes("null");
  std::string text;
  Status s = AppendJSON(Value::Array(array), &text, kWireForm);
  if (!s.Ok()) return s.Wrap("encode error");
  return Bytes(std::move(text));
}

// A reply text as a document; anything but a JSON object reads as empty.
DocumentPtr ReadDocument(const std::string& text) {
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  // A parse failure and a null document both yield a fresh empty document, so callers never see a
  // null entry.
  return doc.Ok() && *doc ? *doc : DocumentValue::Make();
}

QueryResult ReadQueryResult(const ReplyResponse& reply) {
  QueryResult result;
  result.n = reply.n;
  // A reply with no documents field leaves the list empty but keeps the reply's N.
  if (reply.documents) {
    result.documents.reserve(reply.documents->size());
    for (const std::string& text : *reply.documents) result.documents.push_back(ReadDocument(text));
  }
  return result;
}

DocumentPtr FirstDocument(const ReplyResponse& reply) {
  if (!reply.documents || reply.documents->empty()) return DocumentValue::Make();
  return ReadDocument(reply.documents->front());
}

// Truncates a non-negative finite double below 2^64; anything else is 0.
uint64_t ToTxID(const Value* v) {
  if (v == nullptr || !v->IsDouble()) return 0;
  double d = v->AsDouble();
  // The negated test also rejects NaN, since every comparison with NaN is false; 2^64 itself is
  // excluded because it does not fit. For example, 42.9 gives 42, while -1 and 1e20 give 0.
  if (!(d >= 0 && d < 18446744073709551616.0)) return 0;
  return static_cast<uint64_t>(d);
}

}  // namespace

namespace {

// The members named in a comma-separated address list.
std::vector<std::string> SplitMembers(const std::string& addr) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = addr.find(',', start);
    // With no comma the length is npos, which takes the rest of the string. For "h1:p1,,h2:p2" the
    // empty middle piece is dropped, giving two members.
    std::string member = addr.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!member.empty()) out.push_back(std::move(member));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // An address with no non-empty piece, such as "" or ",", stays as one member, the whole string.
  // So members_ is never empty and the modulo in Connect never divides by zero.
  if (out.empty()) out.push_back(addr);
  return out;
}

// The server's refusal of a request. Its reply carries a message and no
// code: where the message is one of the shared errors' or an existing
// index's, the error gets that code, so that callers branch on the code.
Status ServerError(const std::string& message) {
  // Compares the whole message text, so a shared error reaches the caller with its own code under
  // the "server error" prefix.
  for (const Status* shared :
       {&kErrDocumentTooLarge, &kErrDuplicateKey, &kErrCollectionNotFound, &kErrDocumentNotFound,
        &kErrInvalidOperator, &kErrInvalidProjection, &kErrTooDeeplyNested}) {
    if (message == shared->Message()) return shared->Wrap("server error");
  }
  std::string text = fmt::format("server error: {}", message);
  if (message.starts_with("index already exists: ")) return Status::AlreadyExists(std::move(text));
  return Status::Error(std::move(text));
}

constexpr std::string_view kLeaderIs = "not leader: leader is ";
constexpr std::string_view kLeadershipLost = "leadership lost";

bool IsWriteCommand(const std::string& command) {
  return command == "createCollection" || command == "dropCollection" || command == "dropDatabase";
}

// The body with an "OpID" member added (bodies are JSON objects).
std::string WithOpID(std::string body) {
  // Sixteen random bytes give a 32-character lowercase hex id; for example, bytes 0x0a, 0xff begin
  // the id "0aff".
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  std::string id;
  for (uint8_t b : bytes) id += fmt::format("{:02x}", b);
  // Splices the member in before the last '}', so a body ending {"a":1} becomes
  // {"a":1,"OpID":"<id>"}. A body with no '}' goes out unchanged.
  const size_t close = body.rfind('}');
  if (close == std::string::npos) return body;
  return body.substr(0, close) + ",\"OpID\":\"" + id + "\"" + body.substr(close);
}

}  // namespace

Client::Client(std::string addr, TlsOptions tls)
    : addr_(std::move(addr)), tls_(std::move(tls)), members_(SplitMembers(addr_)) {}

Client::~Client() {
  // The stream is destroyed before the descriptor is closed, because it works over fd_.
  stream_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Status Client::ConnectTo(const std::string& addr) {
  Result<int> fd = DialTCP(addr, kConnectLimit);
  if (!fd.Ok()) return fd.GetStatus();
  std::unique_ptr<protocol::ByteStream> stream;
  if (tls_.enabled) {
    // The host is everything before the last colon, so "[::1]:27017" gives "[::1]". The brackets
    // are then stripped to "::1" for StartTls.
    const std::string host = addr.substr(0, addr.rfind(':'));
    Result<std::unique_ptr<protocol::ByteStream>> tls = StartTls(
        *fd, host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host,
        tls_);
    if (!tls.Ok()) {
      ::close(*fd);
      return tls.GetStatus();
    }
    stream = std::move(*tls);
  } else {
    stream = std::make_unique<protocol::SocketStream>(*fd);
  }
  (void)Close();
  fd_ = *fd;
  stream_ = std::move(stream);
  connected_addr_ = addr;
  // Authenticates through Exchange rather than SendAndReceive, so a refusal here is neither
  // redirected nor re-sent.
  if (credentials_) {
    protocol::AuthRequest req{credentials_->first, credentials_->second};
    Result<ReplyResponse> reply = Exchange(protocol::kOpAuth, EncodeAuthRequest(req));
    if (!reply.Ok()) return reply.GetStatus();
    if (reply->ok == 0) return ServerError(reply->error_message);
  }
  return Status::OK();
}

Status Client::Connect() {
  Status failed;
  for (size_t i = 0; i < members_.size(); ++i) {
    // Starts at the current member, so a reconnect first tries the member last used. With members
    // a, b, c and current_ 1, the order is b, c, a.
    const size_t at = (current_ + i) % members_.size();
    failed = ConnectTo(members_[at]);
    if (failed.Ok()) {
      current_ = at;
      return failed;
    }
  }
  return failed.Wrap(fmt::format("failed to connect to {}", addr_));
}

Status Client::ConnectNext() {
  Status failed;
  // Starting at i = 1 skips the current member and tries it last. With one member, this retries
  // that same member.
  for (size_t i = 1; i <= members_.size(); ++i) {
    const size_t at = (current_ + i) % members_.size();
    failed = ConnectTo(members_[at]);
    if (failed.Ok()) {
      current_ = at;
      return failed;
    }
  }
  return failed;
}

Status Client::Close() {
  if (fd_ < 0) return Status::OK();
  stream_.reset();
  int rc = ::close(fd_);
  // fd_ is reset even when close fails, so the descriptor is never closed twice.
  fd_ = -1;
  if (rc != 0) return Status::IOError(fmt::format("close: {}", std::strerror(errno)));
  return Status::OK();
}

// Shuts the socket down without closing it. fd_ stays non-negative, so later exchanges fail in the
// transport rather than with "not connected", and the next ConnectTo closes it.
void Client::BreakConnection() { ::shutdown(fd_, SHUT_RDWR); }

Result<ReplyResponse> Client::SendAndReceive(int32_t op_code, std::string body, Resend resend) {
  // Operation ids and re-sending to another member apply only when the address lists more than one
  // member; redirection to a named leader happens either way.
  const bool cluster = members_.size() > 1;
  // The id is added once, before the first send, so every re-send carries the same id.
  if (cluster && resend == Resend::kWrite) body = WithOpID(std::move(body));
  Result<ReplyResponse> reply = Exchange(op_code, body);
  bool redirected = false;
  bool retried = false;
  while (true) {
    // A redirect is followed at most once. If the named leader is the current address or cannot be
    // reached, the "not leader" reply ends as a server error.
    if (reply.Ok() && reply->ok == 0 && !redirected &&
        reply->error_message.rfind(kLeaderIs, 0) == 0) {
      // Nothing was done: the named leader gets the request.
      redirected = true;
      const std::string leader = reply->error_message.substr(kLeaderIs.size());
      if (leader == connected_addr_ || !ConnectTo(leader).Ok()) break;
      reply = Exchange(op_code, body);
      continue;
    }
    // A transport failure, or "leadership lost" on a write, leaves the outcome unknown. A read
    // answered "leadership lost" is returned as an error instead.
    const bool unknown = !reply.Ok() || (reply->ok == 0 && resend == Resend::kWrite &&
                                         reply->error_message.rfind(kLeadershipLost, 0) == 0);
    // Allows at most one re-send to another member, and none for kNever requests or single-member
    // clients.
    if (!unknown || !cluster || retried || resend == Resend::kNever) break;
    // The outcome is unknown: the next member that answers gets the same
    // request, a write with the same operation id.
    retried = true;
    // If no other member answers, the earlier failed reply is the result.
    if (!ConnectNext().Ok()) break;
    // The loop runs again, so a "not leader" answer from the new member can still be redirected if
    // no redirect has been followed yet.
    reply = Exchange(op_code, body);
  }
  if (!reply.Ok()) return reply.GetStatus();
  if (reply->ok == 0) return ServerError(reply->error_message);
  return reply;
}

Result<ReplyResponse> Client::Exchange(int32_t op_code, const std::string& body) {
  if (fd_ < 0) return Status::IOError("write error: not connected");
  protocol::Message request;
  request.header.request_id = NextRequestID();
  request.header.response_to = 0;
  request.header.op_code = op_code;
  request.body = body;
  protocol::ByteStream& stream = *stream_;
  char header[protocol::kMsgHeaderLen];
  // A failure here leaves the connection usable, unlike the write and read failures below.
  Status prepared = protocol::PrepareHeader(&request, header);
  if (!prepared.Ok()) return prepared.Wrap("write error");  // nothing was sent
  Status written = stream.WriteAll(std::string_view(header, sizeof header), request.body);
  // A partial write or read leaves the stream out of step with the frames. So the connection is
  // shut down, and later exchanges fail.
  if (!written.Ok()) {
    BreakConnection();
    return written.Wrap("write error");
  }
  Result<protocol::Message> frame = protocol::ReadMessage(stream);
  if (!frame.Ok()) {
    BreakConnection();
    return frame.GetStatus().Wrap("read error");
  }
  // A frame that does not decode as a reply leaves the connection open, since the whole frame was
  // read.
  Result<ReplyResponse> reply = protocol::DecodeReplyResponse(frame->body);
  if (!reply.Ok()) return reply.GetStatus().Wrap("decode error");
  return reply;
}

Status Client::Ping() { return SendCommand("admin", "ping", nullptr).GetStatus(); }

Result<QueryResult> Client::Query(const std::string& db, const std::string& coll,
                                  const DocumentPtr& filter, const DocumentPtr& sort,
                                  const DocumentPtr& projection, int32_t skip, int32_t limit) {
  protocol::QueryRequest req;
  req.database = db;
  req.collection = coll;
  // Encodes each of the three documents into its field in turn; a null document becomes empty
  // bytes. The first encoding error ends the call before anything is sent.
  for (auto [doc, field] : {std::pair{&filter, &req.filter}, std::pair{&sort, &req.sort},
                            std::pair{&projection, &req.projection}}) {
    Result<Bytes> bytes = DocumentBytes(*doc, /*none_as_null=*/false);
    if (!bytes.Ok()) return bytes.GetStatus();
    *field = std::move(bytes).Value();
  }
  req.skip = skip;
  req.limit = limit;
  Result<ReplyResponse> reply = SendAndReceive(protocol::kOpQuery, EncodeQueryRequest(req));
  if (!reply.Ok()) return reply.GetStatus();
  return ReadQueryResult(*reply);
}

Result<int32_t> Client::Insert(const std::string& db, const std::string& coll,
                               const std::vector<DocumentPtr>& docs) {
  protocol::InsertRequest req;
  req.database = db;
  req.collection = coll;
  // Makes the documents list present even when docs is empty.
  req.documents.emplace();
  req.documents->reserve(docs.size());
  for (const DocumentPtr& doc : docs) {
    Result<Bytes> bytes = DocumentBytes(doc, /*none_as_null=*/true);
    if (!bytes.Ok()) return bytes.GetStatus();
    req.documents->push_back(std::move(**bytes));
  }
  Result<ReplyResponse> reply =
      SendAndReceive(protocol::kOpInsert, EncodeInsertRequest(req), Resend::kWrite);
  if (!reply.Ok()) return reply.GetStatus();
  return reply->n;
}

Result<int32_t> Client::InsertTexts(const std::string& db, const std::string& coll,
                                    std::vector<std::string> texts) {
  protocol::InsertRequest req{db, coll, std::move(texts)};
  // Uses the default kRead policy, so no operation id is added and a failed exchange is re-sent as
  // it is.
  Result<ReplyResponse> reply = SendAndReceive(protocol::kOpInsert, EncodeInsertRequest(req));
  if (!reply.Ok()) return reply.GetStatus();
  return reply->n;
}

Result<ScanPage> Client::Scan(const std::string& db, const std::string& coll,
                              std::optional<std::string> filter, std::optional<std::string> after,
                              int32_t limit) {
  protocol::ScanRequest req{db, coll, std::move(filter), std::move(after), limit};
  Result<ReplyResponse> reply = SendAndReceive(protocol::kOpScan, EncodeScanRequest(req));
  if (!reply.Ok()) return reply.GetStatus();
  ScanPage page;
  page.n = reply->n;
  if (reply->documents) page.documents = std::move(*reply->documents);
  return page;
}

Result<int32_t> Client::Update(const std::string& db, const std::string& coll,
                               const DocumentPtr& filter, const DocumentPtr& update, bool multi) {
  Result<Bytes> filter_bytes = DocumentBytes(filter, /*none_as_null=*/true);
  if (!filter_bytes.Ok()) return filter_bytes.GetStatus();
  Result<Bytes> update_bytes = DocumentBytes(update, /*none_as_null=*/true);
  if (!update_bytes.Ok()) return update_bytes.GetStatus();
  protocol::UpdateRequest req{db, coll, std::move(*filter_bytes), std::move(*update_bytes), multi};
  Result<ReplyResponse> reply =
      SendAndReceive(protocol::kOpUpdate, EncodeUpdateRequest(req), Resend::kWrite);
  if (!reply.Ok()) return reply.GetStatus();
  return reply->n;
}

Result<int32_t> Client::Delete(const std::string& db, const std::string& coll,
                               const DocumentPtr& filter, bool just_one) {
  Result<Bytes> filter_bytes = DocumentBytes(filter, /*none_as_null=*/true);
  if (!filter_bytes.Ok()) return filter_bytes.GetStatus();
  protocol::DeleteRequest req{db, coll, std::move(*filter_bytes), just_one};
  Result<ReplyResponse> reply =
      SendAndReceive(protocol::kOpDelete, EncodeDeleteRequest(req), Resend::kWrite);
  if (!reply.Ok()) return reply.GetStatus();
  return reply->n;
}

Result<CommandResult> Client::SendCommand(const std::string& db, const std::string& command,
                                          const DocumentPtr& args) {
  Result<Bytes> args_bytes = DocumentBytes(args, /*none_as_null=*/true);
  if (!args_bytes.Ok()) return args_bytes.GetStatus();
  protocol::CommandRequest req{db, command, std::move(*args_bytes)};
  Result<ReplyResponse> reply =
      SendAndReceive(protocol::kOpCommand, EncodeCommandRequest(req),
                     IsWriteCommand(command) ? Resend::kWrite : Resend::kRead);
  if (!reply.Ok()) return reply.GetStatus();
  CommandResult result;
  result.ok = reply->ok == 1;
  if (reply->documents && !reply->documents->empty()) result.data = reply->documents->front();
  return result;
}

Status Client::CreateIndex(const std::string& db, const std::string& coll, const std::string& name,
                           const DocumentPtr& keys, bool unique) {
  Result<Bytes> keys_bytes = DocumentBytes(keys, /*none_as_null=*/true);
  if (!keys_bytes.Ok()) return keys_bytes.GetStatus();
  protocol::CreateIndexRequest req{db, coll, name, std::move(*keys_bytes), unique};
  return SendAndReceive(protocol::kOpCreateIndex, EncodeCreateIndexRequest(req), Resend::kWrite)
      .GetStatus();
}

Status Client::DropIndex(const std::string& db, const std::string& coll, const std::string& name) {
  protocol::DropIndexRequest req{db, coll, name};
  return SendAndReceive(protocol::kOpDropIndex, EncodeDropIndexRequest(req), Resend::kWrite)
      .GetStatus();
}

Result<QueryResult> Client::Aggregate(const std::string& db, const std::string& coll,
                                      const ArrayPtr& pipeline) {
  Result<Bytes> pipeline_bytes = ArrayBytes(pipeline);
  if (!pipeline_bytes.Ok()) return pipeline_bytes.GetStatus();
  protocol::AggregateRequest req{db, coll, std::move(*pipeline_bytes)};
  Result<ReplyResponse> reply = SendAndReceive(protocol::kOpAggregate, EncodeAggregateRequest(req));
  if (!reply.Ok()) return reply.GetStatus();
  return ReadQueryResult(*reply);
}

Result<uint64_t> Client::BeginTransaction(const std::string& db) {
  Result<ReplyResponse> reply = SendAndReceive(
      protocol::kOpBeginTx, EncodeBeginTxRequest(protocol::BeginTxRequest{db}), Resend::kNever);
  if (!reply.Ok()) return reply.GetStatus();
  if (!reply->documents || reply->documents->empty()) return uint64_t{0};
  return ToTxID(FirstDocument(*reply)->Find("txID"));
}

Status Client::CommitTransaction(const std::string& db, uint64_t tx_id) {
  protocol::CommitTxRequest req{db, tx_id};
  return SendAndReceive(protocol::kOpCommitTx, EncodeCommitTxRequest(req), Resend::kNever)
      .GetStatus();
}

Status Client::AbortTransaction(const std::string& db, uint64_t tx_id) {
  protocol::AbortTxRequest req{db, tx_id};
  return SendAndReceive(protocol::kOpAbortTx, EncodeAbortTxRequest(req), Resend::kNever)
      .GetStatus();
}

Result<DocumentPtr> Client::Authenticate(const std::string& username, const std::string& password) {
  protocol::AuthRequest req{username, password};
  Result<ReplyResponse> reply =
      SendAndReceive(protocol::kOpAuth, EncodeAuthRequest(req), Resend::kNever);
  if (!reply.Ok()) return reply.GetStatus();
  // Stored only after the server accepts them, so ConnectTo replays them on every later reconnect.
  credentials_.emplace(username, password);
  return FirstDocument(*reply);
}

Result<DocumentPtr> Client::GetStats() {
  Result<ReplyResponse> reply =
      SendAndReceive(protocol::kOpStats, EncodeStatsRequest(protocol::StatsRequest{}));
  if (!reply.Ok()) return reply.GetStatus();
  return FirstDocument(*reply);
}

}  // namespace corvane
