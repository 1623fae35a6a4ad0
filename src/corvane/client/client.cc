#include "corvane/client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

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
  if (!s.ok()) return s.Wrap("encode error");
  return Bytes(std::move(text));
}

Result<Bytes> ArrayBytes(const ArrayPtr& array) {
  if (!array) return Bytes("null");
  std::string text;
  Status s = AppendJSON(Value::Array(array), &text, kWireForm);
  if (!s.ok()) return s.Wrap("encode error");
  return Bytes(std::move(text));
}

// A reply text as a document; anything but a JSON object reads as empty.
DocumentPtr ReadDocument(const std::string& text) {
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  return doc.ok() && *doc ? *doc : DocumentValue::Make();
}

QueryResult ReadQueryResult(const ReplyResponse& reply) {
  QueryResult result;
  result.N = reply.N;
  if (reply.Documents) {
    result.Documents.reserve(reply.Documents->size());
    for (const std::string& text : *reply.Documents) result.Documents.push_back(ReadDocument(text));
  }
  return result;
}

DocumentPtr FirstDocument(const ReplyResponse& reply) {
  if (!reply.Documents || reply.Documents->empty()) return DocumentValue::Make();
  return ReadDocument(reply.Documents->front());
}

// Truncates a non-negative finite double below 2^64; anything else is 0.
uint64_t ToTxID(const Value* v) {
  if (v == nullptr || !v->IsDouble()) return 0;
  double d = v->AsDouble();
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
    std::string member = addr.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!member.empty()) out.push_back(std::move(member));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.empty()) out.push_back(addr);
  return out;
}

// The server's refusal of a request. Its reply carries a message and no
// code: where the message is one of the shared errors' or an existing
// index's, the error gets that code, so that callers branch on the code.
Status ServerError(const std::string& message) {
  for (const Status* shared :
       {&ErrDocumentTooLarge, &ErrDuplicateKey, &ErrCollectionNotFound, &ErrDocumentNotFound,
        &ErrInvalidOperator, &ErrInvalidProjection, &ErrTooDeeplyNested}) {
    if (message == shared->message()) return shared->Wrap("server error");
  }
  std::string text = fmt::format("server error: {}", message);
  if (message.starts_with("index already exists: ")) return Status::AlreadyExists(std::move(text));
  return Status::Error(std::move(text));
}

constexpr std::string_view kLeaderIs = "not leader: leader is ";
constexpr std::string_view kLeadershipLost = "leadership lost";

bool IsWriteCommand(const std::string& command) {
  return command == "createCollection" || command == "dropCollection" ||
         command == "dropDatabase";
}

// The body with an "OpID" member added (bodies are JSON objects).
std::string WithOpID(std::string body) {
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  std::string id;
  for (uint8_t b : bytes) id += fmt::format("{:02x}", b);
  const size_t close = body.rfind('}');
  if (close == std::string::npos) return body;
  return body.substr(0, close) + ",\"OpID\":\"" + id + "\"" + body.substr(close);
}

}  // namespace

Client::Client(std::string addr, TlsOptions tls)
    : addr_(std::move(addr)), tls_(std::move(tls)), members_(SplitMembers(addr_)) {}

