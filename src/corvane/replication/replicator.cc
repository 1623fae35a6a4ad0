/*
 * Carries requests from any thread to the raft_node loop thread and their outcomes back. A caller
 * builds a Task around a Waiter on its own stack, pushes it onto queue_ under queue_mu_, wakes the
 * loop and blocks until Complete marks the waiter done. On the loop thread, Drain starts
 * membership, barrier and view requests one by one, and ProposeWaiting packs queued writes into
 * log entries, with at most kMaxEntriesInFlight entries outstanding. Apply runs every committed
 * command, answers repeated op ids from applied_, records client addresses in directory_, and
 * hands replies to the waiters that pending_ lists under each op id. Snapshots are captured on the
 * loop thread, written on a worker through a temporary file beside the log directory, and restored
 * through another one.
 */
#include "corvane/replication/replicator.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "corvane/base/logger.h"
#include "corvane/replication/raft_node.h"
#include "corvane/storage/file.h"

namespace corvane {

namespace {

// The error for every request that Close ends, or that arrives or is refused while the node
// closes.
constexpr std::string_view kShuttingDown = "shutting down";
// The outcome of an entry that may still commit. A retryable command sent again with the same op
// id gets the first run's result from applied_ and is not applied twice.
constexpr std::string_view kLeadershipLost =
    "leadership lost: the write may or may not be applied; retry it with the same operation id";

}  // namespace

// kUnavailable falls through to the final return, so any other value also reads "unavailable".
std::string_view StateName(RaftView::State state) {
  switch (state) {
    case RaftView::State::kFollower:
      return "follower";
    case RaftView::State::kCandidate:
      return "candidate";
    case RaftView::State::kLeader:
      return "leader";
    case RaftView::State::kUnavailable:
      break;
  }
  return "unavailable";
}

// Only done and status are guarded. The submitter reads reply, applied and view after it has seen
// done under mu, and that lock orders those reads after the loop thread's writes.
struct Replicator::Waiter {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Status status GUARDED_BY(mu);
  // Set on the loop thread before Complete.
  bool applied = false;
  protocol::ReplyResponse reply;
  RaftView view;
};

// Only the field for its kind carries meaning; the others stay default.
struct Replicator::Task {
  enum class Kind { kPropose, kBarrier, kAdd, kRemove, kTransfer, kView };
  Kind kind;
  Waiter* waiter;
  LogCommand command;  // kPropose
  Member member;       // kAdd
  uint64_t id = 0;     // kRemove, kTransfer
};

// The token of a request libraft holds: an entry's writes, or one waiter.
struct Replicator::InFlight {
  // One pair per command in the entry, so that Done can take each waiter out of pending_ and
  // complete it.
  std::vector<std::pair<std::string, Waiter*>> writes;
  // Set only for a non-write request; Done tells the two kinds apart by whether it is null.
  Waiter* waiter = nullptr;
};

namespace {

// "<dir><suffix>", beside the directory whatever slashes end its name.
std::string Beside(std::string dir, std::string_view suffix) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // For example, "/data/raft//" gives "/data/raft.capture.tmp". A lone "/" is kept, which gives
  // "/.capture.tmp".
  return dir + std::string(suffix);
}

}  // namespace

// node_ stays null until Open succeeds. configured_ is the fallback for client addresses the log
// has not recorded.
Replicator::Replicator(const ReplicationOptions& options, StateMachine* machine)
    : node_id_(options.node_id),
      capture_path_(Beside(options.dir, ".capture.tmp")),
      restore_path_(Beside(options.dir, ".restore.tmp")),
      configured_(options.members),
      machine_(machine) {}

