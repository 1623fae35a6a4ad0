// Server: the database server's in-memory state, listener and dispatch.
//
// Threads. The accept loop runs an Asio io_context on the thread that calls
// Start. A connection is served by a thread of its own while its client
// sends, which reads a frame and runs the handler with blocking calls; a
// connection whose client is silent waits in IdleConnections, without a
// thread (connection.h). A reply that need
// not wait for the log is written by that thread; one that must wait goes
// to the reply sender (reply_sender.h), which waits once for a whole batch
// of such replies and sends them, while the connection's thread reads its
// client's next request. A slow or stalled client therefore only ever
// holds up its own connection; handlers of different connections run in
// parallel. Connection threads are detached: Shutdown neither closes nor
// waits for them, they end with the process.
//
// A failed log append. Once a wait for the log fails, the log writer takes
// nothing more until a restart (wal_writer.h), and memory may hold changes
// whose records never became durable. The first request to see the failure
// then rebuilds the databases from the records the log holds for good (LSN
// up to the writer's durable LSN, the same records a restart replays) and
// swaps them in, holding definitions_mu_ exclusively and mu_, and the server
// turns read-only. A request that began before the rebuild finished waits
// for the log as always and fails: it may have seen a change that is gone.
// One that begins afterwards sees only durable data, so it is answered
// without waiting; a write is refused before it changes anything. If the
// rebuild fails, every request that waits for the log keeps failing. The
// requests that reveal no stored data ("ping", authentication) never wait
// for the log.
//
// Locks. `mu_` (reader/writer) guards the database registry and the two
// per-connection maps and is held only around those map accesses, never
// while a database, collection or storage call runs — with two exceptions
// that keep the lock order server → database → collection: "dropDatabase"
// and the capture of a snapshot. The storage engine, databases, collections and
// the user registry lock themselves.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/base/status.h"
#include "corvane/engine/collection.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/records.h"
#include "corvane/query/memory_budget.h"
#include "corvane/replication/replicator.h"
#include "corvane/server/access.h"
#include "corvane/server/auth_throttle.h"
#include "corvane/server/connection.h"
#include "corvane/server/idle_connections.h"
#include "corvane/server/monitor.h"
#include "corvane/server/protected_mode.h"
#include "corvane/server/reply_sender.h"
#include "corvane/server/tls_server.h"
#include "corvane/server/user_manager.h"
#include "corvane/server/writer_priority_mutex.h"
#include "corvane/storage/storage_engine.h"
#include "corvane/storage/wal_entry.h"
#include "corvane/txn/database.h"
#include "corvane/txn/transaction.h"
#include "corvane/types/object_id.h"

namespace corvane {

class Server : private LogWaiter, private StateMachine {
 public:
  // The listen address ("host:port"), the storage engine's directory and the
  // initial administrator account. Opens no storage and no socket.
  Server(std::string addr, std::string data_dir, std::string_view default_user,
         std::string_view default_pass);
  ~Server() override;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The process-wide connection maximum: reported, never enforced.
  static void SetMaxConns(int32_t max_conns);
  // When set, a connection that has not authenticated may only "ping" and
  // authenticate; every other request gets "authentication required".
  void SetRequireAuth(bool require_auth) { require_auth_ = require_auth; }
  // While set and authentication is not required, only loopback peers are
  // served (protected_mode.h). Call before Start.
  void SetProtectedMode(bool protected_mode) { protected_mode_ = protected_mode; }
  // When set, the listener speaks only TLS (tls_server.h). Call before
  // Start.
  void SetTls(std::unique_ptr<TlsServer> tls) { tls_ = std::move(tls); }
  // The longest wait before a further authentication attempt after repeated
  // failures (auth_throttle.h); 0 never waits. For tests and fuzzing.
  void SetAuthDelayLimit(std::chrono::milliseconds limit) { auth_throttle_.SetMaxDelay(limit); }
  // The bytes one aggregation may hold (query/memory_budget.h). Call before
  // Start.
  void SetPipelineMemoryLimit(int64_t bytes) { pipeline_memory_limit_ = bytes; }

