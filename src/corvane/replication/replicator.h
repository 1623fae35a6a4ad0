// Replicator: this server's membership in a replicated cluster.
//
// It owns the Raft node (raft_node.h) and its loop thread. Connection
// threads hand it work — a write to replicate, a barrier, a membership
// change, a look at the Raft state — through a queue the loop thread
// drains when woken, and block until the loop thread answers. The loop
// thread packs the writes queued at one wake-up into one log entry
// (log_entry.h), up to kMaxEntryBytes, so that concurrent writers share one
// round of replication and one disk sync on each member. At most
// kMaxEntriesInFlight entries are proposed and not yet answered at a time;
// writes arriving meanwhile wait and go out together when one is answered
// (group commit over the cluster).
//
// Snapshots. Every snapshot_threshold entries the loop thread captures the
// StateMachine's state (StateMachine::CaptureState), the applied-ids table
// and the recorded client addresses, between two applies; a libuv worker
// writes them out in the snapshot file format (storage/snapshot.h) inside a
// Raft snapshot (fsm_snapshot.h), which libraft stores and then trims the
// log behind it, keeping snapshot_trailing entries. Restoring one (at start,
// or when the leader sends it to a member too far behind) replaces all
// three; a restart then applies only the entries after it.
//
// Committed entries are applied on the loop thread, on every member, in log
// order, by the StateMachine. A write's caller gets the reply that its
// command produced when the leader applied it, that is once a majority
// holds the entry durably and the leader applied it. A retried operation
// (same client operation id) is answered from the applied-ids table
// (applied_ops.h) without being applied again.
//
// Outcomes a caller may see besides the reply:
//   "not leader: leader is <client_address>" / "not leader: no leader
//     elected": this member is not the leader; nothing was done.
//   "leadership lost: ...": the leader lost its office with the write in
//     flight; the write may still commit. Retry with the same operation id.
//   "shutting down": the server is stopping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/protocol/records.h"
#include "corvane/replication/applied_ops.h"
#include "corvane/replication/fsm_snapshot.h"
#include "corvane/replication/log_entry.h"
#include "corvane/replication/members.h"
#include "corvane/storage/snapshot.h"
#include "corvane/storage/storage_engine.h"

struct raft_node;

namespace corvane {

// Applies committed commands; called on the loop thread only, one at a
// time, in log order. Must be deterministic: the same commands in the same
// order give the same state and replies on every member.
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  virtual protocol::ReplyResponse Apply(const LogCommand& command) = 0;
  // The state as of the last command applied, cheaply (records shared,
  // not copied); written out afterwards on another thread.
  virtual Result<CapturedState> CaptureState() = 0;
  // Replaces the whole state with the one of the snapshot file at `path`,
  // which `manifest` describes; on failure the state stays as it was.
  virtual Status RestoreState(const std::string& path, const Manifest& manifest) = 0;
};

// An entry holds the writes of one wake-up of the loop thread, a few to a
// few hundred: a snapshot every 8,192 entries keeps the log to tens of MB
// under a steady load, and 4,096 trailing entries let a member that was
// away for seconds catch up from the log rather than from a snapshot.
inline constexpr unsigned kDefaultSnapshotThreshold = 8192;
inline constexpr unsigned kDefaultSnapshotTrailing = 4096;

struct ReplicationOptions {
  uint64_t node_id = 0;
  // Every member the configuration lists, this one included: the voters of
  // a bootstrap, and the client addresses of the members.
  std::vector<Member> members;
  std::string dir;  // the Raft log's directory; created when missing
  unsigned election_timeout_ms = 1000;
  size_t segment_bytes = 0;  // 0: libraft's default
  // A snapshot every snapshot_threshold applied entries; the log keeps
  // snapshot_trailing entries behind it.
  unsigned snapshot_threshold = kDefaultSnapshotThreshold;
  unsigned snapshot_trailing = kDefaultSnapshotTrailing;
  // Bootstrap a pristine log with `members` as voters (else wait to be
  // added by the cluster).
  bool bootstrap = true;
};

