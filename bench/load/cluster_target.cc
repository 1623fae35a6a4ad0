#include "cluster_target.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/json/json_writer.h"
#include "corvane/protocol/dial.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane_target.h"
#include "server_launch.h"

namespace corvane::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDatabase = "bench";

// The number after "key": in a flat JSON object, or nullopt.
std::optional<uint64_t> NumberAfter(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  // The number starts key.size() + 3 characters past the match: the two quotes and the colon. For
  // {"applied":42,"term":3} and key "applied" this gives 42. A space after the colon ("applied":
  // 42) gives nullopt, and the first match anywhere in the text is taken, nested or not.
  const char* p = json.c_str() + at + key.size() + 3;
  if (*p < '0' || *p > '9') return std::nullopt;
  return std::strtoull(p, nullptr, 10);
}

}  // namespace

CorvaneCluster::CorvaneCluster(std::string binary, std::string dir, int size, int election_ms,
                               std::string extra_config)
    : binary_(std::move(binary)),
      dir_(std::move(dir)),
      election_ms_(election_ms),
      extra_config_(std::move(extra_config)) {
  for (int i = 0; i < size; ++i) {
    // Both ports are picked before any configuration is written, so each member's list can name
    // every other member's ports; the first port is the client port, the second the Raft port.
    members_.push_back(Member{FreeLoopbackPort(), FreeLoopbackPort(), -1,
                              dir_ + "/member" + std::to_string(i + 1)});
  }
  // Written only after the loop, since MembersText reads every member's ports.
  for (int id = 1; id <= size; ++id) WriteConfig(id, false);
}

CorvaneCluster::~CorvaneCluster() {
  // Kill returns at once for a member whose pid is not positive, so ids never started or already
  // killed are passed over.
  for (int id = 1; id <= Size(); ++id) Kill(id);
}

std::string CorvaneCluster::MembersText() const {
  std::string out;
  for (int id = 1; id <= Size(); ++id) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}@127.0.0.1:{}/127.0.0.1:{}", id, RaftPort(id), Port(id));
  }
  return out;
}

void CorvaneCluster::WriteConfig(int id, bool join) {
  const Member& m = members_[id - 1];
  std::filesystem::create_directories(m.dir);
  std::ofstream config(m.dir + "/corvane.conf");
  // extra_config comes last, after the optional join line, so its lines fall under [replication]
  // unless they open a section of their own.
  config << "[server]\nlisten_addr = 127.0.0.1:" << m.port << "\nmax_connections = 1000\n"
         << "[storage]\ndata_dir = " << m.dir << "/data\n"
         << "[replication]\nnode_id = " << id << "\nmembers = " << MembersText() << "\n"
         << "election_timeout_ms = " << election_ms_ << "\n"
         << (join ? "join = true\n" : "") << extra_config_ << "\n";
}

void CorvaneCluster::Start(int id) {
  Member& m = members_[id - 1];
  m.pid = LaunchServer(binary_, m.dir);
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    // A member that exits before it answers ends the run with a pointer to its log, rather than
    // waiting out the five minutes.
    if (::waitpid(m.pid, nullptr, WNOHANG) == m.pid) {
      m.pid = -1;
      Die("a member exited at start; see " + m.dir + "/server.log");
    }
    // Any decoded reply counts as ready, whether its OK is set or not; Ask gives nullopt while the
    // port refuses or the reply cannot be read.
    if (Ask(id, protocol::kOpCommand,
            protocol::EncodeCommandRequest({"admin", "ping", std::string("null")}),
            std::chrono::milliseconds(500))) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("a member did not answer within 5 minutes");
}

void CorvaneCluster::StartAll() {
  for (int id = 1; id <= Size(); ++id) Start(id);
}

void CorvaneCluster::Kill(int id) {
  Member& m = members_[id - 1];
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGKILL);
  ::waitpid(m.pid, nullptr, 0);
  m.pid = -1;
}