// The bootstrap voters' addresses point into options.members, which lives until this function
// returns, past raft_node_open. Without options.bootstrap the list stays empty, and raft_node_open
// then skips bootstrapping.
Result<std::unique_ptr<Replicator>> Replicator::Open(ReplicationOptions options,
                                                     StateMachine* machine) {
  const Member* self = FindMember(options.members, options.node_id);
  if (self == nullptr) {
    return Status::InvalidArgument(
        fmt::format("node_id {} is not among the members", options.node_id));
  }
  std::error_code error;
  std::filesystem::create_directories(options.dir, error);
  if (error) return Status::IOError(fmt::format("create {}: {}", options.dir, error.message()));

  std::unique_ptr<Replicator> replicator(new Replicator(options, machine));
  // Left by a process that died while writing or reading a snapshot.
  std::remove(replicator->capture_path_.c_str());
  std::remove(replicator->restore_path_.c_str());
  std::vector<raft_node_member> voters;
  if (options.bootstrap) {
    for (const Member& member : options.members) {
      voters.push_back({member.id, member.raft_address.c_str()});
    }
  }
  raft_node_options raft_options{};
  raft_options.id = options.node_id;
  raft_options.address = self->raft_address.c_str();
  raft_options.dir = options.dir.c_str();
  raft_options.election_timeout_ms = options.election_timeout_ms;
  raft_options.segment_size = options.segment_bytes;
  raft_options.snapshot_threshold = options.snapshot_threshold;
  raft_options.snapshot_trailing = options.snapshot_trailing;
  raft_options.bootstrap = voters.data();
  raft_options.n_bootstrap = static_cast<unsigned>(voters.size());
  // Positional initialisation: the order must stay ctx, apply, drain, done, capture, write,
  // restore, as in raft_node_hooks.
  raft_node_hooks hooks{replicator.get(), HookApply, HookDrain,  HookDone,
                        HookCapture,      HookWrite, HookRestore};
  char message[256] = {0};
  replicator->node_ = raft_node_open(&raft_options, &hooks, message, sizeof message);
  if (replicator->node_ == nullptr) return Status::Error(message);
  return replicator;
}

Replicator::~Replicator() { Close(); }

