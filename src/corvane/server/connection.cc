// The accept loop and the connections' read–dispatch–reply loop.
//
// A connection gets a thread of its own only while its client sends
// (connection.h): the accept loop parks every new connection in
// IdleConnections, whose thread starts a connection thread once bytes
// arrive; the connection thread serves requests until its client has been
// silent for Connection::kIdleTimeout and then parks the connection again.
// A connection thread that cannot be started (a task limit, or no memory)
// costs that connection only: it is closed with a log line, and the server
// goes on.

#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "corvane/base/logger.h"
#include "corvane/base/memory_release.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"
#include "corvane/server/reply.h"
#include "corvane/server/server.h"

namespace corvane {

namespace {

constexpr std::chrono::milliseconds kAcceptRetryDelay{10};
// After a request with a larger body, the thread's free memory is handed
// back (memory_release.h).
constexpr size_t kLargeRequest = 256 * 1024;
// A connection thread's stack: ample for the deepest documents and filters
// the readers accept, a quarter of the usual default.
constexpr size_t kConnectionStackSize = 2 << 20;

// Starts a detached thread, with a connection thread's stack, that runs
// (*task)() and then deletes the task. On success the thread owns the task
// and *task is null; on failure the task stays with the caller, never run,
// and the status says why.
template <typename Task>
Status StartDetachedThread(std::unique_ptr<Task>* task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Task> owned(static_cast<Task*>(arg));
        (*owned)();
        return nullptr;
      },
      task->get());
  pthread_attr_destroy(&attr);
  if (err != 0) return Status::IOError(std::strerror(err));
  (void)task->release();  // the thread owns it now
  return Status::OK();
}

// Connection ids: 1, 2, 3, … per run, never reused.
std::atomic<int32_t> connection_id_counter{0};

std::string PeerAddress(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Reads on `fd` that wait longer than this time out (Status::IsTimedOut).
Status SetReadTimeout(int fd, std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    return Status::IOError(fmt::format("setsockopt: {}", std::strerror(errno)));
  }
  return Status::OK();
}

}  // namespace

void Server::AcceptNext() {
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (!running_.load()) return;  // the listener was closed by Shutdown
    if (!ec) {
      // Numbered here, in accept order.
      OpenConnection(std::move(socket), connection_id_counter.fetch_add(1) + 1);
      AcceptNext();
      return;
    }
    // Errors such as running out of descriptors persist for a while: a
    // short pause keeps the loop from spinning and flooding the log.
    Log("[Server] Accept error: {}", ec.message());
    accept_retry_.expires_after(kAcceptRetryDelay);
    accept_retry_.async_wait([this](const asio::error_code&) {
      if (running_.load()) AcceptNext();
    });
  });
}

void Server::OpenConnection(asio::ip::tcp::socket socket, int32_t conn_id) {
  monitor_.ConnectionOpened();
  Log("[Server] New connection from {} (ID: {})", PeerAddress(socket), conn_id);

  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  const bool refused = !ec && RefusedByProtectedMode(peer.address());
  RegisterConnection(conn_id, ec ? std::string() : peer.address().to_string());
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (tls_ != nullptr) {
    OpenTlsConnection(std::move(socket), conn_id, refused);
    return;
  }
  // Served with blocking calls on the bare descriptor. Taken out of the
  // accept loop's reactor, its arrivals no longer wake that loop's thread.
  const int fd = socket.release(ec);
  if (ec) {
    Log("[Server] Connection setup error: {}", ec.message());
    socket.close(ec);
    ForgetConnection(conn_id);
    monitor_.ConnectionClosed();
    return;
  }
  ParkNew(fd, conn_id, refused);
}

void Server::ParkNew(int fd, int32_t conn_id, bool refused) {
  auto connection = std::make_unique<Connection>(fd, conn_id, refused);
  if (Status timed = SetReadTimeout(fd, Connection::kIdleTimeout); !timed.Ok()) {
    Log("[Server] Connection setup error: {}", timed.Message());
    CloseConnection(std::move(connection));
    return;
  }
  Park(std::move(connection));  // no thread until the client sends
}

void Server::OpenTlsConnection(asio::ip::tcp::socket socket, int32_t conn_id, bool refused) {
  struct Handshake {
    Server* server;
    asio::ip::tcp::socket socket;
    int32_t conn_id;
    bool refused;

    void operator()() {
      const std::string peer = PeerAddress(socket);
      bool handed_over = false;
      Status served = server->tls_->Serve(std::move(socket), [&](int fd) {
        handed_over = true;
        server->ParkNew(fd, conn_id, refused);
      });
      if (!served.Ok()) Log("[Server] TLS handshake with {} failed: {}", peer, served.Message());
      // Until the hand-over, the connection was this thread's alone.
      if (!handed_over) {
        server->ForgetConnection(conn_id);
        server->monitor_.ConnectionClosed();
      }
    }
  };
  auto handshake =
      std::make_unique<Handshake>(Handshake{this, std::move(socket), conn_id, refused});
  if (Status started = StartDetachedThread(&handshake); !started.Ok()) {
    Log("[Server] Connection {} closed: cannot start a thread: {}", conn_id, started.Message());
    asio::error_code ignored;
    handshake->socket.close(ignored);
    ForgetConnection(conn_id);
    monitor_.ConnectionClosed();
  }
}

