// The request records, the reply record and their JSON bodies.
//
// A body is one JSON object whose keys are the field names below, written
// in the order VisitFields lists them, every field present but a false
// "Typed" (VisitTyped). Value forms:
// strings as JSON strings, integers as JSON integers, bools as true/false,
// Bytes as base64 strings (standard alphabet, padded) or null when absent,
// BytesList as an array of such strings or null when absent. Every byte
// field carries a JSON text in its turn (a filter, a document, a pipeline).
//
// Decoding matches keys without regard to ASCII letter case, ignores
// unknown keys, leaves fields whose key is missing or null at their zero
// value, and accepts a body of null as the all-zero record. It fails with a
// clear message when the body is not valid JSON, is neither an object nor
// null, nests deeper than kMaxBodyDepth, or a value does not fit its field
// (a fraction or out-of-range number for an integer, invalid base64, a
// string where a number belongs, ...). Integers are read exactly, 64-bit
// ones included. Decoding is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane/base/status.h"

namespace corvane::protocol {

// A byte sequence that may be absent (null on the wire).
using Bytes = std::optional<std::string>;
// The text of an optional byte field; empty when absent.
inline std::string_view TextOf(const Bytes& bytes) {
  return bytes ? std::string_view(*bytes) : std::string_view();
}
// A list of byte sequences that may be absent. A null element of a received
// list decodes as an empty sequence.
using BytesList = std::optional<std::vector<std::string>>;

// Bodies nested deeper than this are refused; every record needs at most 2.
inline constexpr size_t kMaxBodyDepth = 64;

// "Typed" on a query or an aggregation asks for the reply's documents in
// the typed form (JSONDateForm::kRecord): identifiers, dates and binary data
// as {"$oid": …}, {"$date": …} and {"$binary": …}, and an ordinary document
// of one of those shapes (or {"$doc": …}) wrapped as {"$doc": <document>},
// so that a client tells every type apart. Without it replies keep the
// plain form (dates as RFC 3339 strings, binary data as base64 strings).
// The field is written only when true, so records without it keep their
// bytes.
template <class Self, class F>
void VisitTyped(Self& r, F&& f) {
  if constexpr (std::is_const_v<Self>) {
    if (!r.typed) return;
  }
  f("Typed", r.typed);
}

struct QueryRequest {
  std::string database;
  std::string collection;
  Bytes filter;      // absent: every document
  Bytes sort;        // absent: no sort
  Bytes projection;  // absent: no projection
  int32_t skip = 0;
  int32_t limit = 0;
  bool typed = false;  // the reply's documents in the typed form (VisitTyped)

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Filter", r.filter);
    f("Sort", r.sort);
    f("Projection", r.projection);
    f("Skip", r.skip);
    f("Limit", r.limit);
    VisitTyped(r, f);
  }
};

struct InsertRequest {
  std::string database;
  std::string collection;
  BytesList documents;  // one JSON text per document

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Documents", r.documents);
  }
};

struct UpdateRequest {
  std::string database;
  std::string collection;
  Bytes filter;
  Bytes update;
  bool multi = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Filter", r.filter);
    f("Update", r.update);
    f("Multi", r.multi);
  }
};

struct DeleteRequest {
  std::string database;
  std::string collection;
  Bytes filter;
  bool just_one = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Filter", r.filter);
    f("JustOne", r.just_one);
  }
};

struct CommandRequest {
  std::string database;
  std::string command;
  Bytes args;  // JSON text of an object of strings, or the text null

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Command", r.command);
    f("Args", r.args);
  }
};

struct CreateIndexRequest {
  std::string database;
  std::string collection;
  std::string name;
  Bytes keys;  // JSON text of field -> direction
  bool unique = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Name", r.name);
    f("Keys", r.keys);
    f("Unique", r.unique);
  }
};

struct DropIndexRequest {
  std::string database;
  std::string collection;
  std::string name;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Name", r.name);
  }
};

struct AggregateRequest {
  std::string database;
  std::string collection;
  Bytes pipeline;      // JSON text of an array of stage documents
  bool typed = false;  // as QueryRequest's

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Pipeline", r.pipeline);
    VisitTyped(r, f);
  }
};

struct BeginTxRequest {
  std::string database;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
  }
};

struct CommitTxRequest {
  std::string database;
  uint64_t tx_id = 0;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("TxID", r.tx_id);
  }
};

struct AbortTxRequest {
  std::string database;
  uint64_t tx_id = 0;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("TxID", r.tx_id);
  }
};

struct AuthRequest {
  std::string username;
  std::string password;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Username", r.username);
    f("Password", r.password);
  }
};

struct StatsRequest {
  template <class Self, class F>
  static void VisitFields(Self&, F&&) {}
};