// A second call returns at once, and once closed_ is set Submit refuses new tasks. raft_node_close
// joins the loop thread, so afterwards the loop-only members (waiting_writes_, pending_) may be
// touched here. Running it first lets libraft's own callbacks finish the requests it holds before
// the leftovers are failed.
void Replicator::Close() {
  {
    MutexLock lock(&queue_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Requests libraft holds end with RAFT_NODE_SHUTDOWN while it closes.
  if (node_ == nullptr) return;  // never opened
  raft_node_close(node_);
  node_ = nullptr;
  // Tasks queued after the last Drain never reached libraft.
  std::vector<Task> left;
  {
    MutexLock lock(&queue_mu_);
    left.swap(queue_);
  }
  for (Task& task : left) Complete(task.waiter, Status::Error(std::string(kShuttingDown)));
  for (Task& task : waiting_writes_)
    Complete(task.waiter, Status::Error(std::string(kShuttingDown)));
  waiting_writes_.clear();
  for (auto& [op_id, waiters] : pending_) {
    for (Waiter* waiter : waiters) Complete(waiter, Status::Error(std::string(kShuttingDown)));
  }
  pending_.clear();
}

// Submitting and waiting (any thread).

Status Replicator::Submit(Task task) {
  // The waiter pointer is taken before the task is moved. The closed_ check and the push share one
  // lock, so any task pushed before Close set closed_ is either drained or failed by Close.
  Waiter* waiter = task.waiter;
  {
    MutexLock lock(&queue_mu_);
    if (closed_) return Status::Error(std::string(kShuttingDown));
    queue_.push_back(std::move(task));
  }
  raft_node_wake(node_);
  MutexLock lock(&waiter->mu);
  while (!waiter->done) waiter->cv.Wait(&waiter->mu);
  return waiter->status;
}

// Once the lock is released the submitter may return and destroy the waiter, so nothing may touch
// it after this call.
void Replicator::Complete(Waiter* waiter, Status status) {
  MutexLock lock(&waiter->mu);
  waiter->status = std::move(status);
  waiter->done = true;
  waiter->cv.SignalAll();
}

// Apply fills waiter.reply before Done completes the waiter with OK.
Result<protocol::ReplyResponse> Replicator::Propose(LogCommand command) {
  Waiter waiter;
  Task task{Task::Kind::kPropose, &waiter, std::move(command), {}, 0};
  CORVANE_RETURN_IF_ERROR(Submit(std::move(task)));
  return std::move(waiter.reply);
}

Status Replicator::Barrier() {
  Waiter waiter;
  return Submit(Task{Task::Kind::kBarrier, &waiter, {}, {}, 0});
}

Status Replicator::AddMember(const Member& member) {
  LogCommand address;
  address.op_id = fmt::format("member-{}-{}", member.id, member.client_address);
  address.op = kOpMemberAddress;
  address.body = fmt::format("{}/{}", member.id, member.client_address);
  Result<protocol::ReplyResponse> recorded = Propose(std::move(address));
  if (!recorded.Ok()) return recorded.GetStatus();
  Waiter waiter;
  return Submit(Task{Task::Kind::kAdd, &waiter, {}, member, 0});
}

Status Replicator::RemoveMember(uint64_t id) {
  Waiter waiter;
  return Submit(Task{Task::Kind::kRemove, &waiter, {}, {}, id});
}

Status Replicator::TransferLeadership(uint64_t id) {
  Waiter waiter;
  return Submit(Task{Task::Kind::kTransfer, &waiter, {}, {}, id});
}

// A refused view, for example after Close, is a default RaftView.
RaftView Replicator::View() {
  Waiter waiter;
  if (!Submit(Task{Task::Kind::kView, &waiter, {}, {}, 0}).Ok()) return RaftView();
  return std::move(waiter.view);
}

// An address committed through the log wins over the configured one. An id known to neither gives
// "".
std::string Replicator::ClientAddress(uint64_t id) {
  {
    MutexLock lock(&directory_mu_);
    if (auto it = directory_.find(id); it != directory_.end()) return it->second;
  }
  const Member* member = FindMember(configured_, id);
  return member == nullptr ? "" : member->client_address;
}

// Leader 0, or a leader with no known address, gives "not leader: no leader elected". Otherwise
// the message names the leader's client address.
std::string Replicator::NotLeaderMessage(uint64_t leader_id) {
  std::string address = leader_id == 0 ? "" : ClientAddress(leader_id);
  if (address.empty()) return "not leader: no leader elected";
  return "not leader: leader is " + address;
}

// The loop thread.

void Replicator::HookApply(void* ctx, const void* data, size_t len) {
  static_cast<Replicator*>(ctx)->Apply(std::string_view(static_cast<const char*>(data), len));
}

void Replicator::HookDrain(void* ctx) { static_cast<Replicator*>(ctx)->Drain(); }

// The token is the InFlight that Drain or ProposeWaiting released to libraft, and Done takes it
// back.
void Replicator::HookDone(void* ctx, void* token, int status) {
  static_cast<Replicator*>(ctx)->Done(static_cast<InFlight*>(token), status);
}

// Runs between two applies, so the machine state, applied_ and directory_ read here all match
// entry index. directory_mu_ is still taken because ClientAddress reads the directory from other
// threads. Returning 1 makes libraft try again later.
int Replicator::HookCapture(void* ctx, uint64_t index) {
  auto* self = static_cast<Replicator*>(ctx);
  const auto start = std::chrono::steady_clock::now();
  Result<CapturedState> state = self->machine_->CaptureState();
  if (!state.Ok()) {
    Log("[Replication] Snapshot at index {} put off: {}", index, state.GetStatus().Message());
    return 1;
  }
  // The capture waits in capture_ for the single HookWrite call on the worker thread.
  auto capture = std::make_unique<Capture>();
  capture->state = std::move(*state);
  capture->state.lsn = index;
  {
    MutexLock lock(&self->directory_mu_);
    capture->meta = EncodeFsmMeta(self->applied_, self->directory_);
  }
  capture->held_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  self->capture_ = std::move(capture);
  return 0;
}

int Replicator::HookWrite(void* ctx, void** data, size_t* len) {
  auto* self = static_cast<Replicator*>(ctx);
  if (Status written = self->WriteCapture(data, len); !written.Ok()) {
    Log("[Replication] Snapshot not written: {}", written.Message());
    return 1;
  }
  return 0;
}

int Replicator::HookRestore(void* ctx, const void* data, size_t len) {
  auto* self = static_cast<Replicator*>(ctx);
  if (Status restored = self->Restore(std::string_view(static_cast<const char*>(data), len));
      !restored.Ok()) {
    Log("[Replication] Snapshot not restored: {}", restored.Message());
    return 1;
  }
  return 0;
}

// Buffer layout: head, meta, then the snapshot file's bytes, zero-padded to a multiple of 8. For
// example, head 40 + meta 100 + file 1000 = 1140 bytes, padded to 1144. It comes from malloc
// because raft_node frees it with free. The temporary file is removed on every path after
// WriteSnapshotFile.
Status Replicator::WriteCapture(void** data, size_t* len) {
  std::unique_ptr<Capture> capture = std::move(capture_);
  if (capture == nullptr) return Status::Error("nothing was captured");
  const uint64_t index = capture->state.lsn;
  Result<SnapshotSummary> summary = WriteSnapshotFile(capture_path_, capture->state);
  capture->state = CapturedState();  // the records' bytes are no longer held
  if (!summary.Ok()) {
    std::remove(capture_path_.c_str());
    return summary.GetStatus();
  }
  const std::string head =
      EncodeFsmHead(capture->meta, Manifest{summary->lsn, summary->file_size, summary->footer_crc});
  const size_t used = head.size() + capture->meta.size() + summary->file_size;
  const size_t padded = (used + 7) / 8 * 8;
  char* out = static_cast<char*>(std::malloc(padded));
  if (out == nullptr) {
    std::remove(capture_path_.c_str());
    return Status::Error("out of memory");
  }
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), capture->meta.data(), capture->meta.size());
  // Kept as the result when the open succeeds but finds no file.
  Status read = Status::Error("open " + capture_path_ + ": not found");
  if (Result<std::optional<File>> file = File::OpenForReading(capture_path_); !file.Ok()) {
    read = file.GetStatus();
  } else if (file->has_value()) {
    read = (*file)->ReadAt(0, summary->file_size, out + head.size() + capture->meta.size());
  }
  std::remove(capture_path_.c_str());
  if (!read.Ok()) {
    std::free(out);
    return read;
  }
  // Only the padding is zeroed; everything before it was copied in.
  std::memset(out + used, 0, padded - used);
  *data = out;
  *len = padded;
  Log("[Replication] Snapshot at index {}: {} documents in {} collections, {} bytes, applies "
      "held {:.1f} ms",
      index, summary->records, summary->collections, padded, capture->held_seconds * 1000);
  return Status::OK();
}

