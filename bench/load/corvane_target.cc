/*
 * Runs one corvane server process for the load tool and speaks the wire protocol to it.
 * CorvaneServer writes the configuration (and, with TLS, a certificate) at construction, and
 * appends insert or update records straight into the server's log while it is stopped. It also
 * starts the server and times it until it answers, and reads its data size, resident memory and
 * snapshot pauses. WireSession is one blocking connection that sends a request, waits for its
 * reply and reduces it to a count. CorvaneTarget hands one out per Open, after Load has filled the
 * log, restarted the server and created the indexes. The document identifiers and bodies made here
 * are shared with the cluster code.
 */
#include "corvane_target.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/client/tls_client.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_files.h"
#include "corvane/types/object_id.h"
#include "server_launch.h"

namespace corvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDatabase = "bench";

// A connected socket to 127.0.0.1:port, or -1.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // TCP_NODELAY so each small request is sent at once instead of being held back by Nagle's
  // algorithm.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  // On socket or connect failure the descriptor, if any, is closed and -1 returned.
  if (fd >= 0) ::close(fd);
  return -1;
}

// The identifier of document `i`: distinct for every i, fixed across runs.
ObjectID DocumentID(int64_t i) {
  std::array<uint8_t, ObjectID::kSize> bytes{};
  bytes[0] = 0x65;  // a plausible timestamp prefix
  // i's eight bytes, most significant first, fill bytes 4 to 11, e.g. i = 258 sets byte 10 to 0x01
  // and byte 11 to 0x02; the whole 64-bit value is kept and nothing comes from the clock.
  for (int b = 0; b < 8; ++b)
    bytes[11 - b] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * b));
  return ObjectID(bytes);
}

struct ReplyCounts {
  // n is the reply's N; documents is the length of its Documents array, 0 when it has none.
  int64_t n = 0;
  int64_t documents = 0;
};

// One blocking connection speaking the protocol.
class WireSession : public Session {
 public:
  // `tls_cert`: the server's certificate to check when it speaks TLS;
  // empty for plain TCP.
  WireSession(int port, const std::string& tls_cert) : fd_(Dial(port)) {
    // A failed connection ends the run at once.
    if (fd_ < 0) Die("cannot connect to 127.0.0.1:" + std::to_string(port));
    if (tls_cert.empty()) {
      // Plain TCP reads through a read-ahead stream over the socket.
      stream_ = std::make_unique<protocol::ReadAheadSocketStream>(fd_);
      return;
    }
    TlsOptions tls;
    tls.enabled = true;
    tls.ca_file = tls_cert;
    Result<std::unique_ptr<protocol::ByteStream>> stream = StartTls(fd_, "127.0.0.1", tls);
    if (!stream.Ok()) Die(stream.GetStatus().Message());
    stream_ = std::move(*stream);
  }
  ~WireSession() override {
    // The stream goes first, so it is destroyed while its descriptor is still open.
    stream_.reset();
    ::close(fd_);
  }

  // Sends one request and returns what the workloads check of its reply.
  ReplyCounts Call(int32_t op, std::string body) {
    protocol::Message msg;
    // Ids start at 1 and grow by one per call on this connection.
    msg.header.request_id = ++request_id_;
    msg.header.op_code = op;
    msg.body = std::move(body);
    if (Status s = protocol::WriteMessage(*stream_, &msg); !s.Ok()) Die(s.Message());
    Result<protocol::Message> reply = protocol::ReadMessage(*stream_);
    if (!reply.Ok()) Die(reply.GetStatus().Message());
    return CountReply(reply->body);
  }

  int64_t Insert(int64_t i) override {
    // Inserts go to "docs_insert", not the loaded "docs", and carry the document without an _id.
    protocol::InsertRequest req{kDatabase, "docs_insert",
                                std::vector<std::string>{DocumentJSON(i)}};
    return Call(protocol::kOpInsert, protocol::EncodeInsertRequest(req)).n;
  }