// A page of a collection in record order (the order of the records' IDs:
// by "_id" wherever "_id" is an identifier). The reply's N is the number of
// matching documents from the page's start on, so a reader is done when a
// page holds all N; its documents are in the typed JSON form ({"$date"},
// {"$binary"}), which the insert operation reads back with every type.
struct ScanRequest {
  std::string database;
  std::string collection;
  Bytes filter;  // absent: every document
  Bytes after;   // JSON text of {"_id": <value>}: start after that record; absent: at the first
  int32_t limit = 0;  // the most documents in the reply; 0 or below: the server's page size

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.database);
    f("Collection", r.collection);
    f("Filter", r.filter);
    f("After", r.after);
    f("Limit", r.limit);
  }
};

// Fields a request body may carry besides its record's, for a member of a
// replicated cluster; the request's own decoder ignores them.
//   OpID: names a write so that its retry (after a lost connection or a
//     failover) is applied at most once; at most 128 bytes.
//   Linearizable: on a query or an aggregation, answer only once this member
//     has confirmed it is the leader and applied everything committed before.
struct ReplicationFields {
  std::string op_id;
  bool linearizable = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("OpID", r.op_id);
    f("Linearizable", r.linearizable);
  }
};

// The "Documents" member of a reply body built one document at a time
// straight into its wire form (a JSON array of base64 strings), so that a
// large reply keeps no string per document.
class RenderedDocuments {
 public:
  RenderedDocuments() : wire_("[") {}

  // Appends one document's JSON text.
  void Add(std::string_view text);
  // Makes room for `count` more texts of about `text_bytes` bytes each, up
  // to a bound.
  void Reserve(size_t count, size_t text_bytes);
  size_t Size() const { return count_; }
  // The bytes of the wire form so far.
  size_t WireSize() const { return wire_.size(); }
  // Appends the JSON array of every text added, in order, to `out`.
  void AppendWire(std::string* out) const;

 private:
  std::string wire_;  // "[" and the elements so far
  size_t count_ = 0;
};

struct ReplyResponse {
  int32_t ok = 0;  // 1 on success, 0 on failure
  int32_t n = 0;
  int64_t cursor_id = 0;
  BytesList documents;  // result documents' JSON texts, or absent
  std::string error_message;
  // Set by the server in place of Documents when it renders the documents
  // straight into wire form; encoded as "Documents". Decoding never sets it.
  std::optional<RenderedDocuments> rendered;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("OK", r.ok);
    f("N", r.n);
    f("CursorID", r.cursor_id);
    if constexpr (std::is_const_v<Self>) {
      if (r.rendered) {
        f("Documents", *r.rendered);
      } else {
        f("Documents", r.documents);
      }
    } else {
      f("Documents", r.documents);
    }
    f("ErrorMessage", r.error_message);
  }
};

// A failure reply: OK 0, N 0, CursorID 0, Documents absent.
ReplyResponse ErrorReply(std::string message);

std::string EncodeQueryRequest(const QueryRequest& r);
std::string EncodeInsertRequest(const InsertRequest& r);
std::string EncodeUpdateRequest(const UpdateRequest& r);
std::string EncodeDeleteRequest(const DeleteRequest& r);
std::string EncodeCommandRequest(const CommandRequest& r);
std::string EncodeCreateIndexRequest(const CreateIndexRequest& r);
std::string EncodeDropIndexRequest(const DropIndexRequest& r);
std::string EncodeAggregateRequest(const AggregateRequest& r);
std::string EncodeBeginTxRequest(const BeginTxRequest& r);
std::string EncodeCommitTxRequest(const CommitTxRequest& r);
std::string EncodeAbortTxRequest(const AbortTxRequest& r);
std::string EncodeAuthRequest(const AuthRequest& r);
std::string EncodeStatsRequest(const StatsRequest& r);
std::string EncodeScanRequest(const ScanRequest& r);
std::string EncodeReplicationFields(const ReplicationFields& r);
std::string EncodeReplyResponse(const ReplyResponse& r);

Result<QueryRequest> DecodeQueryRequest(std::string_view body);
Result<InsertRequest> DecodeInsertRequest(std::string_view body);
Result<UpdateRequest> DecodeUpdateRequest(std::string_view body);
Result<DeleteRequest> DecodeDeleteRequest(std::string_view body);
Result<CommandRequest> DecodeCommandRequest(std::string_view body);
Result<CreateIndexRequest> DecodeCreateIndexRequest(std::string_view body);
Result<DropIndexRequest> DecodeDropIndexRequest(std::string_view body);
Result<AggregateRequest> DecodeAggregateRequest(std::string_view body);
Result<BeginTxRequest> DecodeBeginTxRequest(std::string_view body);
Result<CommitTxRequest> DecodeCommitTxRequest(std::string_view body);
Result<AbortTxRequest> DecodeAbortTxRequest(std::string_view body);
Result<AuthRequest> DecodeAuthRequest(std::string_view body);
Result<StatsRequest> DecodeStatsRequest(std::string_view body);
Result<ScanRequest> DecodeScanRequest(std::string_view body);
Result<ReplicationFields> DecodeReplicationFields(std::string_view body);
Result<ReplyResponse> DecodeReplyResponse(std::string_view body);

}  // namespace corvane::protocol
