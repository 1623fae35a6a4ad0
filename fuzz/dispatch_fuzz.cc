// The server's dispatcher fed a sequence of requests, as clients on a few
// connections send them, so that state builds up from one request to the
// next: documents inserted, then queried, updated, deleted and aggregated,
// indexes built and dropped, transactions begun and ended, users added,
// changed and removed, authentication and the roles it grants.
//
// Every input gets a server of its own over an empty directory. The input
// is lines. A first line "!auth" makes the server require authentication.
// Each request starts with a header line
//
//   >NAME [CONN]    a record built from the lines that follow
//   >=NAME [CONN]   the lines that follow are the body, sent as they are
//
// where NAME is a request's name ("insert", "createIndex", ..., see
// kRequests) or an operation code in decimal, and CONN a digit choosing one
// of kConnections connections. A built record takes one line per field, in
// the record's field order: strings as written, byte fields as the JSON text
// they carry ("!" for absent), integers in decimal, bools as 1 or 0; a byte
// list takes every remaining line. An empty or missing TxID stands for the
// id the connection's last "beginTx" got. A header ">restart" shuts the
// server down and recovers it from its directory; the server also restarts
// once after the last request.
//
// Checked besides the absence of crashes: every reply is well formed (a
// failure has a message and no documents, every document is JSON); a query,
// which may be answered from an index, counts as many matches as a full
// scan, and a delete of every match leaves none; and a restart keeps every
// acknowledged document, index and user: the databases' collections that
// hold documents or indexes, their documents and their index names, and the
// listed users are the same before and after.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/server.h"
#include "fuzz_check.h"
#include "scratch_dir.h"
#include "split_lines.h"

using namespace corvane;
using namespace corvane::protocol;

namespace {

constexpr int32_t kConnections = 3;
// Connection id of the snapshots taken around a restart; no request uses it.
constexpr int32_t kSnapshotConnection = 0;
// Bounds the work one input can ask for.
constexpr size_t kMaxRequests = 64;

// Fills a record's fields from lines, in the order VisitFields names them.
class FieldReader {
 public:
  FieldReader(const std::vector<std::string_view>& lines, uint64_t last_tx_id)
      : lines_(lines), last_tx_id_(last_tx_id) {}

  void operator()(std::string_view, std::string& field) {
    if (auto line = Next()) field = *line;
  }
  void operator()(std::string_view, Bytes& field) {
    std::optional<std::string_view> line = Next();
    if (line && *line != "!") field = std::string(*line);
  }
  void operator()(std::string_view, BytesList& field) {
    field.emplace();
    while (auto line = Next()) field->emplace_back(*line);
  }
  void operator()(std::string_view, bool& field) {
    std::optional<std::string_view> line = Next();
    field = line && *line == "1";
  }
  template <class Int>
  requires std::is_integral_v<Int>
  void operator()(std::string_view name, Int& field) {
    std::optional<std::string_view> line = Next();
    if (name == "TxID" && (!line || line->empty())) {
      field = static_cast<Int>(last_tx_id_);
      return;
    }
    if (line) std::from_chars(line->data(), line->data() + line->size(), field);
  }

 private:
  std::optional<std::string_view> Next() {
    if (next_ >= lines_.size()) return std::nullopt;
    return lines_[next_++];
  }