// The state bytes go to a temporary file because RestoreState reads from a path, and the file is
// closed before that call. applied_ and directory_ are replaced only after RestoreState succeeded.
Status Replicator::Restore(std::string_view bytes) {
  Result<FsmSnapshot> snapshot = DecodeFsmSnapshot(bytes);
  if (!snapshot.Ok()) return snapshot.GetStatus();
  Status restored;
  {
    Result<File> file = File::OpenOrCreate(restore_path_, File::Mode::kReadWrite);
    if (!file.Ok()) return file.GetStatus();
    restored = file->Truncate(0);
    if (restored.Ok()) restored = file->WriteAt(0, snapshot->state);
    if (restored.Ok()) restored = file->Close();
  }
  if (restored.Ok()) restored = machine_->RestoreState(restore_path_, snapshot->state_manifest);
  std::remove(restore_path_.c_str());
  if (!restored.Ok()) return restored;
  applied_ = std::move(snapshot->applied);
  MutexLock lock(&directory_mu_);
  directory_ = std::move(snapshot->directory);
  return Status::OK();
}

// Replies reach waiters only on the member that proposed the entry, since only it has them in
// pending_. Every waiter under the same op id gets the same reply.
void Replicator::Apply(std::string_view entry) {
  Result<std::vector<LogCommand>> commands = DecodeEntry(entry);
  if (!commands.Ok()) {
    // Every member reads the same bytes, so every member passes it over.
    Log("[Replication] log entry skipped: {}", commands.GetStatus().Message());
    return;
  }
  for (const LogCommand& command : *commands) {
    protocol::ReplyResponse reply;
    if (command.op == kOpMemberAddress) {
      const size_t slash = command.body.find('/');
      uint64_t id = 0;
      (void)std::from_chars(command.body.data(),
                            command.body.data() + std::min(slash, command.body.size()), id);
      if (slash != std::string::npos && id != 0) {
        MutexLock lock(&directory_mu_);
        directory_[id] = command.body.substr(slash + 1);
      }
      reply.ok = 1;
    } else if (const AppliedResult* seen =
                   command.retryable ? applied_.Find(command.op_id) : nullptr) {
      reply.ok = seen->ok;
      reply.n = seen->n;
      reply.error_message = seen->error;
    } else {
      reply = machine_->Apply(command);
      if (command.retryable) {
        applied_.Record(command.op_id, AppliedResult{reply.ok, reply.n, reply.error_message});
      }
    }
    // Setting applied lets Done report success even if libraft reports a failure after the entry
    // committed.
    auto it = pending_.find(command.op_id);
    if (it == pending_.end()) continue;
    for (Waiter* waiter : it->second) {
      waiter->reply = reply;
      waiter->applied = true;
    }
  }
}

