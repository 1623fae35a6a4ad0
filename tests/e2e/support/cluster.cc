/*
 * Starts and watches a local replicated cluster of server processes. The constructor gives each
 * member a process and a free Raft port, builds the shared members text from all of them, and only
 * then writes each member's config. AddJoiner extends that text and writes a config for the new
 * member alone. StateOf asks one member for "replicationState" over the wire and reads the flat
 * JSON reply with JSONField. WaitForLeader and WaitForApplied poll StateOf every 20 ms until their
 * deadline.
 */
#include "support/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace corvane::e2e {

namespace {
using Clock = std::chrono::steady_clock;
// Written into every member's config as segment_bytes.
constexpr int kSegmentBytes = 256 * 1024;
}  // namespace

// A quoted value comes back without its quotes; any other value runs to the next , or }. For
// example, {"state":"leader","leader":2} with key "leader" gives "2". A missing key or an
// unterminated string gives "".
std::string JSONField(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  size_t end = at;
  if (end < json.size() && json[end] == '"') {
    end = json.find('"', end + 1);
    return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
  }
  while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  return json.substr(at, end - at);
}

// Splices the field in before the last '}'. For example, {"a":1} with key "b" and value true
// becomes {"a":1,"b":true}.
std::string WithField(const std::string& body, std::string_view key, std::string_view json_value) {
  const size_t close = body.rfind('}');
  if (close == std::string::npos) throw std::runtime_error("not a JSON object: " + body);
  std::string out = body.substr(0, close);
  out += ",\"";
  out += key;
  out += "\":";
  out += json_value;
  out += body.substr(close);
  return out;
}

Cluster::Cluster(int size, std::string extra_config, int election_timeout_ms)
    : extra_config_(std::move(extra_config)), election_timeout_ms_(election_timeout_ms) {
  for (int i = 0; i < size; ++i) {
    Slot slot;
    slot.process = std::make_unique<ServerProcess>(ServerOptions{"", false});
    slot.raft_port = FreePort();
    members_.push_back(std::move(slot));
  }
  // Every member is appended before any config is written, so each config lists all members with
  // their final ports.
  for (int id = 1; id <= size; ++id) AppendMember(id);
  for (int id = 1; id <= size; ++id) WriteConfig(id, false);
}

std::string Cluster::ClientAddress(int id) const {
  return "127.0.0.1:" + std::to_string(members_[id - 1].process->Port());
}

void Cluster::AppendMember(int id) {
  if (!members_text_.empty()) members_text_.push_back(',');
  members_text_.append(std::to_string(id));
  members_text_.push_back('@');
  members_text_.append(RaftAddress(id));
  members_text_.push_back('/');
  members_text_.append(ClientAddress(id));
}

std::string Cluster::RaftAddress(int id) const {
  return "127.0.0.1:" + std::to_string(members_[id - 1].raft_port);
}

// Overwrites the member's config.ini. extra_config_ comes last, after the join line.
void Cluster::WriteConfig(int id, bool join) {
  ServerProcess& p = *members_[id - 1].process;
  std::ofstream config(p.ConfigPath());
  config << "[server]\nlisten_addr = 127.0.0.1:" << p.Port() << "\n"
         << "[storage]\ndata_dir = " << p.DataDir() << "\n"
         << "[replication]\nnode_id = " << id << "\nmembers = " << members_text_ << "\n"
         << "election_timeout_ms = " << election_timeout_ms_ << "\n"
         << "segment_bytes = " << kSegmentBytes << "\n"
         << (join ? "join = true\n" : "") << extra_config_;
}

int Cluster::AddJoiner() {
  Slot slot;
  slot.process = std::make_unique<ServerProcess>(ServerOptions{"", false});
  slot.raft_port = FreePort();
  members_.push_back(std::move(slot));
  // Ids are 1-based, so the new size is the id of the slot just pushed. Configs already written
  // for earlier members keep the old members text.
  const int id = Size();
  AppendMember(id);
  WriteConfig(id, true);
  return id;
}

void Cluster::StartAll() {
  for (Slot& slot : members_) slot.process->Start();
}

int Cluster::StartWithLeader() {
  StartAll();
  std::optional<int> leader = WaitForLeader();
  if (!leader) {
    ADD_FAILURE() << "no leader elected";
    throw std::runtime_error("no leader elected");
  }
  return *leader;
}

std::optional<Cluster::State> Cluster::StateOf(int id) {
  // A stopped member is not contacted at all.
  if (!Member(id).Running()) return std::nullopt;
  try {
    WireClient client(Member(id).Port());
    client.Send(kOpCommand, CommandBody("admin", "replicationState"));
    std::optional<Frame> frame = client.Receive(std::chrono::seconds(1));
    if (!frame) return std::nullopt;
    Reply reply = DecodeReply(*frame);
    if (reply.ok != 1 || reply.documents.empty()) return std::nullopt;
    const std::string& doc = reply.documents[0];
    State state;
    state.role = JSONField(doc, "state");
    // std::stoi and std::stoull throw on an empty or missing field; the catch below turns that,
    // and any connect failure, into nullopt.
    state.leader = std::stoi(JSONField(doc, "leader"));
    state.applied = std::stoull(JSONField(doc, "applied"));
    state.commit = std::stoull(JSONField(doc, "commit"));
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> Cluster::WaitForLeader(std::chrono::milliseconds timeout,
                                          const std::vector<int>& ignore) {
  const auto deadline = Clock::now() + timeout;
  // Returns the first id, in order, whose own reply says "leader". Ids in `ignore` are skipped.
  while (Clock::now() < deadline) {
    for (int id = 1; id <= Size(); ++id) {
      if (std::find(ignore.begin(), ignore.end(), id) != ignore.end()) continue;
      std::optional<State> state = StateOf(id);
      if (state && state->role == "leader") return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool Cluster::WaitForApplied(int id, uint64_t index, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::optional<State> state = StateOf(id);
    if (state && state->applied >= index) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace corvane::e2e