  const std::vector<std::string_view>& lines_;
  size_t next_ = 0;
  uint64_t last_tx_id_;
};

template <class Record, std::string (*Encode)(const Record&)>
std::string Build(const std::vector<std::string_view>& lines, uint64_t last_tx_id) {
  Record record;
  Record::VisitFields(record, FieldReader(lines, last_tx_id));
  return Encode(record);
}

struct RequestKind {
  std::string_view name;
  int32_t op;
  std::string (*build)(const std::vector<std::string_view>&, uint64_t);
};

constexpr std::array kRequests = {
    RequestKind{"query", kOpQuery, Build<QueryRequest, EncodeQueryRequest>},
    RequestKind{"insert", kOpInsert, Build<InsertRequest, EncodeInsertRequest>},
    RequestKind{"update", kOpUpdate, Build<UpdateRequest, EncodeUpdateRequest>},
    RequestKind{"delete", kOpDelete, Build<DeleteRequest, EncodeDeleteRequest>},
    RequestKind{"command", kOpCommand, Build<CommandRequest, EncodeCommandRequest>},
    RequestKind{"createIndex", kOpCreateIndex, Build<CreateIndexRequest, EncodeCreateIndexRequest>},
    RequestKind{"dropIndex", kOpDropIndex, Build<DropIndexRequest, EncodeDropIndexRequest>},
    RequestKind{"aggregate", kOpAggregate, Build<AggregateRequest, EncodeAggregateRequest>},
    RequestKind{"beginTx", kOpBeginTx, Build<BeginTxRequest, EncodeBeginTxRequest>},
    RequestKind{"commitTx", kOpCommitTx, Build<CommitTxRequest, EncodeCommitTxRequest>},
    RequestKind{"abortTx", kOpAbortTx, Build<AbortTxRequest, EncodeAbortTxRequest>},
    RequestKind{"auth", kOpAuth, Build<AuthRequest, EncodeAuthRequest>},
    RequestKind{"stats", kOpStats, Build<StatsRequest, EncodeStatsRequest>},
};

const RequestKind* FindKind(std::string_view name) {
  for (const RequestKind& kind : kRequests) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

void CheckReply(const ReplyResponse& reply) {
  FUZZ_CHECK(reply.ok == 0 || reply.ok == 1, "OK is 0 or 1");
  if (reply.ok == 0) {
    FUZZ_CHECK(!reply.error_message.empty(), "a failure has a message");
    FUZZ_CHECK(!reply.documents.has_value(), "a failure has no documents");
    return;
  }
  if (!reply.documents) return;
  for (const std::string& text : *reply.documents) {
    // Empty stands for a document JSON cannot express (a non-finite double).
    if (text.empty()) continue;
    Result<DocumentPtr> doc = ParseJSONDocument(text);
    FUZZ_CHECK(doc.Ok(), text.c_str());
  }
}

// One server over the scratch directory, and the connections' state the
// harness keeps: the id of each connection's last transaction.
class Harness {
 public:
  Harness(const std::string& dir, bool require_auth) : dir_(dir), require_auth_(require_auth) {
    Open();
  }
  ~Harness() { Close(); }

  ReplyResponse Send(int32_t op, std::string body, int32_t conn_id) {
    Message msg;
    msg.header.op_code = op;
    msg.body = std::move(body);
    // As a client reads it: the server may hold the documents in wire form.
    Result<ReplyResponse> reply =
        DecodeReplyResponse(EncodeReplyResponse(server_->HandleMessage(msg, conn_id)));
    FUZZ_CHECK(reply.Ok(), "a reply that does not decode");
    CheckReply(*reply);
    return std::move(*reply);
  }

  uint64_t LastTxID(int32_t conn_id) const { return last_tx_ids_[conn_id]; }
  void NoteBeginTx(int32_t conn_id, const ReplyResponse& reply) {
    if (reply.ok != 1 || !reply.documents || reply.documents->empty()) return;
    Result<DocumentPtr> doc = ParseJSONDocument(reply.documents->front());
    FUZZ_CHECK(doc.Ok(), "beginTx reply");
    const Value* id = (*doc)->Find("txID");
    FUZZ_CHECK(id != nullptr && id->IsDouble(), "beginTx reply has a txID");
    last_tx_ids_[conn_id] = static_cast<uint64_t>(id->AsDouble());
  }

  // Queries, updates and deletes may find their documents through an
  // index. A query must count the matches a full scan counts, and a delete
  // of every match must leave none. A pipeline whose "$match" is not its
  // first stage always scans.
  void CheckAgainstScan(int32_t op, const ReplyResponse& reply, std::string_view body,
                        int32_t conn_id) {
    if (reply.ok != 1) return;
    int32_t expected = 0;
    std::string db, coll;
    Bytes filter;
    if (op == kOpQuery) {
      Result<QueryRequest> query = DecodeQueryRequest(body);
      FUZZ_CHECK(query.Ok(), "an answered query decodes");
      db = query->database, coll = query->collection, filter = query->filter;
      expected = reply.n;
    } else if (op == kOpDelete) {
      Result<DeleteRequest> del = DecodeDeleteRequest(body);
      FUZZ_CHECK(del.Ok(), "an answered delete decodes");
      if (del->just_one) return;
      db = del->database, coll = del->collection, filter = del->filter;
    } else {
      return;
    }
    if (!filter || filter->empty()) return;
    AggregateRequest scan;
    scan.database = db;
    scan.collection = coll;
    scan.pipeline = "[{\"$skip\":0},{\"$match\":" + *filter + "}]";
    ReplyResponse scanned = Send(kOpAggregate, EncodeAggregateRequest(scan), conn_id);
    if (scanned.ok != 1) return;  // a filter the pipeline reads differently
    FUZZ_CHECK(scanned.n == expected, op == kOpQuery ? "a query found other documents than a scan"
                                                     : "a delete left matching documents");
  }

  // Shuts down, recovers, and checks that nothing acknowledged was lost.
  void Restart() {
    const std::vector<std::string> before = Snapshot();
    Close();
    Open();
    const std::vector<std::string> after = Snapshot();
    FUZZ_CHECK(before == after, "a restart changed the stored state");
  }

 private:
  void Open() {
    server_ = std::make_unique<Server>("127.0.0.1:0", dir_, "admin", "secret");
    Status recovered = server_->Recover();
    FUZZ_CHECK(recovered.Ok(), recovered.Message().c_str());
    server_->SetRequireAuth(require_auth_);
    // Failures come by the dozen here: no waiting between them.
    server_->SetAuthDelayLimit(std::chrono::milliseconds(0));
    last_tx_ids_.fill(0);
  }
  void Close() {
    Status stopped = server_->Shutdown();
    FUZZ_CHECK(stopped.Ok(), stopped.Message().c_str());
    server_.reset();
  }

  std::vector<std::string> Names(std::string_view db, std::string_view command,
                                 std::string_view args, std::string_view key) {
    CommandRequest request;
    request.database = std::string(db);
    request.command = std::string(command);
    request.args = std::string(args);
    ReplyResponse reply = Send(kOpCommand, EncodeCommandRequest(request), kSnapshotConnection);
    FUZZ_CHECK(reply.ok == 1 && reply.documents && reply.documents->size() == 1,
               reply.error_message.c_str());
    Result<DocumentPtr> doc = ParseJSONDocument(reply.documents->front());
    FUZZ_CHECK(doc.Ok(), "a list of names");
    std::vector<std::string> names;
    for (const Value& name : (*doc)->Find(key)->AsArray()->Elements()) {
      names.push_back(name.AsString());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every collection that holds documents or indexes: its name, its index
  // names and its documents' JSON texts, sorted. Collections a read created
  // in passing are not logged, so empty ones are left out.
  std::vector<std::string> Snapshot() {
    server_->SetRequireAuth(false);
    std::vector<std::string> out;
    CommandRequest users;
    users.command = "listUsers";
    ReplyResponse listed = Send(kOpCommand, EncodeCommandRequest(users), kSnapshotConnection);
    FUZZ_CHECK(listed.ok == 1 && listed.documents && listed.documents->size() == 1,
               listed.error_message.c_str());
    out.push_back("users " + listed.documents->front());
    for (const std::string& db : Names("", "listDatabases", "null", "databases")) {
      for (const std::string& coll : Names(db, "listCollections", "null", "collections")) {
        std::string args = "{\"name\":";
        AppendJSONString(coll, &args);
        args += "}";
        std::vector<std::string> indexes = Names(db, "listIndexes", args, "indexes");
        QueryRequest query;
        query.database = db;
        query.collection = coll;
        ReplyResponse docs = Send(kOpQuery, EncodeQueryRequest(query), kSnapshotConnection);
        FUZZ_CHECK(docs.ok == 1, docs.error_message.c_str());
        std::vector<std::string> texts = docs.documents.value_or(std::vector<std::string>());
        if (texts.empty() && indexes.empty()) continue;
        std::sort(texts.begin(), texts.end());
        out.push_back("collection " + db + "." + coll);
        for (std::string& index : indexes) out.push_back("index " + index);
        for (std::string& text : texts) out.push_back(std::move(text));
      }
    }
    server_->SetRequireAuth(require_auth_);
    return out;
  }

  const std::string dir_;
  const bool require_auth_;
  std::unique_ptr<Server> server_;
  std::array<uint64_t, kConnections + 1> last_tx_ids_{};
};

// The header line's name and connection id.
struct Header {
  bool raw = false;
  std::string_view name;
  int32_t conn_id = 1;
};

Header ParseHeader(std::string_view line) {
  Header header;
  line.remove_prefix(1);  // '>'
  if (!line.empty() && line.front() == '=') {
    header.raw = true;
    line.remove_prefix(1);
  }
  size_t space = line.find(' ');
  header.name = line.substr(0, space);
  if (space != std::string_view::npos && space + 1 < line.size()) {
    // '1' is the first connection; any other byte wraps around.
    const int digit = static_cast<unsigned char>(line[space + 1]) - '1';
    header.conn_id = 1 + (digit % kConnections + kConnections) % kConnections;
  }
  return header;
}

void Run(Harness& harness, const Header& header, std::string_view body_text,
         const std::vector<std::string_view>& body_lines) {
  if (header.name == "restart") {
    harness.Restart();
    return;
  }
  const RequestKind* kind = FindKind(header.name);
  int32_t op = 0;
  if (kind != nullptr) {
    op = kind->op;
  } else {
    std::from_chars(header.name.data(), header.name.data() + header.name.size(), op);
  }
  std::string body;
  if (header.raw || kind == nullptr) {
    body = std::string(body_text);
  } else {
    body = kind->build(body_lines, harness.LastTxID(header.conn_id));
  }
  const std::string body_copy = op == kOpQuery || op == kOpDelete ? body : std::string();
  ReplyResponse reply = harness.Send(op, std::move(body), header.conn_id);
  if (op == kOpBeginTx) harness.NoteBeginTx(header.conn_id, reply);
  harness.CheckAgainstScan(op, reply, body_copy, header.conn_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir kScratch;
  kScratch.Reset();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = SplitLines(input);

  const bool require_auth = !lines.empty() && lines.front() == "!auth";
  Harness harness(kScratch.Path(), require_auth);
  size_t requests = 0;
  for (size_t i = 0; i < lines.size() && requests < kMaxRequests;) {
    if (lines[i].empty() || lines[i].front() != '>') {
      ++i;
      continue;
    }
    const Header header = ParseHeader(lines[i]);
    size_t end = i + 1;
    while (end < lines.size() && (lines[end].empty() || lines[end].front() != '>')) ++end;
    const std::vector<std::string_view> body_lines(lines.begin() + i + 1, lines.begin() + end);
    // The body as it stands in the input, line breaks included.
    std::string_view body_text;
    if (!body_lines.empty()) {
      const char* first = body_lines.front().data();
      const char* last = body_lines.back().data() + body_lines.back().size();
      body_text = std::string_view(first, static_cast<size_t>(last - first));
    }
    Run(harness, header, body_text, body_lines);
    ++requests;
    i = end;
  }
  harness.Restart();
  return 0;
}