Status Replicator::OutcomeStatus(int outcome) {
  switch (outcome) {
    case 0:
      return Status::OK();
    // Reads the current leader so the caller can be redirected.
    case RAFT_NODE_NOT_LEADER: {
      raft_node_state state;
      raft_node_read_state(node_, &state);
      return Status::Error(NotLeaderMessage(state.leader_id));
    }
    case RAFT_NODE_LEADERSHIP_LOST:
      return Status::Error(std::string(kLeadershipLost));
    case RAFT_NODE_SHUTDOWN:
      return Status::Error(std::string(kShuttingDown));
    default:
      return Status::Error(fmt::format("replication: {}", raft_node_error(node_)));
  }
}

// Swapping the queue under the lock keeps submitters from waiting while requests start. Writes are
// deferred to ProposeWaiting so all queued ones can share entries.
void Replicator::Drain() {
  std::vector<Task> tasks;
  {
    MutexLock lock(&queue_mu_);
    tasks.swap(queue_);
  }
  // Anything but a write: one request of its own.
  auto single = [&](Waiter* waiter, auto&& start) {
    auto token = std::make_unique<InFlight>();
    token->waiter = waiter;
    const int outcome = start(token.get());
    if (outcome == 0) {
      token.release();
    } else {
      Complete(waiter, OutcomeStatus(outcome));
    }
  };
  for (Task& task : tasks) {
    switch (task.kind) {
      case Task::Kind::kPropose:
        waiting_writes_.push_back(std::move(task));
        break;
      case Task::Kind::kBarrier:
        single(task.waiter, [&](InFlight* token) { return raft_node_barrier(node_, token); });
        break;
      case Task::Kind::kAdd:
        single(task.waiter, [&](InFlight* token) {
          return raft_node_add_voter(node_, task.member.id, task.member.raft_address.c_str(),
                                     token);
        });
        break;
      case Task::Kind::kRemove:
        single(task.waiter,
               [&](InFlight* token) { return raft_node_remove(node_, task.id, token); });
        break;
      case Task::Kind::kTransfer:
        single(task.waiter,
               [&](InFlight* token) { return raft_node_transfer(node_, task.id, token); });
        break;
      case Task::Kind::kView:
        task.waiter->view = ReadView();
        Complete(task.waiter, Status::OK());
        break;
    }
  }
  ProposeWaiting();
}