  int64_t FindName(int64_t i) override {
    protocol::QueryRequest req;
    req.database = kDatabase;
    req.collection = "docs";
    req.filter = "{\"name\":\"user" + std::to_string(i) + "\"}";
    return Call(protocol::kOpQuery, protocol::EncodeQueryRequest(req)).documents;
  }

  int64_t AgeRange(int a) override {
    protocol::QueryRequest req;
    req.database = kDatabase;
    req.collection = "docs";
    // For a = 30 the filter is {"age":{"$gte":30,"$lte":35}}, sorted ascending by age and cut to
    // 10 documents; the number returned is counted.
    req.filter =
        "{\"age\":{\"$gte\":" + std::to_string(a) + ",\"$lte\":" + std::to_string(a + 5) + "}}";
    req.sort = "{\"age\":1}";
    req.limit = 10;
    return Call(protocol::kOpQuery, protocol::EncodeQueryRequest(req)).documents;
  }

  int64_t FindCity(int c) override {
    protocol::QueryRequest req;
    req.database = kDatabase;
    req.collection = "docs";
    req.filter = "{\"city\":\"city" + std::to_string(c) + "\"}";
    return Call(protocol::kOpQuery, protocol::EncodeQueryRequest(req)).documents;
  }

  int64_t GroupByCity() override {
    protocol::AggregateRequest req;
    req.database = kDatabase;
    req.collection = "docs";
    req.pipeline =
        "[{\"$group\":{\"_id\":\"city\",\"total\":{\"$sum\":\"score\"},"
        "\"avgAge\":{\"$avg\":\"age\"}}}]";
    return Call(protocol::kOpAggregate, protocol::EncodeAggregateRequest(req)).documents;
  }

  int64_t SetScore(int64_t i, double score) override {
    protocol::UpdateRequest req;
    req.database = kDatabase;
    req.collection = "docs";
    req.filter = "{\"name\":\"user" + std::to_string(i) + "\"}";
    // std::to_string writes the score with six decimals, e.g. 12.5 as "12.500000"; the reply's N
    // is returned.
    req.update = "{\"$set\":{\"score\":" + std::to_string(score) + "}}";
    return Call(protocol::kOpUpdate, protocol::EncodeUpdateRequest(req)).n;
  }

  void CreateIndex(const std::string& coll, const std::string& field) {
    Call(protocol::kOpCreateIndex, CreateIndexBody(coll, field));
  }

  void Ping() {
    protocol::CommandRequest req;
    req.database = kDatabase;
    req.command = "ping";
    // Used by Start as the readiness check once the port accepts.
    req.args = "null";
    Call(protocol::kOpCommand, protocol::EncodeCommandRequest(req));
  }

 private:
  // Reads a reply's status, count and number of documents. The documents
  // stay undecoded, as a SQL client's rows stay text: the tool leaves the
  // cores to the server it measures. Dies on a failed request.
  ReplyCounts CountReply(const std::string& body) {
    simdjson::dom::element root;
    // parser_ is reused for every reply on this session. Any reply that is not JSON, lacks an
    // integer OK or N, or has OK other than 1 ends the run.
    if (parser_.parse(body).get(root) != simdjson::SUCCESS) Die("reply is not JSON: " + body);
    int64_t ok = 0;
    ReplyCounts counts;
    simdjson::dom::array documents;
    if (root["OK"].get(ok) != simdjson::SUCCESS || root["N"].get(counts.n) != simdjson::SUCCESS) {
      Die("reply without OK or N: " + body);
    }
    if (ok != 1) Die("request failed: " + body);
    // A reply without Documents leaves documents at 0.
    if (root["Documents"].get(documents) == simdjson::SUCCESS) {
      counts.documents = static_cast<int64_t>(documents.size());
    }
    return counts;
  }