std::optional<CorvaneCluster::Answer> CorvaneCluster::Ask(int id, int32_t op,
                                                          const std::string& body,
                                                          std::chrono::milliseconds limit) {
  // A killed or never-started member is not dialled at all.
  if (members_[id - 1].pid <= 0) return std::nullopt;
  Result<int> fd = DialTCP("127.0.0.1:" + std::to_string(Port(id)), limit);
  if (!fd.Ok()) return std::nullopt;
  // The limit is split into seconds and microseconds for the receive timeout, e.g. 1500 ms gives 1
  // s and 500000 µs; it bounds each read, while the dial has its own bound.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  protocol::Message msg;
  // Each Ask uses a connection of its own, so a fixed request id is enough.
  msg.header.request_id = 1;
  msg.header.op_code = op;
  msg.body = body;
  protocol::SocketStream stream(*fd);
  std::optional<Answer> answer;
  // answer stays nullopt if the write, the read or the decoding fails; the descriptor is closed on
  // each of these paths.
  if (protocol::WriteMessage(stream, &msg).Ok()) {
    Result<protocol::Message> frame = protocol::ReadMessage(stream);
    if (frame.Ok()) {
      Result<protocol::ReplyResponse> reply = protocol::DecodeReplyResponse(frame->body);
      if (reply.Ok()) {
        answer = Answer{reply->ok == 1, reply->error_message, ""};
        // first_document stays empty when the reply carries no documents.
        if (reply->documents && !reply->documents->empty()) {
          answer->first_document = reply->documents->front();
        }
      }
    }
  }
  ::close(*fd);
  return answer;
}

std::optional<uint64_t> CorvaneCluster::Applied(int id) {
  std::optional<Answer> state =
      Ask(id, protocol::kOpCommand,
          protocol::EncodeCommandRequest({"admin", "replicationState", std::string("null")}),
          std::chrono::milliseconds(1000));
  // Also nullopt when the reply has no "applied" number in the form NumberAfter reads.
  if (!state || !state->ok) return std::nullopt;
  return NumberAfter(state->first_document, "applied");
}

