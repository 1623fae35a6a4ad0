// Cluster: real corvane processes forming a replicated cluster on
// 127.0.0.1, for end-to-end tests.
//
// Each member is a ServerProcess (its own temporary directory) whose
// config.ini carries a [replication] section listing every member with a
// free client port and a free Raft port, a 300 ms election timeout and
// small log segments. Members are numbered from 1. Every wait is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace corvane::e2e {

class Cluster {
 public:
  static constexpr int kElectionTimeoutMs = 300;

  // `size` members, none started; `extra_config` is appended to every
  // member's config.ini.
  explicit Cluster(int size, std::string extra_config = "",
                   int election_timeout_ms = kElectionTimeoutMs);

  int Size() const { return static_cast<int>(members_.size()); }
  ServerProcess& Member(int id) { return *members_[id - 1].process; }
  std::string ClientAddress(int id) const;
  std::string RaftAddress(int id) const;
  const std::string& MembersText() const { return members_text_; }

  void StartAll();
  // StartAll, then WaitForLeader; returns the leader's id. A cluster that
  // elects none in time fails the test (and throws, to end it).
  int StartWithLeader();
  // A member more, configured to join (not bootstrap) with every member
  // listed; not started. Returns its id.
  int AddJoiner();

  // The id of the leader a majority of the running members agree on, once
  // there is one; nullopt after `timeout`. Members in `ignore` (stopped
  // ones) are not asked.
  std::optional<int> WaitForLeader(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   const std::vector<int>& ignore = {});
  // Waits until member `id` has applied at least `index` entries.
  bool WaitForApplied(int id, uint64_t index,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The member's own state ("replicationState"), or nullopt when it does not
  // answer within a second.
  struct State {
    std::string role;
    int leader = 0;
    uint64_t applied = 0;
    uint64_t commit = 0;
  };
  std::optional<State> StateOf(int id);

 private:
  struct Slot {
    std::unique_ptr<ServerProcess> process;
    uint16_t raft_port = 0;
  };
  void WriteConfig(int id, bool join);
  void AppendMember(int id);  // to members_text_

  std::vector<Slot> members_;
  std::string members_text_;
  std::string extra_config_;
  int election_timeout_ms_;
};

// A field of a flat JSON object such as the replies of the cluster
// commands: the text of the value after "key": up to the next , or }.
std::string JSONField(const std::string& json, const std::string& key);

// Appends "key":value (value already JSON) to a request body.
std::string WithField(const std::string& body, std::string_view key, std::string_view json_value);

}  // namespace corvane::e2e