  int fd_;
  // Plain: a reply's header and body usually arrive in one receive call.
  std::unique_ptr<protocol::ByteStream> stream_;
  simdjson::dom::parser parser_;
  int32_t request_id_ = 0;
};

}  // namespace

CorvaneServer::CorvaneServer(std::string binary, std::string dir, bool tls,
                             const std::string& extra_config)
    : binary_(std::move(binary)), dir_(std::move(dir)), port_(FreeLoopbackPort()) {
  // data/wal is made up front, so records can be appended to the log before the first start.
  std::filesystem::create_directories(dir_ + "/data/wal");
  std::ofstream config(dir_ + "/corvane.conf");
  config << "[server]\nlisten_addr = 127.0.0.1:" << port_ << "\nmax_connections = 1000\n";
  if (tls) {
    // A non-empty tls_cert_ is what makes every session of this server speak TLS.
    tls_cert_ = dir_ + "/tls.pem";
    const std::string key = dir_ + "/tls.key";
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " +
        key + " -out " + tls_cert_ + " 2>/dev/null";
    if (std::system(make.c_str()) != 0) Die("cannot make a certificate with the openssl program");
    // These lines go under [server], before the [storage] section opens.
    config << "tls_cert_file = " << tls_cert_ << "\ntls_key_file = " << key << "\n";
  }
  // extra_config comes last, so its lines fall under [storage] unless they open a section.
  config << "[storage]\ndata_dir = " << dir_ << "/data\n" << extra_config << "\n";
}

void CorvaneServer::WriteUpdates(const std::string& coll, int64_t docs, int64_t count) {
  AppendRecords(wal::kOpUpdate, coll, count, [docs](int64_t u, WALEntry* entry) {
    // For docs = 1000 and u = 1234, the update targets document 234 and sets its age to 34 (u %
    // 100).
    const int64_t i = u % docs;
    entry->doc_id = DocumentID(i);
    // The document with its age moved on: same shape, new value.
    std::string json = DocumentWithID(i);
    const size_t age = json.find("\"age\":");
    // end is the ',' or '}' that closes the age value; with no "age" member, end stays npos and
    // the document is written unchanged.
    const size_t end = age == std::string::npos ? age : json.find_first_of(",}", age);
    if (end != std::string::npos) {
      json = json.substr(0, age) + "\"age\":" + std::to_string(u % 100) + json.substr(end);
    }
    entry->new_data = std::move(json);
  });
}

uint64_t CorvaneServer::DataBytes() const {
  uint64_t bytes = 0;
  std::error_code ec;
  // An iterator error ends the walk silently, and the total so far is returned.
  for (std::filesystem::recursive_directory_iterator it(dir_ + "/data", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) bytes += it->file_size(size_ec);
  }
  return bytes;
}

CorvaneServer::~CorvaneServer() {
  if (pid_ > 0) Stop();
}

void CorvaneServer::WriteLog(const std::string& coll, int64_t first, int64_t count) {
  // Record k describes document first + k, with the same _id that DocumentWithID embeds.
  AppendRecords(wal::kOpInsert, coll, count, [first](int64_t k, WALEntry* entry) {
    entry->doc_id = DocumentID(first + k);
    entry->new_data = DocumentWithID(first + k);
  });
}

