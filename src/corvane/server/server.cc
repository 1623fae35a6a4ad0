/*
 * Runs the server from construction to shutdown and keeps the database registry. Start opens
 * storage if none is open yet and binds the listener under lifecycle_mu_. It then starts the reply
 * sender and idle-connection pool, and runs the Asio loop on the calling thread. Shutdown may come
 * from another thread: it closes the acceptor on the loop's thread and closes replication. It then
 * marks storage closed under definitions_mu_ and shuts the engine down. GetOrCreateDB and
 * GetOrCreateColl create entries on first use, after CheckName bounds their names.
 */
#include "corvane/server/server.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <future>

#include "corvane/base/logger.h"
#include "corvane/base/sync_point.h"
#include "corvane/json/json_writer.h"
#include "corvane/server/reply.h"

namespace corvane {

namespace {

// Reported in the listening line; never enforced.
std::atomic<int32_t> max_connections{1000};

// Splits "host:port" (the host may be empty or a bracketed IPv6 address).
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // Splitting at the last colon gives host "::1" and port "8080" for "[::1]:8080", and an empty
  // host for ":8080".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return true;
}

}  // namespace

Server::Server(std::string addr, std::string data_dir, std::string_view default_user,
               std::string_view default_pass)
    : addr_(std::move(addr)), data_dir_(std::move(data_dir)) {
  user_manager_.AddUser(default_user, default_pass, kRoleAdmin);
}

Server::~Server() = default;

// Every Server object shares this value; only the listening line reads it.
void Server::SetMaxConns(int32_t max_conns) { max_connections.store(max_conns); }

Status Server::InitStorage() {
  Result<std::unique_ptr<StorageEngine>> engine = NewStorageEngine(data_dir_, engine_options_);
  // On failure storage_ stays null, and Start then runs without the log.
  if (!engine.Ok()) return engine.GetStatus().Wrap("init storage");
  storage_ = std::move(*engine);
  return Status::OK();
}

Status Server::Listen() {
  std::string host, port;
  if (!SplitHostPort(addr_, &host, &port)) {
    return Status::InvalidArgument(
        fmt::format("failed to listen on {}: missing port in address", addr_));
  }
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io_);
  // An empty host binds every IPv4 interface; only the first resolved endpoint is used.
  auto endpoints =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, asio::ip::tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return Status::IOError(
        fmt::format("failed to listen on {}: {}", addr_, ec ? ec.message() : "no address"));
  }
  asio::ip::tcp::endpoint endpoint = endpoints.begin()->endpoint();
  asio::ip::tcp::acceptor acceptor(io_);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::IOError(fmt::format("failed to listen on {}: {}", addr_, ec.message()));
  if (endpoint.port() == 0) {
    const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return Status::IOError(fmt::format("failed to listen on {}: {}", addr_, ec.message()));
    // Port 0 lets the system choose: "localhost:0" bound to port 54321 becomes "localhost:54321".
    // SplitHostPort already found the colon.
    addr_ = fmt::format("{}:{}", addr_.substr(0, addr_.rfind(':')), bound.port());
  }
  // Kept only after every step succeeded; on failure the local acceptor closes as it leaves scope.
  acceptor_.emplace(std::move(acceptor));
  return Status::OK();
}

Status Server::Start() {
  // With replication, Recover must have opened the replicator. Without it, a storage failure is
  // only logged.
  if (replication_ && !Replicated()) return Status::Error("replication did not start");
  if (!replication_ && Storage() == nullptr) {
    if (Status opened = InitStorage(); !opened.Ok()) {
      Log("[Server] Storage initialization failed: {}", opened.Message());
      Log("[Server] Starting without WAL persistence support");
    }
  }
  {
    MutexLock lock(&lifecycle_mu_);
    // Shutdown came first: return without listening.
    if (shut_down_) return Status::OK();
    CORVANE_RETURN_IF_ERROR(Listen());
    reply_sender_ = std::make_unique<ReplySender>(static_cast<LogWaiter*>(this));
    CORVANE_RETURN_IF_ERROR(reply_sender_->Start());
    idle_connections_ = std::make_unique<IdleConnections>(
        [this](std::unique_ptr<Connection> connection) { Resume(std::move(connection)); });
    CORVANE_RETURN_IF_ERROR(idle_connections_->Start());
    // Set only after the listener and both helpers started; an earlier failure leaves it false.
    running_.store(true);
  }
  Log("[Server] Listening on {} (max connections: {})", addr_, max_connections.load());
  if (require_auth_.load()) {
    Log("[Server] Protected mode off: authentication is enforced");
  } else if (protected_mode_.load()) {
    Log("[Server] Protected mode on: authentication is not enforced, so only connections from "
        "this machine are served");
  } else {
    Log("[Server] Protected mode off (protected_mode = false): authentication is not enforced "
        "and anyone who reaches {} may read and change every database",
        addr_);
  }
  // AcceptNext queues the first accept. run blocks this thread while io_ has work, and Start
  // returns OK when it ends.
  AcceptNext();
  io_.run();
  return Status::OK();
}