Client::~Client() {
  stream_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Status Client::connectTo(const std::string& addr) {
  Result<int> fd = DialTCP(addr, kConnectLimit);
  if (!fd.ok()) return fd.status();
  std::unique_ptr<protocol::ByteStream> stream;
  if (tls_.enabled) {
    const std::string host = addr.substr(0, addr.rfind(':'));
    Result<std::unique_ptr<protocol::ByteStream>> tls =
        StartTls(*fd, host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host,
                 tls_);
    if (!tls.ok()) {
      ::close(*fd);
      return tls.status();
    }
    stream = std::move(*tls);
  } else {
    stream = std::make_unique<protocol::SocketStream>(*fd);
  }
  (void)Close();
  fd_ = *fd;
  stream_ = std::move(stream);
  connected_addr_ = addr;
  if (credentials_) {
    protocol::AuthRequest req{credentials_->first, credentials_->second};
    Result<ReplyResponse> reply = exchange(protocol::OpAuth, EncodeAuthRequest(req));
    if (!reply.ok()) return reply.status();
    if (reply->OK == 0) return ServerError(reply->ErrorMessage);
  }
  return Status::OK();
}

Status Client::Connect() {
  Status failed;
  for (size_t i = 0; i < members_.size(); ++i) {
    const size_t at = (current_ + i) % members_.size();
    failed = connectTo(members_[at]);
    if (failed.ok()) {
      current_ = at;
      return failed;
    }
  }
  return failed.Wrap(fmt::format("failed to connect to {}", addr_));
}

Status Client::connectNext() {
  Status failed;
  for (size_t i = 1; i <= members_.size(); ++i) {
    const size_t at = (current_ + i) % members_.size();
    failed = connectTo(members_[at]);
    if (failed.ok()) {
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
  fd_ = -1;
  if (rc != 0) return Status::IOError(fmt::format("close: {}", std::strerror(errno)));
  return Status::OK();
}

void Client::breakConnection() { ::shutdown(fd_, SHUT_RDWR); }

Result<ReplyResponse> Client::sendAndReceive(int32_t op_code, std::string body, Resend resend) {
  const bool cluster = members_.size() > 1;
  if (cluster && resend == Resend::kWrite) body = WithOpID(std::move(body));
  Result<ReplyResponse> reply = exchange(op_code, body);
  bool redirected = false;
  bool retried = false;
  while (true) {
    if (reply.ok() && reply->OK == 0 && !redirected &&
        reply->ErrorMessage.rfind(kLeaderIs, 0) == 0) {
      // Nothing was done: the named leader gets the request.
      redirected = true;
      const std::string leader = reply->ErrorMessage.substr(kLeaderIs.size());
      if (leader == connected_addr_ || !connectTo(leader).ok()) break;
      reply = exchange(op_code, body);
      continue;
    }
    const bool unknown = !reply.ok() || (reply->OK == 0 && resend == Resend::kWrite &&
                                         reply->ErrorMessage.rfind(kLeadershipLost, 0) == 0);
    if (!unknown || !cluster || retried || resend == Resend::kNever) break;
    // The outcome is unknown: the next member that answers gets the same
    // request, a write with the same operation id.
    retried = true;
    if (!connectNext().ok()) break;
    reply = exchange(op_code, body);
  }
  if (!reply.ok()) return reply.status();
  if (reply->OK == 0) return ServerError(reply->ErrorMessage);
  return reply;
}

Result<ReplyResponse> Client::exchange(int32_t op_code, const std::string& body) {
  if (fd_ < 0) return Status::IOError("write error: not connected");
  protocol::Message request;
  request.Header.RequestID = nextRequestID();
  request.Header.ResponseTo = 0;
  request.Header.OpCode = op_code;
  request.Body = body;
  protocol::ByteStream& stream = *stream_;
  char header[protocol::MsgHeaderLen];
  Status prepared = protocol::PrepareHeader(&request, header);
  if (!prepared.ok()) return prepared.Wrap("write error");  // nothing was sent
  Status written = stream.WriteAll(std::string_view(header, sizeof header), request.Body);
  if (!written.ok()) {
    breakConnection();
    return written.Wrap("write error");
  }
  Result<protocol::Message> frame = protocol::ReadMessage(stream);
  if (!frame.ok()) {
    breakConnection();
    return frame.status().Wrap("read error");
  }
  Result<ReplyResponse> reply = protocol::DecodeReplyResponse(frame->Body);
  if (!reply.ok()) return reply.status().Wrap("decode error");
  return reply;
}

Status Client::Ping() { return SendCommand("admin", "ping", nullptr).status(); }

Result<QueryResult> Client::Query(const std::string& db, const std::string& coll,
                                  const DocumentPtr& filter, const DocumentPtr& sort,
                                  const DocumentPtr& projection, int32_t skip, int32_t limit) {
  protocol::QueryRequest req;
  req.Database = db;
  req.Collection = coll;
  for (auto [doc, field] : {std::pair{&filter, &req.Filter}, std::pair{&sort, &req.Sort},
                            std::pair{&projection, &req.Projection}}) {
    Result<Bytes> bytes = DocumentBytes(*doc, /*none_as_null=*/false);
    if (!bytes.ok()) return bytes.status();
    *field = std::move(bytes).value();
  }
  req.Skip = skip;
  req.Limit = limit;
  Result<ReplyResponse> reply = sendAndReceive(protocol::OpQuery, EncodeQueryRequest(req));
  if (!reply.ok()) return reply.status();
  return ReadQueryResult(*reply);
}

Result<int32_t> Client::Insert(const std::string& db, const std::string& coll,
                               const std::vector<DocumentPtr>& docs) {
  protocol::InsertRequest req;
  req.Database = db;
  req.Collection = coll;
  req.Documents.emplace();
  req.Documents->reserve(docs.size());
  for (const DocumentPtr& doc : docs) {
    Result<Bytes> bytes = DocumentBytes(doc, /*none_as_null=*/true);
    if (!bytes.ok()) return bytes.status();
    req.Documents->push_back(std::move(**bytes));
  }
  Result<ReplyResponse> reply =
      sendAndReceive(protocol::OpInsert, EncodeInsertRequest(req), Resend::kWrite);
  if (!reply.ok()) return reply.status();
  return reply->N;
}

Result<int32_t> Client::InsertTexts(const std::string& db, const std::string& coll,
                                    std::vector<std::string> texts) {
  protocol::InsertRequest req{db, coll, std::move(texts)};
  Result<ReplyResponse> reply = sendAndReceive(protocol::OpInsert, EncodeInsertRequest(req));
  if (!reply.ok()) return reply.status();
  return reply->N;
}

Result<ScanPage> Client::Scan(const std::string& db, const std::string& coll,
                              std::optional<std::string> filter, std::optional<std::string> after,
                              int32_t limit) {
  protocol::ScanRequest req{db, coll, std::move(filter), std::move(after), limit};
  Result<ReplyResponse> reply = sendAndReceive(protocol::OpScan, EncodeScanRequest(req));
  if (!reply.ok()) return reply.status();
  ScanPage page;
  page.N = reply->N;
  if (reply->Documents) page.Documents = std::move(*reply->Documents);
  return page;
}

Result<int32_t> Client::Update(const std::string& db, const std::string& coll,
                               const DocumentPtr& filter, const DocumentPtr& update, bool multi) {
  Result<Bytes> filter_bytes = DocumentBytes(filter, /*none_as_null=*/true);
  if (!filter_bytes.ok()) return filter_bytes.status();
  Result<Bytes> update_bytes = DocumentBytes(update, /*none_as_null=*/true);
  if (!update_bytes.ok()) return update_bytes.status();
  protocol::UpdateRequest req{db, coll, std::move(*filter_bytes), std::move(*update_bytes), multi};
  Result<ReplyResponse> reply =
      sendAndReceive(protocol::OpUpdate, EncodeUpdateRequest(req), Resend::kWrite);
  if (!reply.ok()) return reply.status();
  return reply->N;
}

Result<int32_t> Client::Delete(const std::string& db, const std::string& coll,
                               const DocumentPtr& filter, bool just_one) {
  Result<Bytes> filter_bytes = DocumentBytes(filter, /*none_as_null=*/true);
  if (!filter_bytes.ok()) return filter_bytes.status();
  protocol::DeleteRequest req{db, coll, std::move(*filter_bytes), just_one};
  Result<ReplyResponse> reply =
      sendAndReceive(protocol::OpDelete, EncodeDeleteRequest(req), Resend::kWrite);
  if (!reply.ok()) return reply.status();
  return reply->N;
}

Result<CommandResult> Client::SendCommand(const std::string& db, const std::string& command,
                                          const DocumentPtr& args) {
  Result<Bytes> args_bytes = DocumentBytes(args, /*none_as_null=*/true);
  if (!args_bytes.ok()) return args_bytes.status();
  protocol::CommandRequest req{db, command, std::move(*args_bytes)};
  Result<ReplyResponse> reply =
      sendAndReceive(protocol::OpCommand, EncodeCommandRequest(req),
                     IsWriteCommand(command) ? Resend::kWrite : Resend::kRead);
  if (!reply.ok()) return reply.status();
  CommandResult result;
  result.OK = reply->OK == 1;
  if (reply->Documents && !reply->Documents->empty()) result.Data = reply->Documents->front();
  return result;
}

Status Client::CreateIndex(const std::string& db, const std::string& coll,
                           const std::string& name, const DocumentPtr& keys, bool unique) {
  Result<Bytes> keys_bytes = DocumentBytes(keys, /*none_as_null=*/true);
  if (!keys_bytes.ok()) return keys_bytes.status();
  protocol::CreateIndexRequest req{db, coll, name, std::move(*keys_bytes), unique};
  return sendAndReceive(protocol::OpCreateIndex, EncodeCreateIndexRequest(req), Resend::kWrite)
      .status();
}

Status Client::DropIndex(const std::string& db, const std::string& coll,
                         const std::string& name) {
  protocol::DropIndexRequest req{db, coll, name};
  return sendAndReceive(protocol::OpDropIndex, EncodeDropIndexRequest(req), Resend::kWrite)
      .status();
}

Result<QueryResult> Client::Aggregate(const std::string& db, const std::string& coll,
                                      const ArrayPtr& pipeline) {
  Result<Bytes> pipeline_bytes = ArrayBytes(pipeline);
  if (!pipeline_bytes.ok()) return pipeline_bytes.status();
  protocol::AggregateRequest req{db, coll, std::move(*pipeline_bytes)};
  Result<ReplyResponse> reply = sendAndReceive(protocol::OpAggregate, EncodeAggregateRequest(req));
  if (!reply.ok()) return reply.status();
  return ReadQueryResult(*reply);
}

Result<uint64_t> Client::BeginTransaction(const std::string& db) {
  Result<ReplyResponse> reply =
      sendAndReceive(protocol::OpBeginTx, EncodeBeginTxRequest(protocol::BeginTxRequest{db}),
                     Resend::kNever);
  if (!reply.ok()) return reply.status();
  if (!reply->Documents || reply->Documents->empty()) return uint64_t{0};
  return ToTxID(FirstDocument(*reply)->Find("txID"));
}

Status Client::CommitTransaction(const std::string& db, uint64_t tx_id) {
  protocol::CommitTxRequest req{db, tx_id};
  return sendAndReceive(protocol::OpCommitTx, EncodeCommitTxRequest(req), Resend::kNever).status();
}

Status Client::AbortTransaction(const std::string& db, uint64_t tx_id) {
  protocol::AbortTxRequest req{db, tx_id};
  return sendAndReceive(protocol::OpAbortTx, EncodeAbortTxRequest(req), Resend::kNever).status();
}

Result<DocumentPtr> Client::Authenticate(const std::string& username,
                                         const std::string& password) {
  protocol::AuthRequest req{username, password};
  Result<ReplyResponse> reply = sendAndReceive(protocol::OpAuth, EncodeAuthRequest(req), Resend::kNever);
  if (!reply.ok()) return reply.status();
  credentials_.emplace(username, password);
  return FirstDocument(*reply);
}

Result<DocumentPtr> Client::GetStats() {
  Result<ReplyResponse> reply =
      sendAndReceive(protocol::OpStats, EncodeStatsRequest(protocol::StatsRequest{}));
  if (!reply.ok()) return reply.status();
  return FirstDocument(*reply);
}

}  // namespace corvane
