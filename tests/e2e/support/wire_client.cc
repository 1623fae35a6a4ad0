/*
 * Speaks the server's framed protocol from a test. Each frame is a 16-byte little-endian header
 * (length, request id, response-to, op code) followed by a JSON body. WireClient sends frames and
 * reads replies under a deadline. DecodeReply turns a reply body into a Reply with its base64
 * documents decoded. The *Body helpers build request JSON, base64-encoding each embedded document.
 */
#include "support/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "corvane/base/base64.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"

namespace corvane::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Lowest byte first, matching FrameHeader, so 16 becomes 0x10, 0, 0, 0.
void PutInt32(std::string* out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

int32_t GetInt32(const char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

WireClient::WireClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  // TCP_NODELAY sends each small frame at once instead of holding it back to coalesce with later
  // writes.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The client takes ownership of fd and closes it when destroyed; a socket from
// NamespacePair::ConnectFromClient is one example.
WireClient WireClient::Adopt(int fd) {
  WireClient client;
  client.fd_ = fd;
  return client;
}

WireClient::~WireClient() { Close(); }

// The moved-from client is left with fd -1, so only one of the two closes the socket.
WireClient::WireClient(WireClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

void WireClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void WireClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, and so a throw, instead of
    // SIGPIPE. The loop resends whatever a partial send left.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WireClient::Send(int32_t op_code, std::string_view body, int32_t request_id) {
  std::string frame;
  frame.reserve(16 + body.size());
  PutInt32(&frame, static_cast<int32_t>(16 + body.size()));
  PutInt32(&frame, request_id);
  PutInt32(&frame, 0);
  PutInt32(&frame, op_code);
  frame.append(body);
  SendRaw(frame);
}

bool WireClient::ReadExactly(char* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // The remaining time is recomputed on each pass, so the header and body reads in Receive share
    // one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd_, buf + got, n - got, 0);
    // recv returning 0 means the peer closed before n bytes arrived.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<Frame> WireClient::Receive(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char header[16];
  if (!ReadExactly(header, 16, deadline)) return std::nullopt;
  Frame f;
  f.length = GetInt32(header);
  f.request_id = GetInt32(header + 4);
  f.response_to = GetInt32(header + 8);
  f.op_code = GetInt32(header + 12);
  // A length below 16 cannot hold its own header, so the frame is rejected before the body size
  // could go negative.
  if (f.length < 16) return std::nullopt;
  f.body.resize(static_cast<size_t>(f.length) - 16);
  if (!ReadExactly(f.body.data(), f.body.size(), deadline)) return std::nullopt;
  return f;
}

bool WireClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // No event within the timeout counts as still open.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Only an end of stream counts as closed. If data was pending, one byte of it is consumed and
  // the result is false.
  return ::recv(fd_, &c, 1, 0) == 0;
}

Reply WireClient::Call(int32_t op_code, std::string_view body) {
  Send(op_code, body);
  // Receive runs with its default timeout; a missing or malformed reply throws.
  std::optional<Frame> frame = Receive();
  if (!frame) throw std::runtime_error("no reply");
  return DecodeReply(*frame);
}

Reply DecodeReply(const Frame& frame) {
  Result<DocumentPtr> parsed = ParseJSONDocument(frame.body);
  if (!parsed.Ok()) throw std::runtime_error("bad reply body: " + frame.body);
  const DocumentValue& doc = **parsed;
  Reply reply;
  reply.frame = frame;
  // Numbers come out of the JSON reader as doubles and are truncated to the field's integer type.
  if (const Value* v = doc.Find("OK"); v && v->IsDouble())
    reply.ok = static_cast<int32_t>(v->AsDouble());
  if (const Value* v = doc.Find("N"); v && v->IsDouble())
    reply.n = static_cast<int32_t>(v->AsDouble());
  if (const Value* v = doc.Find("CursorID"); v && v->IsDouble()) {
    reply.cursor_id = static_cast<int64_t>(v->AsDouble());
  }
  if (const Value* v = doc.Find("ErrorMessage"); v && v->IsString()) reply.error = v->AsString();
  if (const Value* v = doc.Find("Documents"); v && v->IsArray()) {
    // documents_null tells a missing or non-array Documents field apart from an empty array.
    reply.documents_null = false;
    for (const Value& e : v->AsArray()->Elements()) {
      if (!e.IsString()) throw std::runtime_error("bad document in reply");
      // Each document arrives base64-encoded and is stored decoded.
      Result<std::string> text = DecodeBase64(e.AsString());
      if (!text.Ok()) throw std::runtime_error("bad base64 in reply");
      reply.documents.push_back(*text);
    }
  }
  return reply;
}

int64_t OpenConnections(WireClient& client) {
  Reply stats = client.Call(kOpStats, "{}");
  // The stats reply is expected to carry exactly one document; anything else gives -1.
  if (stats.documents.size() != 1) return -1;
  const std::string& text = stats.documents[0];
  const std::string key = "\"connection_count\":";
  const size_t at = text.find(key);
  // This is a plain text search, so it relies on there being no space after the colon;
  // {"connection_count":3,...} gives 3.
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendJSONString(text, &out);
  return out;
}

std::string Bytes(std::optional<std::string_view> json) {
  // An absent value becomes JSON null. Otherwise the bytes are base64-encoded inside quotes, so
  // "{}" becomes "e30=".
  if (!json) return "null";
  std::string out = "\"";
  AppendBase64(*json, &out);
  out.push_back('"');
  return out;
}

std::string QueryBody(std::string_view db, std::string_view coll,
                      std::optional<std::string_view> filter, std::optional<std::string_view> sort,
                      std::optional<std::string_view> projection, int skip, int limit) {
  // Filter, Sort and Projection given as nullopt appear as null; Skip and Limit are written as
  // plain numbers.
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Filter\":" + Bytes(filter) + ",\"Sort\":" + Bytes(sort) +
         ",\"Projection\":" + Bytes(projection) + ",\"Skip\":" + std::to_string(skip) +
         ",\"Limit\":" + std::to_string(limit) + "}";
}

std::string InsertBody(std::string_view db, std::string_view coll,
                       const std::vector<std::string>& documents) {
  std::string list = "[";
  for (size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) list += ",";
    // Each document is base64-encoded on its own, giving a JSON array of strings.
    list += Bytes(documents[i]);
  }
  list += "]";
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Documents\":" + list + "}";
}

