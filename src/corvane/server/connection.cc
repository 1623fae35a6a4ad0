// The accept loop and the per-connection read–dispatch–reply loop.

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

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

// Connection ids: 1, 2, 3, … per run, never reused.
std::atomic<int32_t> connection_id_counter{0};

std::string PeerAddress(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

void Server::AcceptNext() {
  acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (!running_.load()) return;  // the listener was closed by Shutdown
    if (!ec) {
      // Numbered here, in accept order, not by the racing threads.
      const int32_t conn_id = connection_id_counter.fetch_add(1) + 1;
      std::thread([this, conn_id, s = std::move(socket)]() mutable {
        HandleConnection(std::move(s), conn_id);
      }).detach();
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

void Server::HandleConnection(asio::ip::tcp::socket socket, int32_t conn_id) {
  monitor_.ConnectionOpened();
  Log("[Server] New connection from {} (ID: {})", PeerAddress(socket), conn_id);

  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  const bool refused = !ec && RefusedByProtectedMode(peer.address());
  RegisterConnection(conn_id, ec ? std::string() : peer.address().to_string());
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // This thread serves the connection with blocking calls on the bare
  // descriptor. Taken out of the accept loop's reactor, its arrivals no
  // longer wake that loop's thread, once per request.
  const int fd = socket.release(ec);
  if (ec) {
    Log("[Server] Connection setup error: {}", ec.message());
    socket.close(ec);
  } else {
    ServeConnection(fd, conn_id, refused);
    ::close(fd);
  }
  ForgetConnection(conn_id);
  monitor_.ConnectionClosed();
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

void Server::ServeConnection(int fd, int32_t conn_id, bool refused) {
  protocol::ReadAheadSocketStream stream(fd);
  auto replies = std::make_shared<ReplyChannel>(fd, conn_id);
  while (true) {
    Result<protocol::Message> msg = protocol::ReadMessage(stream);
    if (!msg.ok()) {
      if (!protocol::IsEndOfStream(msg.status())) {
        monitor_.RecordError(ServerError::kRead);
        Log("[Server] Read error: {}", msg.status().message());
      }
      break;
    }
    if (refused) {
      monitor_.AddBytesIn(protocol::MsgHeaderLen + msg->Body.size());
      std::string body = protocol::EncodeReplyResponse(
          protocol::ErrorReply(std::string(kProtectedModeRefusal)));
      (void)reply_sender_->Send(replies, std::move(body), 0);
      break;
    }
    const bool large = msg->Body.size() > kLargeRequest;
    Status sent = ServeRequest(std::move(*msg), replies);
    // Parsing a large body left free memory in this thread's arena.
    if (large) ReleaseFreeMemory();
    if (!sent.ok()) {
      monitor_.RecordError(ServerError::kWrite);
      Log("[Server] Write error: {}", sent.message());
      break;
    }
  }
  // The replies still on their way go out before the socket closes.
  reply_sender_->Drain(*replies);
}

Status Server::ServeRequest(protocol::Message msg, const std::shared_ptr<ReplyChannel>& replies) {
  monitor_.AddBytesIn(protocol::MsgHeaderLen + msg.Body.size());
  bool waits_for_log = false;
  LogRecords own;
  protocol::ReplyResponse reply =
      Dispatch(msg.Header.OpCode, msg.Body, replies->conn_id(), &waits_for_log, &own);
  bool ok = reply.OK == 1;
  std::string body = protocol::EncodeReplyResponse(reply);
  if (body.size() > protocol::MaxBodySize) {
    // Never sendable: the client learns why, and the connection stays.
    body = protocol::EncodeReplyResponse(ReplyTooLarge(protocol::MsgHeaderLen + body.size()));
    ok = false;
  }
  monitor_.RecordRequest(msg.Header.OpCode, ok);
  const uint64_t lsn = waits_for_log ? PendingLogLSN() : 0;
  monitor_.AddBytesOut(protocol::MsgHeaderLen + body.size());
  return reply_sender_->Send(replies, std::move(body), lsn, own);
}

void Server::RegisterConnection(int32_t conn_id, std::string address) {
  std::unique_lock lock(mu_);
  clients_[conn_id].address = std::move(address);
}

void Server::ForgetConnection(int32_t conn_id) {
  std::optional<ClientTxnState> open;
  {
    std::unique_lock lock(mu_);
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
  std::shared_lock lock(mu_);
  return client_auth_.contains(conn_id);
}

std::shared_ptr<const User> Server::AuthenticatedUser(int32_t conn_id) {
  std::shared_lock lock(mu_);
  auto it = client_auth_.find(conn_id);
  return it == client_auth_.end() ? nullptr : it->second;
}

}  // namespace corvane