  // The storage engine's settings (checkpoint interval and log bytes);
  // call before Recover.
  void SetEngineOptions(StorageEngineOptions options) { engine_options_ = options; }
  // Makes this server a member of a replicated cluster (replicated_write.cc):
  // Recover then opens the Raft log in place of the write-ahead log, every
  // write goes through it, and the cluster commands answer. Call before
  // Recover.
  void SetReplication(ReplicationOptions options) { replication_ = std::move(options); }
  // Opens storage, loads the current snapshot and replays the log above
  // it (with replication: joins the cluster, whose log is replayed as it
  // commits). Call once, before Start. When it fails with the storage open
  // (StorageOpen), the data directory could not be read whole: the server
  // must not serve, or a checkpoint would write the partial state.
  Status Recover();
  bool StorageOpen() const { return storage_ != nullptr; }
  // Opens storage if still missing, listens and accepts connections until
  // Shutdown; returns OK on an orderly stop or the listen error.
  Status Start();
  // Stops accepting, refuses later writes, and shuts the storage engine
  // down, which writes a last snapshot.
  Status Shutdown();

  // The server's metrics in the Prometheus text format (metrics_report.cc).
  // Thread-safe; takes mu_ briefly and reads the counters without locks.
  std::string MetricsText();

  // Decodes and dispatches one request read on connection `conn_id`.
  protocol::ReplyResponse HandleMessage(const protocol::Message& msg, int32_t conn_id);

 private:
  struct ClientTxnState {
    std::shared_ptr<Transaction> tx;
    std::string db_name;
  };
  // What the server knows of a connection's peer.
  struct ClientInfo {
    std::string address;    // the peer's IP address; empty when unknown
    int auth_failures = 0;  // failed authentications on this connection
  };

  // Connections (connection.cc). See connection.h for their life.
  void AcceptNext();
  // Counts, logs and parks a connection the accept loop took.
  void OpenConnection(asio::ip::tcp::socket socket, int32_t conn_id);
  // A new connection on `fd` (a TCP socket, or the plain end of a TLS
  // bridge) with its read timeout, parked.
  void ParkNew(int fd, int32_t conn_id, bool refused);
  // A TLS connection: a thread of its own handshakes and then carries its
  // bytes to and from a bridge parked like any connection (tls_server.h).
  void OpenTlsConnection(asio::ip::tcp::socket socket, int32_t conn_id, bool refused);
  // Hands the connection to IdleConnections; closes it when that fails.
  void Park(std::unique_ptr<Connection> connection);
  // IdleConnections' wake-up: a connection thread for it, or closes it.
  void Resume(std::unique_ptr<Connection> connection);
  // Starts a detached thread running ServeConnection; on failure
  // `*connection` is left as it was.
  Status StartConnectionThread(std::unique_ptr<Connection>* connection);
  // A connection thread: serves, then parks or closes the connection.
  void ServeConnection(std::unique_ptr<Connection> connection);
  // The read–dispatch–reply loop: true when the client fell silent (park
  // it), false when it left, broke the protocol or a write failed (close
  // it). With `refused` set, the first request gets the protected mode's
  // refusal and the connection closes.
  bool ServeUntilIdle(Connection& connection);
  // Sends the replies still queued, closes the socket and forgets the
  // connection's state.
  void CloseConnection(std::unique_ptr<Connection> connection);
  // Whether protected mode turns this peer away (and logs it, once per
  // address per minute).
  bool RefusedByProtectedMode(const asio::ip::address& peer);
  // Dispatches one request and hands its reply to the reply sender; the
  // error is the connection's write error.
  Status ServeRequest(protocol::Message msg, const std::shared_ptr<ReplyChannel>& replies);