Status Server::Shutdown() {
  running_.store(false);
  {
    MutexLock lock(&lifecycle_mu_);
    shut_down_ = true;
    if (acceptor_) {
      // The acceptor belongs to the accept loop's thread: close it there.
      auto closed = std::make_shared<std::promise<void>>();
      // Posted because acceptor_ is used only on io_'s thread. If the loop is not running, the
      // wait gives up after five seconds.
      asio::post(io_, [this, closed] {
        asio::error_code ignored;
        acceptor_->close(ignored);
        closed->set_value();
      });
      closed->get_future().wait_for(std::chrono::seconds(5));
    }
  }
  // Before definitions_mu_: the Raft loop thread takes it to apply writes.
  // Writes still waiting for the cluster end with "shutting down".
  if (Replicated()) replicator_->Close();
  // Wait for the writes in progress; later ones find no storage and are
  // refused. The replies of those in progress still wait for their
  // records, which the engine's shutdown writes (PendingLogLSN), so
  // nothing is acknowledged that the log does not hold.
  definitions_mu_.Lock();
  if (Storage() == nullptr) {
    definitions_mu_.Unlock();
    return Status::OK();
  }
  // Set while holding the lock exclusively, so no write is inside the engine and every later
  // Storage() returns null.
  storage_closed_ = true;
  SyncPoint("Server::Shutdown:StorageClosed");
  // The engine's last checkpoint captures the state through
  // CaptureSnapshot, which takes the lock again.
  definitions_mu_.Unlock();
  Log("[Server] Shutting down storage engine...");
  return storage_->Shutdown();
}

protocol::ReplyResponse ReplyTooLarge(size_t frame_bytes) {
  return protocol::ErrorReply(fmt::format(
      "reply too large: {} bytes exceeds the frame limit; use skip/limit or a projection",
      frame_bytes));
}

std::string JSONNumber(double d) {
  std::string out;
  // JSON has no NaN or infinity, so they are written as 0.
  if (!std::isfinite(d)) d = 0;
  (void)AppendJSONDouble(d, &out);
  return out;
}

Status CheckName(std::string_view what, std::string_view name) {
  // Only length is checked, inclusively: a name of exactly kMaxNameLength bytes passes, and so
  // does an empty one.
  if (name.size() <= kMaxNameLength) return Status::OK();
  return Status::InvalidArgument(
      fmt::format("{} name too long: {} bytes (max {})", what, name.size(), kMaxNameLength));
}

Result<std::shared_ptr<Database>> Server::GetOrCreateDB(const std::string& name) {
  CORVANE_RETURN_IF_ERROR(CheckName("database", name));
  {
    // Every request comes here: finding a database must not serialise them.
    ReaderLock lock(&mu_);
    // A present but null entry falls through to the writer path, which fills it.
    if (auto it = databases_.find(name); it != databases_.end() && it->second) return it->second;
  }
  WriterLock lock(&mu_);
  // Re-checked under the writer lock, since another thread may have created it meanwhile.
  // operator[] inserts a null slot, which is filled next.
  std::shared_ptr<Database>& db = databases_[name];
  if (db == nullptr) db = std::make_shared<Database>(name);
  return db;
}

Result<std::shared_ptr<Collection>> Server::GetOrCreateColl(const std::string& db_name,
                                                            const std::string& coll_name) {
  // Checked before the database lookup, so a too-long collection name creates no database.
  CORVANE_RETURN_IF_ERROR(CheckName("collection", coll_name));
  Result<std::shared_ptr<Database>> found_db = GetOrCreateDB(db_name);
  if (!found_db.Ok()) return found_db.GetStatus();
  const std::shared_ptr<Database>& db = *found_db;
  if (auto found = db->GetCollection(coll_name); found.Ok()) return *found;
  auto created = db->CreateCollection(coll_name, CollectionOptions{});
  if (created.Ok()) return *created;
  // Another connection created it in the meantime.
  if (created.GetStatus().Is(kErrDuplicateKey)) return db->GetCollection(coll_name);
  return created.GetStatus();
}

}  // namespace corvane
