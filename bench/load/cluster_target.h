// The load tool's cluster side (-cluster N): N corvane processes forming a
// replicated cluster on 127.0.0.1, each in a directory of its own, and the
// targets that run the workloads on it.
//
// The data set is loaded over the wire through the leader (the Raft log is
// the only way in), in inserts of kLoadBatch documents with the same
// identifiers the single server's log holds. "cluster" sessions all go to
// the leader; "spread" sessions go to the members in turn, for the read
// workloads, which any member answers from what it has applied.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workload.h"

namespace corvane::bench {

class CorvaneCluster {
 public:
  static constexpr int kLoadBatch = 1000;

  // `size` members, election timeout `election_ms`, not started.
  // `extra_config`: lines appended to every member's configuration (after
  // its [replication] section).
  CorvaneCluster(std::string binary, std::string dir, int size, int election_ms,
                 std::string extra_config = "");
  ~CorvaneCluster();  // kills every member still running

  int Size() const { return static_cast<int>(members_.size()); }
  void Start(int id);
  void StartAll();
  void Kill(int id);
  int Port(int id) const { return members_[id - 1].port; }
  int RaftPort(int id) const { return members_[id - 1].raft_port; }

  // The member that says it leads, once one does (dies after 30 s).
  int WaitForLeader(const std::vector<int>& ignore = {});
  // The member's applied index, or nullopt when it does not answer.
  std::optional<uint64_t> Applied(int id);
  // Waits until member `id` has applied `index` (dies after 10 minutes).
  void WaitForApplied(int id, uint64_t index);

  // Inserts documents [first, first + count) of the data set into `coll`
  // through the leader, kLoadBatch per request.
  void Load(const std::string& coll, int64_t first, int64_t count);
  void CreateIndex(const std::string& coll, const std::string& field);

  // A member more, configured to join; started, not yet added. Returns
  // its id.
  int StartJoiner();
  // addMember on the leader for member `id`; returns when it is a voter.
  void AddMember(int id);

  // One request on a new connection, waiting at most `limit` for the reply:
  // the reply's OK and error, or nullopt when the member did not answer.
  struct Answer {
    bool ok = false;
    std::string error;
    std::string first_document;
  };
  std::optional<Answer> Ask(int id, int32_t op, const std::string& body,
                            std::chrono::milliseconds limit);

 private:
  struct Member {
    int port = 0;
    int raft_port = 0;
    pid_t pid = -1;
    std::string dir;
  };
  void WriteConfig(int id, bool join);
  std::string MembersText() const;

  std::string binary_;
  std::string dir_;
  int election_ms_;
  std::string extra_config_;
  std::vector<Member> members_;
};

class ClusterTarget : public Target {
 public:
  ClusterTarget(CorvaneCluster* cluster, bool spread) : cluster_(cluster), spread_(spread) {}
  std::string Name() const override;
  void Load(int64_t docs) override;
  std::unique_ptr<Session> Open() override;

 private:
  CorvaneCluster* cluster_;
  const bool spread_;
  int next_ = 0;  // spread: the member the next session goes to
};

}  // namespace corvane::bench