  // The largest body a request on `conn_id` may have decoded: while
  // authentication is required and the connection has none, 64 KiB; a
  // larger one is refused by its size alone (UnauthenticatedBodyRefusal).
  uint32_t BodyBound(int32_t conn_id);
  static protocol::ReplyResponse UnauthenticatedBodyRefusal(int32_t op, size_t body_size);

  // Dispatch (dispatch.cc): decodes and runs one request. Sets
  // *waits_for_log when its reply may go out only once every log record
  // numbered so far is durable.
  // *own gets the log records the request numbered (NoteOwnRecord).
  protocol::ReplyResponse Dispatch(int32_t op, std::string_view body, int32_t conn_id,
                                   bool* waits_for_log, LogRecords* own);
  // Called by the handlers with the LSN of every record they number.
  static void NoteOwnRecord(uint64_t lsn);
  // The reply of a handler whose record the log refused with `cause`:
  // LogFailure, or PartlyLogged when the request numbered records before.
  static protocol::ReplyResponse LogRefusal(const Status& cause);
  // The LSN a reply that waits for the log must wait for: the last one
  // handed out, or 0 when every record is durable already. Takes no lock.
  uint64_t PendingLogLSN() const;
  // LogWaiter. A failed wait rebuilds memory from the durable log
  // (OnLogFailure).
  Status WaitForLog(uint64_t lsn) override;
  std::optional<std::string> ReplyAfterFailedWait(const Status& cause, uint64_t lsn,
                                                  const LogRecords& own) override;
  // The reply in place of one that waited for `lsn` when the wait failed,
  // or nullopt when it stands: see dispatch.cc.
  std::optional<protocol::ReplyResponse> AfterFailedWait(const Status& cause, uint64_t lsn,
                                                         const LogRecords& own) const;
  // "WAL write failed: <cause>": none of the request's changes persist.
  static protocol::ReplyResponse LogFailure(const Status& cause);
  // "partly written: ...: <cause>": some of them persist, the rest not.
  static protocol::ReplyResponse PartlyLogged(const Status& cause);
  void RegisterConnection(int32_t conn_id, std::string address);
  void ForgetConnection(int32_t conn_id);
  bool IsAuthenticated(int32_t conn_id);
  std::shared_ptr<const User> AuthenticatedUser(int32_t conn_id);
  // Nothing when the request may run; else the refusal: a request naming
  // the server's own database, or, with authentication required, one whose
  // connection lacks the role (access.h).
  std::optional<protocol::ReplyResponse> Authorize(const Access& access, int32_t conn_id);

  // Lifecycle (server.cc).
  // Binds the listener. An address with port 0 gets a port from the
  // system, and addr_ then names that port, so that the listening line
  // says where clients can reach the server.
  Status Listen();

  // Registry (server.cc).
  // Both refuse names longer than kMaxNameLength before creating anything.
  Result<std::shared_ptr<Database>> GetOrCreateDB(const std::string& name);
  Result<std::shared_ptr<Collection>> GetOrCreateColl(const std::string& db_name,
                                                      const std::string& coll_name);
  Status InitStorage();
  // The storage engine; null while it could not be opened and once
  // Shutdown has closed it. Writers call it holding definitions_mu_.
  StorageEngine* Storage() const { return storage_closed_ ? nullptr : storage_.get(); }

