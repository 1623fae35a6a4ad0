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
    if (!r.Typed) return;
  }
  f("Typed", r.Typed);
}

struct QueryRequest {
  std::string Database;
  std::string Collection;
  Bytes Filter;      // absent: every document
  Bytes Sort;        // absent: no sort
  Bytes Projection;  // absent: no projection
  int32_t Skip = 0;
  int32_t Limit = 0;
  bool Typed = false;  // the reply's documents in the typed form (VisitTyped)

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Filter", r.Filter);
    f("Sort", r.Sort);
    f("Projection", r.Projection);
    f("Skip", r.Skip);
    f("Limit", r.Limit);
    VisitTyped(r, f);
  }
};

struct InsertRequest {
  std::string Database;
  std::string Collection;
  BytesList Documents;  // one JSON text per document

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Documents", r.Documents);
  }
};

struct UpdateRequest {
  std::string Database;
  std::string Collection;
  Bytes Filter;
  Bytes Update;
  bool Multi = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Filter", r.Filter);
    f("Update", r.Update);
    f("Multi", r.Multi);
  }
};

struct DeleteRequest {
  std::string Database;
  std::string Collection;
  Bytes Filter;
  bool JustOne = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Filter", r.Filter);
    f("JustOne", r.JustOne);
  }
};

struct CommandRequest {
  std::string Database;
  std::string Command;
  Bytes Args;  // JSON text of an object of strings, or the text null

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Command", r.Command);
    f("Args", r.Args);
  }
};

struct CreateIndexRequest {
  std::string Database;
  std::string Collection;
  std::string Name;
  Bytes Keys;  // JSON text of field -> direction
  bool Unique = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Name", r.Name);
    f("Keys", r.Keys);
    f("Unique", r.Unique);
  }
};

struct DropIndexRequest {
  std::string Database;
  std::string Collection;
  std::string Name;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Name", r.Name);
  }
};

struct AggregateRequest {
  std::string Database;
  std::string Collection;
  Bytes Pipeline;  // JSON text of an array of stage documents
  bool Typed = false;  // as QueryRequest's

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Pipeline", r.Pipeline);
    VisitTyped(r, f);
  }
};

struct BeginTxRequest {
  std::string Database;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
  }
};

struct CommitTxRequest {
  std::string Database;
  uint64_t TxID = 0;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("TxID", r.TxID);
  }
};

struct AbortTxRequest {
  std::string Database;
  uint64_t TxID = 0;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("TxID", r.TxID);
  }
};

struct AuthRequest {
  std::string Username;
  std::string Password;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Username", r.Username);
    f("Password", r.Password);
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
  std::string Database;
  std::string Collection;
  Bytes Filter;   // absent: every document
  Bytes After;    // JSON text of {"_id": <value>}: start after that record; absent: at the first
  int32_t Limit = 0;  // the most documents in the reply; 0 or below: the server's page size

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("Database", r.Database);
    f("Collection", r.Collection);
    f("Filter", r.Filter);
    f("After", r.After);
    f("Limit", r.Limit);
  }
};

// Fields a request body may carry besides its record's, for a member of a
// replicated cluster; the request's own decoder ignores them.
//   OpID: names a write so that its retry (after a lost connection or a
//     failover) is applied at most once; at most 128 bytes.
//   Linearizable: on a query or an aggregation, answer only once this member
//     has confirmed it is the leader and applied everything committed before.
struct ReplicationFields {
  std::string OpID;
  bool Linearizable = false;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("OpID", r.OpID);
    f("Linearizable", r.Linearizable);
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
  size_t size() const { return count_; }
  // The bytes of the wire form so far.
  size_t wire_size() const { return wire_.size(); }
  // Appends the JSON array of every text added, in order, to `out`.
  void AppendWire(std::string* out) const;

 private:
  std::string wire_;  // "[" and the elements so far
  size_t count_ = 0;
};

struct ReplyResponse {
  int32_t OK = 0;  // 1 on success, 0 on failure
  int32_t N = 0;
  int64_t CursorID = 0;
  BytesList Documents;  // result documents' JSON texts, or absent
  std::string ErrorMessage;
  // Set by the server in place of Documents when it renders the documents
  // straight into wire form; encoded as "Documents". Decoding never sets it.
  std::optional<RenderedDocuments> Rendered;

  template <class Self, class F>
  static void VisitFields(Self& r, F&& f) {
    f("OK", r.OK);
    f("N", r.N);
    f("CursorID", r.CursorID);
    if constexpr (std::is_const_v<Self>) {
      if (r.Rendered) {
        f("Documents", *r.Rendered);
      } else {
        f("Documents", r.Documents);
      }
    } else {
      f("Documents", r.Documents);
    }
    f("ErrorMessage", r.ErrorMessage);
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