// Members are asked in id order, skipping those in `ignore`, each with a 500 ms limit. The first
// one whose reply contains "state":"leader" (written exactly so, with no spaces) wins, so if two
// still say they lead, the lower id is returned.
int CorvaneCluster::WaitForLeader(const std::vector<int>& ignore) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    for (int id = 1; id <= Size(); ++id) {
      if (std::find(ignore.begin(), ignore.end(), id) != ignore.end()) continue;
      std::optional<Answer> state =
          Ask(id, protocol::kOpCommand,
              protocol::EncodeCommandRequest({"admin", "replicationState", std::string("null")}),
              std::chrono::milliseconds(500));
      if (state && state->first_document.find("\"state\":\"leader\"") != std::string::npos) {
        return id;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Die("no leader within 30 s");
}

void CorvaneCluster::WaitForApplied(int id, uint64_t index) {
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(10);
  while (Clock::now() < deadline) {
    std::optional<uint64_t> applied = Applied(id);
    // A member that does not answer is polled again until the deadline.
    if (applied && *applied >= index) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Die("member " + std::to_string(id) + " did not catch up within 10 minutes");
}

void CorvaneCluster::Load(const std::string& coll, int64_t first, int64_t count) {
  int leader = WaitForLeader();
  // Batches of kLoadBatch from `first`: with first 0 and count 2500 the batches start at 0, 1000
  // and 2000, the last holding documents 2000 to 2499.
  for (int64_t start = first; start < first + count; start += kLoadBatch) {
    protocol::InsertRequest req;
    req.database = kDatabase;
    req.collection = coll;
    req.documents.emplace();
    for (int64_t i = start; i < std::min(first + count, start + kLoadBatch); ++i) {
      req.documents->push_back(DocumentWithID(i));
    }
    // Named by an operation id, so that the batch may be re-sent to a new
    // leader (a snapshot's disk writes can cost the leader its office)
    // without being applied twice.
    std::string body = protocol::EncodeInsertRequest(req);
    // The OpID goes just before the encoded body's last '}', e.g. ,"OpID":"load-docs-1000" for the
    // batch starting at 1000 in "docs".
    body.insert(body.rfind('}'), fmt::format(",\"OpID\":\"load-{}-{}\"", coll, start));
    std::optional<Answer> answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
      answer = Ask(leader, protocol::kOpInsert, body, std::chrono::seconds(60));
      if (answer && answer->ok) break;
      // rfind(prefix, 0) is a starts-with test. Only no answer, or an error beginning "not leader"
      // or "leadership lost", sends the batch again to whichever member leads then; any other
      // error stops the retries.
      if (answer && answer->error.rfind("not leader", 0) != 0 &&
          answer->error.rfind("leadership lost", 0) != 0) {
        break;
      }
      leader = WaitForLeader();
    }
    // After five attempts, or on any other error, the failed batch ends the run.
    if (!answer || !answer->ok)
      Die("loading the cluster failed: " + (answer ? answer->error : "no answer"));
  }
}

void CorvaneCluster::CreateIndex(const std::string& coll, const std::string& field) {
  std::optional<Answer> answer = Ask(WaitForLeader(), protocol::kOpCreateIndex,
                                     CreateIndexBody(coll, field), std::chrono::seconds(60));
  if (!answer || !answer->ok) Die("createIndex on the cluster failed");
}

int CorvaneCluster::StartJoiner() {
  members_.push_back(Member{FreeLoopbackPort(), FreeLoopbackPort(), -1,
                            dir_ + "/member" + std::to_string(Size() + 1)});
  // The new id is the new size. Its configuration lists every member, itself included, and says
  // join; the other members' configurations stay as they were written.
  const int id = Size();
  WriteConfig(id, true);
  Start(id);
  return id;
}

void CorvaneCluster::AddMember(int id) {
  const std::string args = fmt::format(
      R"({{"id":"{}","raft":"127.0.0.1:{}","client":"127.0.0.1:{}"}})", id, RaftPort(id), Port(id));
  std::optional<Answer> answer =
      Ask(WaitForLeader(), protocol::kOpCommand,
          protocol::EncodeCommandRequest({"admin", "addMember", args}), std::chrono::minutes(10));
  if (!answer || !answer->ok) Die("addMember failed: " + (answer ? answer->error : "no answer"));
}

std::string ClusterTarget::Name() const {
  // E.g. "cluster3", or "spread3" for the spread target, with three members.
  return (spread_ ? "spread" : "cluster") + std::to_string(cluster_->Size());
}

void ClusterTarget::Load(int64_t docs) {
  // Only "docs" gets the data set; "docs_insert", where Insert writes, gets only its indexes.
  cluster_->Load("docs", 0, docs);
  for (const char* coll : {"docs", "docs_insert"}) {
    cluster_->CreateIndex(coll, "name");
    cluster_->CreateIndex(coll, "age");
  }
  // Every member has the data set before a read runs on it.
  const int leader = cluster_->WaitForLeader();
  // The leader's applied index after the index creation is the mark every member, the leader
  // included, must reach. If the leader does not answer, 0 is used, and each wait ends as soon as
  // that member reports any applied index.
  const std::optional<uint64_t> applied = cluster_->Applied(leader);
  for (int id = 1; id <= cluster_->Size(); ++id) cluster_->WaitForApplied(id, applied.value_or(0));
}

std::unique_ptr<Session> ClusterTarget::Open() {
  // Sessions go to whichever member leads at the moment each one opens.
  if (!spread_) return OpenWireSession(cluster_->Port(cluster_->WaitForLeader()));
  // Round robin from member 1: with three members, next_ runs 1, 2, 3, 1, …
  next_ = next_ % cluster_->Size() + 1;
  return OpenWireSession(cluster_->Port(next_));
}

}  // namespace corvane::bench