  // Handlers (handle_*.cc).
  protocol::ReplyResponse HandleQuery(const protocol::QueryRequest& req);
  protocol::ReplyResponse HandleInsert(const protocol::InsertRequest& req);
  protocol::ReplyResponse HandleUpdate(const protocol::UpdateRequest& req);
  protocol::ReplyResponse HandleDelete(const protocol::DeleteRequest& req);
  protocol::ReplyResponse HandleCommand(const protocol::CommandRequest& req);
  protocol::ReplyResponse HandleCreateIndex(const protocol::CreateIndexRequest& req);
  protocol::ReplyResponse HandleDropIndex(const protocol::DropIndexRequest& req);
  protocol::ReplyResponse HandleAggregate(const protocol::AggregateRequest& req);
  protocol::ReplyResponse HandleBeginTx(const protocol::BeginTxRequest& req, int32_t conn_id);
  protocol::ReplyResponse HandleCommitTx(const protocol::CommitTxRequest& req, int32_t conn_id);
  protocol::ReplyResponse HandleAbortTx(const protocol::AbortTxRequest& req, int32_t conn_id);
  protocol::ReplyResponse HandleAuth(const protocol::AuthRequest& req, int32_t conn_id);
  protocol::ReplyResponse HandleStats(const protocol::StatsRequest& req);
  protocol::ReplyResponse HandleScan(const protocol::ScanRequest& req);
  // Users (handle_users.cc).
  protocol::ReplyResponse HandleUserCommand(const protocol::CommandRequest& req);
  protocol::ReplyResponse AddStoredUser(const DocumentValue& args);
  protocol::ReplyResponse UpdateStoredUser(const DocumentValue& args);
  protocol::ReplyResponse RemoveStoredUser(const DocumentValue& args);
  protocol::ReplyResponse ListUsers();
  // The user of that name and password, from the configuration file or
  // the stored users; nothing when either is wrong.
  std::optional<User> CheckPassword(const std::string& username, const std::string& password);
  // The collection of stored users; null while none was ever stored.
  std::shared_ptr<Collection> StoredUsers();
  // The stored user's record (its "_id" is the name), if there is one.
  DocumentRef FindStoredUser(std::string_view username);
  // Brings the connections authenticated as `username` up to date with its
  // stored record: new roles apply at once, a removed user's connections
  // are no longer authenticated.
  void RefreshSessions(const std::string& username);
  protocol::ReplyResponse CreateCollection(const std::string& db_name, const std::string& name);
  protocol::ReplyResponse DropCollection(const std::string& db_name, const std::string& name);
  protocol::ReplyResponse DropDatabase(const std::string& name);
  // The "backup" command: StorageEngine::Backup into the directory named by the
  // argument "dir" (on this host; relative to the working directory).
  protocol::ReplyResponse Backup(const protocol::Bytes& args);
  Result<ClientTxnState> FindClientTxn(int32_t conn_id, uint64_t tx_id);
  void EndClientTxn(int32_t conn_id, const ClientTxnState& state);
  // Aborts a transaction its connection left open (replaced by another
  // "beginTx", or open when the connection closed) and files it off its
  // database's manager, so that abandoned transactions do not pile up.
  // Call without mu_ held.
  void AbandonTxn(const ClientTxnState& state);

  // Replication (replicated_write.cc).
  bool Replicated() const { return replicator_ != nullptr; }
  Status OpenReplication();
  // The reply to a request a replicated member handles differently (writes,
  // transactions, linearizable reads, the cluster commands); nullopt for
  // every other request, which runs as on a server of its own.
  // Checks the connection's access first, as Dispatch does.
  std::optional<protocol::ReplyResponse> RouteReplicated(int32_t op, std::string_view body,
                                                         int32_t conn_id);
  protocol::ReplyResponse ReplicateWrite(int32_t op, std::string_view body);
  protocol::ReplyResponse HandleClusterCommand(const protocol::CommandRequest& req);
  protocol::ReplyResponse ClusterStatus();
  // StateMachine: applies a committed write on the Raft loop thread.
  protocol::ReplyResponse Apply(const LogCommand& command) override;
  // StateMachine: the registry for a Raft snapshot, and one restored from
  // a snapshot, both on the Raft loop thread (the only writer), holding
  // definitions_mu_ exclusively like a checkpoint's capture.
  Result<CapturedState> CaptureState() override;
  Status RestoreState(const std::string& path, const Manifest& manifest) override;