// The Raft state as this member sees it.
struct RaftView {
  enum class State { kUnavailable, kFollower, kCandidate, kLeader };
  struct Server {
    uint64_t id = 0;
    std::string raft_address;
    std::string client_address;  // empty when unknown
    bool voter = false;
    uint64_t match_index = 0;  // known on the leader only
  };
  State state = State::kUnavailable;
  uint64_t leader_id = 0;
  uint64_t term = 0;
  uint64_t commit_index = 0;
  uint64_t last_applied = 0;
  uint64_t last_index = 0;
  std::vector<Server> servers;
};

std::string_view StateName(RaftView::State state);

class Replicator {
 public:
  // Writes queued at one wake-up go into entries of about this size.
  static constexpr size_t kMaxEntryBytes = 1 << 20;
  static constexpr int kMaxEntriesInFlight = 2;

  // Opens (and on a pristine log maybe bootstraps) the node and starts its
  // loop thread. `machine` must outlive the Replicator.
  static Result<std::unique_ptr<Replicator>> Open(ReplicationOptions options,
                                                  StateMachine* machine);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  // Replicates `command` and returns the reply it produced on this member,
  // the leader. Blocks until then or until the outcome is known.
  Result<protocol::ReplyResponse> Propose(LogCommand command);
  // Returns once every entry committed before the call was applied here;
  // on the leader only.
  Status Barrier();
  // Records the member's client address in the log, then adds it as a
  // voter once it has caught up.
  Status AddMember(const Member& member);
  Status RemoveMember(uint64_t id);
  // id 0: any voter.
  Status TransferLeadership(uint64_t id);
  RaftView View();
  // The "not leader: ..." refusal for a leader id (0: none).
  std::string NotLeaderMessage(uint64_t leader_id);

  uint64_t NodeId() const { return node_id_; }

  // Stops the node; every call still waiting ends with "shutting down".
  // Idempotent; the destructor calls it.
  void Close();

 private:
  struct Waiter;
  struct Task;
  struct InFlight;

  Replicator(const ReplicationOptions& options, StateMachine* machine);

  Status Submit(Task task);
  static void Complete(Waiter* waiter, Status status);
  Status OutcomeStatus(int outcome);

  // Loop thread (the raft_node hooks).
  static void HookApply(void* ctx, const void* data, size_t len);
  static void HookDrain(void* ctx);
  static void HookDone(void* ctx, void* token, int status);
  static int HookCapture(void* ctx, uint64_t index);
  static int HookWrite(void* ctx, void** data, size_t* len);
  static int HookRestore(void* ctx, const void* data, size_t len);
  Status WriteCapture(void** data, size_t* len);
  Status Restore(std::string_view bytes);
  void Apply(std::string_view entry);
  void Drain();
  // Proposes waiting writes while fewer than kMaxEntriesInFlight entries
  // are in flight.
  void ProposeWaiting();
  void Done(InFlight* in_flight, int status);
  void Forget(const std::string& op_id, Waiter* waiter);
  RaftView ReadView();

  // The client address of member `id`: recorded in the log, else from the
  // configuration; empty when unknown.
  std::string ClientAddress(uint64_t id);

  const uint64_t node_id_;
  // Where a captured state is written, and a received one read, as a
  // snapshot file: beside the Raft directory.
  const std::string capture_path_;
  const std::string restore_path_;
  const std::vector<Member> configured_;
  StateMachine* const machine_;
  raft_node* node_ = nullptr;

  Mutex queue_mu_;
  std::vector<Task> queue_ GUARDED_BY(queue_mu_);
  bool closed_ GUARDED_BY(queue_mu_) = false;

  // Client addresses recorded in the log (kOpMemberAddress).
  Mutex directory_mu_;
  MemberDirectory directory_ GUARDED_BY(directory_mu_);

  // Loop thread only: the writes proposed here and not yet answered, by
  // operation id, and the applied-ids table.
  std::unordered_map<std::string, std::vector<Waiter*>> pending_;
  AppliedOps applied_;
  std::vector<Task> waiting_writes_;  // taken from the queue, not yet proposed

  // Set by HookCapture on the loop thread, taken by HookWrite on the worker
  // libraft runs next (libraft orders the two, one snapshot at a time).
  struct Capture {
    std::string meta;  // fsm_snapshot.h
    CapturedState state;
    double held_seconds = 0;  // how long the capture held applies off
  };
  std::unique_ptr<Capture> capture_;
  int entries_in_flight_ = 0;  // proposed entries not yet answered
};

}  // namespace corvane