// Size is checked before each command is added, so every entry holds at least one command and may
// pass kMaxEntryBytes by its last one. Writes left when the in-flight limit is reached wait until
// Done wakes the loop again. Waiters go into pending_ before proposing so that Apply can find
// them.
void Replicator::ProposeWaiting() {
  size_t next = 0;
  while (next < waiting_writes_.size() && entries_in_flight_ < kMaxEntriesInFlight) {
    EntryBuilder builder;
    auto token = std::make_unique<InFlight>();
    for (; next < waiting_writes_.size() && builder.Size() < kMaxEntryBytes; ++next) {
      Task& task = waiting_writes_[next];
      pending_[task.command.op_id].push_back(task.waiter);
      token->writes.emplace_back(task.command.op_id, task.waiter);
      builder.Add(task.command);
    }
    const std::string bytes = builder.Finish();
    const int outcome = raft_node_propose(node_, bytes.data(), bytes.size(), token.get());
    if (outcome == 0) {
      token.release();
      ++entries_in_flight_;
      continue;
    }
    // A refused entry fails all its writes at once and drops them from pending_.
    const Status refused = OutcomeStatus(outcome);
    for (auto& [op_id, waiter] : token->writes) {
      Forget(op_id, waiter);
      Complete(waiter, refused);
    }
  }
  // Removes every write that was handled, refused ones included.
  waiting_writes_.erase(waiting_writes_.begin(),
                        waiting_writes_.begin() + static_cast<std::ptrdiff_t>(next));
}

void Replicator::Forget(const std::string& op_id, Waiter* waiter) {
  auto it = pending_.find(op_id);
  if (it == pending_.end()) return;
  std::vector<Waiter*>& waiters = it->second;
  // Only this waiter is removed. Others waiting on a duplicate op id stay until their own entry
  // ends.
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  if (waiters.empty()) pending_.erase(it);
}

// A write whose command was applied completes OK. Each finished entry frees a slot under
// kMaxEntriesInFlight.
void Replicator::Done(InFlight* in_flight, int status) {
  std::unique_ptr<InFlight> owned(in_flight);
  if (owned->waiter != nullptr) {
    Complete(owned->waiter, OutcomeStatus(status));
    return;
  }
  const Status failed = OutcomeStatus(status);
  for (auto& [op_id, waiter] : owned->writes) {
    Forget(op_id, waiter);
    // Applied means committed, whatever libraft reports afterwards.
    Complete(waiter, waiter->applied ? Status::OK() : failed);
  }
  // The writes that queued up meanwhile go out together, in a wake-up of
  // their own rather than from inside libraft's callback.
  --entries_in_flight_;
  if (!waiting_writes_.empty()) raft_node_wake(node_);
}

RaftView Replicator::ReadView() {
  raft_node_state state;
  raft_node_read_state(node_, &state);
  RaftView view;
  switch (state.state) {
    case RAFT_NODE_FOLLOWER:
      view.state = RaftView::State::kFollower;
      break;
    case RAFT_NODE_CANDIDATE:
      view.state = RaftView::State::kCandidate;
      break;
    case RAFT_NODE_LEADER:
      view.state = RaftView::State::kLeader;
      break;
    default:
      view.state = RaftView::State::kUnavailable;
      break;
  }
  view.leader_id = state.leader_id;
  view.term = state.term;
  view.commit_index = state.commit_index;
  view.last_applied = state.last_applied;
  view.last_index = state.last_index;
  for (unsigned i = 0; i < state.n_servers; ++i) {
    const raft_node_server& server = state.servers[i];
    // voter is true only for RAFT_NODE_VOTER, so standbys and spares both read false.
    view.servers.push_back(RaftView::Server{server.id, server.address, ClientAddress(server.id),
                                            server.role == RAFT_NODE_VOTER, server.match_index});
  }
  return view;
}

}  // namespace corvane