std::string UpdateBody(std::string_view db, std::string_view coll, std::string_view filter,
                       std::string_view update, bool multi) {
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Filter\":" + Bytes(filter) + ",\"Update\":" + Bytes(update) +
         ",\"Multi\":" + Bool(multi) + "}";
}

std::string DeleteBody(std::string_view db, std::string_view coll, std::string_view filter,
                       bool just_one) {
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Filter\":" + Bytes(filter) + ",\"JustOne\":" + Bool(just_one) + "}";
}

std::string CommandBody(std::string_view db, std::string_view command,
                        std::optional<std::string_view> args) {
  return "{\"Database\":" + Quote(db) + ",\"Command\":" + Quote(command) +
         ",\"Args\":" + Bytes(args) + "}";
}

std::string CreateIndexBody(std::string_view db, std::string_view coll, std::string_view name,
                            std::string_view keys, bool unique) {
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Name\":" + Quote(name) + ",\"Keys\":" + Bytes(keys) + ",\"Unique\":" + Bool(unique) +
         "}";
}

std::string DropIndexBody(std::string_view db, std::string_view coll, std::string_view name) {
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Name\":" + Quote(name) + "}";
}

std::string AggregateBody(std::string_view db, std::string_view coll,
                          std::optional<std::string_view> pipeline) {
  return "{\"Database\":" + Quote(db) + ",\"Collection\":" + Quote(coll) +
         ",\"Pipeline\":" + Bytes(pipeline) + "}";
}

std::string TxBody(std::string_view db, uint64_t tx_id) {
  // TxID is written as an unquoted number.
  return "{\"Database\":" + Quote(db) + ",\"TxID\":" + std::to_string(tx_id) + "}";
}

std::string AuthBody(std::string_view user, std::string_view password) {
  // Credentials are sent as plain JSON strings, not base64.
  return "{\"Username\":" + Quote(user) + ",\"Password\":" + Quote(password) + "}";
}

}  // namespace corvane::e2e
