// WireClient: a tiny blocking client of the framed protocol, for tests.
//
// It sends frames with raw JSON bodies (so a test states exactly what goes
// on the wire) and reads reply frames. Every read waits at most a few
// seconds. Body builders at the bottom produce the request records; byte
// fields carry JSON texts in base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::e2e {

struct Frame {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
  std::string body;
};

// A decoded reply record; `documents` holds the JSON texts (base64 undone).
struct Reply {
  int32_t ok = 0;
  int32_t n = 0;
  int64_t cursor_id = 0;
  bool documents_null = true;
  std::vector<std::string> documents;
  std::string error;
  Frame frame;
};

class WireClient {
 public:
  // Connects to 127.0.0.1:port; throws when it cannot.
  explicit WireClient(uint16_t port);
  // Takes over a connected socket.
  static WireClient Adopt(int fd);
  ~WireClient();
  WireClient(WireClient&& other) noexcept;
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  void SendRaw(std::string_view bytes);
  void Send(int32_t op_code, std::string_view body, int32_t request_id = 7);
  // The next frame, or nothing when the server closed the connection (or
  // the wait timed out).
  std::optional<Frame> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection without sending anything.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Send, then receive and decode the reply; throws when none comes.
  Reply Call(int32_t op_code, std::string_view body);
  void Close();

 private:
  WireClient() = default;
  bool ReadExactly(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

// Decodes a reply body; throws on malformed JSON.
Reply DecodeReply(const Frame& frame);

// The number of connections the server has open (the asking one
// included), from its statistics; -1 when the reply has no such figure.
int64_t OpenConnections(WireClient& client);

// Operation codes.
inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpMsg = 1000;
inline constexpr int32_t kOpUpdate = 2001;
inline constexpr int32_t kOpInsert = 2002;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpDelete = 2006;
inline constexpr int32_t kOpCommand = 2010;
inline constexpr int32_t kOpCreateIndex = 2012;
inline constexpr int32_t kOpDropIndex = 2013;
inline constexpr int32_t kOpAggregate = 2014;
inline constexpr int32_t kOpBeginTx = 2015;
inline constexpr int32_t kOpCommitTx = 2016;
inline constexpr int32_t kOpAbortTx = 2017;
inline constexpr int32_t kOpAuth = 2018;
inline constexpr int32_t kOpStats = 2019;

// A JSON string literal for `text`, and a byte field (base64 of a JSON
// text, or null for std::nullopt).
std::string Quote(std::string_view text);
std::string Bytes(std::optional<std::string_view> json);

// Request bodies. Optional byte fields are null when absent.
std::string QueryBody(std::string_view db, std::string_view coll,
                      std::optional<std::string_view> filter = std::nullopt,
                      std::optional<std::string_view> sort = std::nullopt,
                      std::optional<std::string_view> projection = std::nullopt, int skip = 0,
                      int limit = 0);
std::string InsertBody(std::string_view db, std::string_view coll,
                       const std::vector<std::string>& documents);
std::string UpdateBody(std::string_view db, std::string_view coll, std::string_view filter,
                       std::string_view update, bool multi);
std::string DeleteBody(std::string_view db, std::string_view coll, std::string_view filter,
                       bool just_one);
std::string CommandBody(std::string_view db, std::string_view command,
                        std::optional<std::string_view> args = std::nullopt);
std::string CreateIndexBody(std::string_view db, std::string_view coll, std::string_view name,
                            std::string_view keys, bool unique);
std::string DropIndexBody(std::string_view db, std::string_view coll, std::string_view name);
std::string AggregateBody(std::string_view db, std::string_view coll,
                          std::optional<std::string_view> pipeline);
std::string TxBody(std::string_view db, uint64_t tx_id);
std::string AuthBody(std::string_view user, std::string_view password);

}  // namespace corvane::e2e