void CorvaneServer::AppendRecords(uint8_t op, const std::string& coll, int64_t count,
                                  const std::function<void(int64_t, WALEntry*)>& fill) {
  // Appends to the last file, as the server would: the log is read from the
  // first file on, and an empty file ends it.
  Result<std::vector<int64_t>> files = ListWALFiles(dir_ + "/data/wal");
  if (!files.Ok()) Die(files.GetStatus().Message());
  // With no log files, file 0 is named and the append creates it.
  int64_t number = files->empty() ? 0 : files->back();
  std::ofstream out(WALFileName(dir_ + "/data/wal", number), std::ios::binary | std::ios::app);
  std::string record;
  WALEntry entry;
  entry.op = op;
  entry.db_name = kDatabase;
  entry.coll_name = coll;
  // One timestamp is shared by all records of this call.
  entry.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  for (int64_t k = 0; k < count; ++k) {
    fill(k, &entry);
    record.clear();
    // LSNs continue from next_lsn_, which starts at 1 and rises across every WriteLog and
    // WriteUpdates call on this object.
    EncodeRecord(entry, static_cast<uint64_t>(next_lsn_++), &record);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  out.flush();
  // A failed open, write or flush each leaves the stream failed and ends the run.
  if (!out) Die("cannot write the log in " + dir_);
}

double CorvaneServer::Start() {
  // Timing starts before the launch, so the result covers process start and log replay up to the
  // first answered ping.
  const Clock::time_point start = Clock::now();
  pid_ = LaunchServer(binary_, dir_);
  const Clock::time_point deadline = start + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      Die("the server exited at start; see " + dir_ + "/server.log");
    }
    // A bare connect comes first because WireSession ends the run when it cannot connect. Once the
    // port accepts, a full ping (through TLS when set) shows the server serves requests.
    int fd = Dial(port_);
    if (fd >= 0) {
      ::close(fd);
      WireSession(port_, tls_cert_).Ping();
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Die("the server did not answer within 5 minutes");
}

void CorvaneServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
  // Polls every 20 ms; after two minutes the server is killed outright and reaped.
  while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

int64_t CorvaneServer::ResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is in kB, e.g. "VmRSS:   51200 kB" gives 51200 * 1024 = 52428800; stoll skips the
    // spaces and stops at " kB". A missing file or line gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<double> CorvaneServer::SnapshotPauses() const {
  std::ifstream log(dir_ + "/server.log");
  std::vector<double> pauses;
  const std::string marker = "writes held ";
  std::string line;
  while (std::getline(log, line)) {
    // Only snapshot lines count, and the number after the last "writes held " on each is read;
    // atof stops at the first character that is not part of the number.
    if (line.find("[Checkpoint] Snapshot at LSN") == std::string::npos) continue;
    const size_t at = line.rfind(marker);
    if (at != std::string::npos) pauses.push_back(std::atof(line.c_str() + at + marker.size()));
  }
  return pauses;
}

void CorvaneTarget::Load(int64_t docs) {
  // The log may only be written while the server is stopped; Stop returns at once if it is not
  // running.
  server_->Stop();
  server_->WriteLog("docs", 0, docs);
  // This start replays the written log, which loads the documents.
  server_->Start();
  WireSession session(server_->Port(), server_->TlsCert());
  for (const char* coll : {"docs", "docs_insert"}) {
    session.CreateIndex(coll, "name");
    session.CreateIndex(coll, "age");
  }
}

std::unique_ptr<Session> CorvaneTarget::Open() {
  // Each session is a new connection, through TLS when the server was made with it.
  return std::make_unique<WireSession>(server_->Port(), server_->TlsCert());
}

std::unique_ptr<Session> OpenWireSession(int port) {
  // No certificate: the session speaks plain TCP.
  return std::make_unique<WireSession>(port, "");
}

std::string DocumentIDHex(int64_t i) { return DocumentID(i).Hex(); }

std::string DocumentWithID(int64_t i) {
  // substr(1) drops the opening '{' of DocumentJSON(i), so _id becomes its first member:
  // {"_id":{"$oid":"<hex>"},<the rest>.
  return "{\"_id\":{\"$oid\":\"" + DocumentIDHex(i) + "\"}," + DocumentJSON(i).substr(1);
}

std::string CreateIndexBody(const std::string& coll, const std::string& field) {
  protocol::CreateIndexRequest req;
  req.database = kDatabase;
  req.collection = coll;
  // For field "age" the index is named "age_1" with keys {"age":1}.
  req.name = field + "_1";
  req.keys = "{\"" + field + "\":1}";
  return protocol::EncodeCreateIndexRequest(req);
}

}  // namespace corvane::bench
