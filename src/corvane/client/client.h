// Client: one blocking connection to a server, for the shell.
//
// Every operation builds its request record from documents (maps of values
// as the JSON reader produces them), sends it in one frame and reads the
// next frame as its reply: one request at a time, no time limit on reads
// and writes. Requests are numbered 1, 2, 3, … per client.
//
// Documents travel as canonical JSON texts; identifiers and dates are
// written as {"$oid": …} and {"$date": …} objects, so values typed as those
// forms reach the server with their types. Reply documents are read with
// the JSON reader (so an "_id" written as {"$oid": …} comes back as an
// identifier value); a reply text that is not a JSON object reads as an
// empty document.
//
// Errors: "failed to connect to <addr>: …", "write error: …",
// "read error: …", "decode error: …", "server error: <server's message>".
// A server error whose message is a shared error's (status.h) has that
// error's code, "index already exists: …" the already-exists code.
// After a read or write failure the connection is shut down and every later
// operation fails. Not thread-safe: one task uses a Client at a time.
//
// Clusters. `addr` may list several members, comma-separated
// ("h1:p1,h2:p2,h3:p3"); Connect takes the first that answers. A request
// that a member refuses with "not leader: leader is <address>" is re-sent
// once to that address (with one address or many). With several members
// each write (insert, update, delete, index and collection definitions,
// database drops) carries an operation id ("OpID", fresh per call), and a
// request whose connection fails, or a write answered "leadership lost", is
// re-sent once to the next member that answers, the write with the same id
// so that it is applied at most once; the connection is authenticated
// again first if it was before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/status.h"
#include "corvane/client/tls_client.h"
#include "corvane/protocol/records.h"
#include "corvane/types/document_value.h"

namespace corvane {

struct QueryResult {
  int32_t n = 0;
  std::vector<DocumentPtr> documents;  // never null entries
};

// One page of a scan (protocol::ScanRequest): the documents' texts as the
// server sent them, in record order, and N, the matches from the page's
// start on.
struct ScanPage {
  int32_t n = 0;
  std::vector<std::string> documents;
};

struct CommandResult {
  bool ok = false;                  // the reply's OK was exactly 1
  std::optional<std::string> data;  // the first reply document's JSON text
};

class Client {
 public:
  // NewClient: `addr` is "host:port" ("[v6]:port" for IPv6 literals), or
  // several such, comma-separated. With `tls.enabled`, Connect handshakes
  // TLS (tls_client.h) before any request.
  explicit Client(std::string addr, TlsOptions tls = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection, giving up after 5 seconds.
  Status Connect();
  // Closes the connection, if any.
  Status Close();

  // In the operations below a null DocumentPtr or ArrayPtr stands for "none".
  Status Ping();
  // No filter/sort/projection is sent as absent bytes.
  Result<QueryResult> Query(const std::string& db, const std::string& coll,
                            const DocumentPtr& filter, const DocumentPtr& sort,
                            const DocumentPtr& projection, int32_t skip, int32_t limit);
  Result<int32_t> Insert(const std::string& db, const std::string& coll,
                         const std::vector<DocumentPtr>& docs);
  // Documents given as JSON texts, sent as they are.
  Result<int32_t> InsertTexts(const std::string& db, const std::string& coll,
                              std::vector<std::string> texts);
  // A page of the documents `filter` (a JSON text; none: all) matches, after
  // the record whose "_id" `after` gives ({"_id": …}; none: from the first).
  Result<ScanPage> Scan(const std::string& db, const std::string& coll,
                        std::optional<std::string> filter, std::optional<std::string> after,
                        int32_t limit);
  // A null filter (or update) is sent as the JSON text null.
  Result<int32_t> Update(const std::string& db, const std::string& coll, const DocumentPtr& filter,
                         const DocumentPtr& update, bool multi);
  Result<int32_t> Delete(const std::string& db, const std::string& coll, const DocumentPtr& filter,
                         bool just_one);
  Result<CommandResult> SendCommand(const std::string& db, const std::string& command,
                                    const DocumentPtr& args);
  Status CreateIndex(const std::string& db, const std::string& coll, const std::string& name,
                     const DocumentPtr& keys, bool unique);
  Status DropIndex(const std::string& db, const std::string& coll, const std::string& name);
  Result<QueryResult> Aggregate(const std::string& db, const std::string& coll,
                                const ArrayPtr& pipeline);
  // The "txID" of the reply document, truncated to an integer; 0 when it
  // is missing, not a number or out of range.
  Result<uint64_t> BeginTransaction(const std::string& db);
  Status CommitTransaction(const std::string& db, uint64_t tx_id);
  Status AbortTransaction(const std::string& db, uint64_t tx_id);
  // The reply document; empty when the reply carries none.
  Result<DocumentPtr> Authenticate(const std::string& username, const std::string& password);
  Result<DocumentPtr> GetStats();

  const std::string& Addr() const { return addr_; }

 private:
  int32_t NextRequestID() { return request_id_.fetch_add(1) + 1; }
  // What may be re-sent: a read as it is, a write with its operation id,
  // a request bound to its connection (transactions, authentication) never.
  enum class Resend { kRead, kWrite, kNever };
  // Sends one request and returns its reply, or an error for a failed
  // exchange or a reply with OK 0; re-sends it as the class comment says.
  Result<protocol::ReplyResponse> SendAndReceive(int32_t op_code, std::string body,
                                                 Resend resend = Resend::kRead);
  // One request and its reply, whatever the reply says.
  Result<protocol::ReplyResponse> Exchange(int32_t op_code, const std::string& body);
  // Connects to `addr`, replacing the current connection, and authenticates
  // again if an authentication succeeded before.
  Status ConnectTo(const std::string& addr);
  // Connects to the next member after the current one that answers.
  Status ConnectNext();
  // Shuts the connection down after a transport failure.
  void BreakConnection();

  std::string addr_;
  TlsOptions tls_;
  std::vector<std::string> members_;  // addr_ split at commas
  size_t current_ = 0;                // members_[current_] is connected
  std::string connected_addr_;        // the address of the connection, if any
  std::optional<std::pair<std::string, std::string>> credentials_;  // the last accepted
  int fd_ = -1;
  std::unique_ptr<protocol::ByteStream> stream_;  // over fd_ while connected
  std::atomic<int32_t> request_id_{0};            // the number of the last request sent
};

}  // namespace corvane