  // Recovery and checkpointing (recovery.cc).
  // Queues the log record of a document change (StorageEngine::SubmitWAL); with
  // replication the Raft log already holds the write that makes it, and
  // nothing is queued.
  Result<uint64_t> RecordChange(uint8_t op, const std::string& db_name,
                                const std::string& coll_name, const ObjectID& id,
                                std::string old_data, std::string new_data);
  // Appends a definition record (no-op without storage or with replication).
  Status LogDefinition(uint8_t op, const std::string& db_name, const std::string& coll_name,
                       std::string_view data);
  // After a failed wait for the log: the first caller rebuilds memory from
  // the durable records and makes the server read-only; later callers
  // return at once.
  void OnLogFailure(const Status& cause);
  // OK, or the refusal of a write once the server is read-only. Call
  // holding definitions_mu_, before changing anything.
  Status CheckWritable() const REQUIRES_SHARED(definitions_mu_);
  // The snapshot source of the storage engine (engine.h): the registry at
  // a cut, taken holding definitions_mu_ exclusively.
  Result<CapturedState> CaptureSnapshot();

  std::string addr_;  // changed only by Listen, before the accept loop runs
  const std::string data_dir_;
  StorageEngineOptions engine_options_;
  std::atomic<bool> require_auth_{false};
  std::atomic<bool> protected_mode_{true};
  std::unique_ptr<TlsServer> tls_;  // set before Start; null: plain TCP
  RefusalLogLimiter refusal_log_;
  int64_t pipeline_memory_limit_ = kDefaultPipelineMemoryLimit;  // set before Start

  // Document writes hold this shared, definitions (collection creation,
  // drops, index changes) exclusively: a definition and the writes around
  // it reach memory and the log in the same order. Taken before mu_.
  WriterPriorityMutex definitions_mu_;

  mutable SharedMutex mu_;
  DatabaseRegistry databases_ GUARDED_BY(mu_);
  std::unordered_map<int32_t, ClientTxnState> client_txns_ GUARDED_BY(mu_);
  std::unordered_map<int32_t, std::shared_ptr<const User>> client_auth_ GUARDED_BY(mu_);
  std::unordered_map<int32_t, ClientInfo> clients_ GUARDED_BY(mu_);

  // Set by Recover or Start before any connection exists. Shutdown sets
  // storage_closed_ holding definitions_mu_ exclusively, so no write is
  // using the engine then and none uses it afterwards; the object stays,
  // and the reply path keeps waiting on it for the records numbered
  // before the close. Atomic because the reply path reads it without that
  // lock.
  std::unique_ptr<StorageEngine> storage_;
  std::atomic<bool> storage_closed_{false};

  // Moves only forward: kHealthy → kRebuilding → kReadOnly or kFailed.
  // kReadOnly is stored holding definitions_mu_, after the rebuilt registry.
  enum class LogState { kHealthy, kRebuilding, kReadOnly, kFailed };
  std::atomic<LogState> log_state_{LogState::kHealthy};
  Status log_failure_ GUARDED_BY(definitions_mu_);  // why the server is read-only

  // Start and Shutdown may race (a signal during start-up): lifecycle_mu_
  // orders the listen against the shutdown.
  Mutex lifecycle_mu_;
  bool shut_down_ GUARDED_BY(lifecycle_mu_) = false;
  asio::io_context io_;
  // Set under lifecycle_mu_ before the accept loop runs, then used on io_'s
  // thread only.
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  asio::steady_timer accept_retry_{io_};  // io_'s thread only
  std::atomic<bool> running_{false};

  UserManager user_manager_;
  AuthThrottle auth_throttle_;
  Monitor monitor_;

  // Set before Recover, which opens replicator_; both fixed afterwards.
  std::optional<ReplicationOptions> replication_;
  std::unique_ptr<Replicator> replicator_;
  std::atomic<uint64_t> next_op_number_{0};  // for operation ids this member makes up
  uint64_t boot_nonce_ = 0;                  // set by OpenReplication

  // Started by Start under lifecycle_mu_ before the first connection;
  // declared last, so that their threads stop before the state they use
  // goes, the reply sender's before the parked connections close.
  std::unique_ptr<IdleConnections> idle_connections_;
  std::unique_ptr<ReplySender> reply_sender_;
};

}  // namespace corvane