bool Server::RefusedByProtectedMode(const asio::ip::address& peer) {
  if (!protected_mode_.load() || require_auth_.load() || IsLoopbackPeer(peer)) return false;
  const std::string address = peer.to_string();
  if (refusal_log_.ShouldLog(address)) {
    Log("[Server] Protected mode: refused {}, which is not on this machine (logged once a "
        "minute per address)",
        address);
  }
  return true;
}

void Server::Park(std::unique_ptr<Connection> connection) {
  if (Status parked = idle_connections_->Park(&connection); !parked.Ok()) {
    Log("[Server] Connection {} closed: {}", connection->id, parked.Message());
    CloseConnection(std::move(connection));
  }
}

void Server::Resume(std::unique_ptr<Connection> connection) {
  Status started = StartConnectionThread(&connection);
  if (started.Ok()) return;
  Log("[Server] Connection {} closed: cannot start a thread: {}", connection->id,
      started.Message());
  // Replies still queued fail at once on a shut socket instead of being
  // waited for on this thread.
  ::shutdown(connection->fd, SHUT_RDWR);
  CloseConnection(std::move(connection));
}

Status Server::StartConnectionThread(std::unique_ptr<Connection>* connection) {
  struct Serve {
    Server* server;
    std::unique_ptr<Connection> connection;

    void operator()() { server->ServeConnection(std::move(connection)); }
  };
  auto serve = std::make_unique<Serve>(Serve{this, std::move(*connection)});
  Status started = StartDetachedThread(&serve);
  if (!started.Ok()) *connection = std::move(serve->connection);
  return started;
}

void Server::ServeConnection(std::unique_ptr<Connection> connection) {
  if (ServeUntilIdle(*connection)) {
    Park(std::move(connection));
  } else {
    CloseConnection(std::move(connection));
  }
}

bool Server::ServeUntilIdle(Connection& connection) {
  while (true) {
    // Bodies the connection may not have decoded are not even kept.
    Result<protocol::Message> msg =
        connection.frames.Next(connection.stream, BodyBound(connection.id));
    if (!msg.Ok()) {
      if (msg.GetStatus().IsTimedOut()) return true;
      if (!msg.GetStatus().IsEndOfStream()) {
        monitor_.RecordError(ServerError::kRead);
        Log("[Server] Read error: {}", msg.GetStatus().Message());
      }
      return false;
    }
    if (connection.refused) {
      monitor_.AddBytesIn(protocol::kMsgHeaderLen + msg->body.size());
      std::string body =
          protocol::EncodeReplyResponse(protocol::ErrorReply(std::string(kProtectedModeRefusal)));
      (void)reply_sender_->Send(connection.replies, std::move(body), 0);
      return false;
    }
    const bool large = msg->body.size() > kLargeRequest;
    Status sent = ServeRequest(std::move(*msg), connection.replies);
    // Parsing a large body left free memory in this thread's arena.
    if (large) ReleaseFreeMemory();
    if (!sent.Ok()) {
      monitor_.RecordError(ServerError::kWrite);
      Log("[Server] Write error: {}", sent.Message());
      return false;
    }
  }
}

void Server::CloseConnection(std::unique_ptr<Connection> connection) {
  // The replies still on their way go out before the socket closes.
  reply_sender_->Drain(*connection->replies);
  ::close(connection->fd);
  ForgetConnection(connection->id);
  monitor_.ConnectionClosed();
}

Status Server::ServeRequest(protocol::Message msg, const std::shared_ptr<ReplyChannel>& replies) {
  monitor_.AddBytesIn(protocol::kMsgHeaderLen + msg.body.size() + msg.skipped_body);
  bool waits_for_log = false;
  LogRecords own;
  protocol::ReplyResponse reply =
      msg.skipped_body > 0
          ? UnauthenticatedBodyRefusal(msg.header.op_code, msg.skipped_body)
          : Dispatch(msg.header.op_code, msg.body, replies->ConnId(), &waits_for_log, &own);
  bool ok = reply.ok == 1;
  std::string body = protocol::EncodeReplyResponse(reply);
  if (body.size() > protocol::kMaxBodySize) {
    // Never sendable: the client learns why, and the connection stays.
    body = protocol::EncodeReplyResponse(ReplyTooLarge(protocol::kMsgHeaderLen + body.size()));
    ok = false;
  }
  monitor_.RecordRequest(msg.header.op_code, ok);
  const uint64_t lsn = waits_for_log ? PendingLogLSN() : 0;
  monitor_.AddBytesOut(protocol::kMsgHeaderLen + body.size());
  return reply_sender_->Send(replies, std::move(body), lsn, own);
}

void Server::RegisterConnection(int32_t conn_id, std::string address) {
  WriterLock lock(&mu_);
  clients_[conn_id].address = std::move(address);
}

void Server::ForgetConnection(int32_t conn_id) {
  std::optional<ClientTxnState> open;
  {
    WriterLock lock(&mu_);
    client_auth_.erase(conn_id);
    clients_.erase(conn_id);
    if (auto it = client_txns_.find(conn_id); it != client_txns_.end()) {
      open = std::move(it->second);
      client_txns_.erase(it);
    }
  }
  // An open transaction ends with its connection: nothing of it is applied.
  if (open) AbandonTxn(*open);
}

bool Server::IsAuthenticated(int32_t conn_id) {
  ReaderLock lock(&mu_);
  return client_auth_.contains(conn_id);
}

std::shared_ptr<const User> Server::AuthenticatedUser(int32_t conn_id) {
  ReaderLock lock(&mu_);
  auto it = client_auth_.find(conn_id);
  return it == client_auth_.end() ? nullptr : it->second;
}

}  // namespace corvane
