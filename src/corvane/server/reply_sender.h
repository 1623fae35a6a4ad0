// ReplySender: sends the replies that must wait for the log, so that the
// threads serving connections do not wait for it themselves.
//
// A connection thread hands each reply to Send with the LSN the log must be
// durable up to before the reply may go out (0 when it need not wait). A
// reply that need not wait, with nothing queued before it, is written at
// once by the calling thread. Any other reply is queued on the connection's
// ReplyChannel, and the calling thread goes back to reading its client.
// The sender's thread takes every channel with queued replies, waits once
// for the log up to the highest LSN among them (one durability wait for a
// whole batch of writers, where each writer used to sleep and be woken on
// its own), and sends them with non-blocking writes; a socket that is full
// is watched with epoll and written when it drains. Replies go out in
// the order they were handed over.
//
// Batches. A sync that starts the moment the previous one ends takes only
// the replies that came during it: with many clients that write back to
// back, every client then rides every other sync. So before a wait, the
// sender gives the clients whose replies it has just sent a short time to
// send their next request (at most half the last wait, so never more than
// a sync's worth of delay), and stops waiting as soon as all have: one
// sync then takes them all. A lone client is never waited for longer than
// it takes to come back.
//
// Lone writers. Handing a reply over costs a thread switch, which a client
// that writes alone pays on every request. So while the sender has nothing
// in hand, one connection thread at a time waits for the log itself and
// writes its reply; the replies of others that wait meanwhile go to the
// sender as usual.
//
// When the wait for the log fails, every queued reply that waited is put to
// LogWaiter::ReplyAfterFailedWait, which keeps it or gives the reply to
// send in its place.
//
// Slow clients. A channel holds at most kQueueLimit bytes of queued
// replies plus one: Send blocks the connection's thread (which then reads
// no further requests) until they drain, so a client that stops reading
// holds up only its own connection and costs bounded memory.
//
// Threads. Send and Drain are called by the connection's own thread, one
// call at a time; the sender's thread does the rest. A channel's queue is
// guarded by its mutex. The descriptor stays open, owned by the caller,
// until Drain has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/base/status.h"
#include "corvane/protocol/frame.h"

namespace corvane {

// The log records a request numbered itself, the first and the last (LSNs
// grow as a request numbers its records); none while `first` is 0.
struct LogRecords {
  uint64_t first = 0;
  uint64_t last = 0;
  void Add(uint64_t lsn) {
    if (first == 0) first = lsn;
    last = lsn;
  }
};

// The log as the sender needs it.
class LogWaiter {
 public:
  virtual ~LogWaiter() = default;
  // Returns once every record up to `lsn` is durable, or why it cannot be.
  virtual Status WaitForLog(uint64_t lsn) = 0;
  // After a failed wait for `lsn` with `cause`: the reply body to send in
  // place of a reply that waited for it, whose request numbered `own`, or
  // nullopt when the reply stands as it is.
  virtual std::optional<std::string> ReplyAfterFailedWait(const Status& cause, uint64_t lsn,
                                                          const LogRecords& own) = 0;
};

// The replies of one connection on their way out.
class ReplyChannel {
 public:
  static constexpr size_t kQueueLimit = 256 * 1024;

  // `fd` is the connection's socket, `conn_id` the reply header's
  // ResponseTo.
  ReplyChannel(int fd, int32_t conn_id) : fd_(fd), conn_id_(conn_id) {}

  int32_t ConnId() const { return conn_id_; }

  // True while Send keeps the connection's thread because the queue is
  // over the limit (see Slow clients).
  bool Holding() {
    MutexLock lock(&mu_);
    return holding_;
  }

 private:
  friend class ReplySender;

  struct Frame {
    char header[protocol::kMsgHeaderLen];
    std::string body;
    uint64_t lsn = 0;  // the log must be durable up to it; 0 once it is
    LogRecords own;    // the records its request numbered
    size_t sent = 0;   // bytes of header and body written
  };

  const int fd_;
  const int32_t conn_id_;
  Mutex mu_;
  CondVar changed_;
  std::deque<Frame> frames_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  Status broken_ GUARDED_BY(mu_);         // the write error, once one happened
  bool listed_ GUARDED_BY(mu_) = false;   // in the sender's inbox or work list
  bool watched_ GUARDED_BY(mu_) = false;  // registered with the sender's epoll
  bool holding_ GUARDED_BY(mu_) = false;  // Send waits for the queue to drain
  // Its last waiting reply went out and its next request has not come yet.
  // Changed under the sender's mutex; read without it as a hint.
  std::atomic<bool> awaited_{false};
};

class ReplySender {
 public:
  // `log` must outlive the sender.
  explicit ReplySender(LogWaiter* log) : log_(log) {}
  // Stops the thread; channels still queued are dropped.
  ~ReplySender();

  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;

  Status Start();

  // Sends `body` as the next reply on `channel` once the log is durable up
  // to `lsn` (see above). Fails, sending nothing, with "message too large:
  // N" when the frame would exceed the frame limit, or with the write error
  // once the connection is broken: the caller should then stop serving it.
  // `own`: the records the request numbered itself, for the reply after a
  // failed wait.
  Status Send(const std::shared_ptr<ReplyChannel>& channel, std::string body, uint64_t lsn,
              LogRecords own = {});

  // Returns once every reply queued on `channel` is written or the
  // connection broke, and the sender no longer uses its descriptor.
  void Drain(ReplyChannel& channel);

 private:
  void Run();
  void Wake();
  // Writes the channel's leading frames that may go out; watches the socket
  // when it is full, stops watching once nothing is left to write.
  void WriteReady(const std::shared_ptr<ReplyChannel>& channel) REQUIRES(channel->mu_);
  void Watch(const std::shared_ptr<ReplyChannel>& channel, bool on) REQUIRES(channel->mu_);
  // Puts `body` in `frame` in place of its own, with a header to match.
  static void ReplaceBody(ReplyChannel::Frame* frame, std::string body);
  // Called by a channel's thread with its next reply: it is no longer awaited.
  void Returned(ReplyChannel& channel);
  // Waits a little for the awaited clients (see Batches); then forgets them.
  void AwaitStragglers();

  LogWaiter* const log_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;

  Mutex mu_;
  std::vector<std::shared_ptr<ReplyChannel>> inbox_ GUARDED_BY(mu_);
  bool idle_ GUARDED_BY(mu_) = false;  // asleep in epoll_wait
  bool stop_ GUARDED_BY(mu_) = false;
  // Whether the thread has replies in hand; read without mu_ as a hint.
  std::atomic<bool> busy_{false};
  // A connection thread waits for the log itself (see Lone writers).
  std::atomic<bool> lone_waiter_{false};
  std::vector<std::shared_ptr<ReplyChannel>> awaited_ GUARDED_BY(mu_);
  size_t awaited_count_ GUARDED_BY(mu_) = 0;  // flags still set
  CondVar all_returned_;

  // The sender thread's own.
  std::vector<std::shared_ptr<ReplyChannel>> work_;
  std::unordered_map<ReplyChannel*, std::shared_ptr<ReplyChannel>> watched_;
  std::chrono::steady_clock::duration last_wait_{};  // the last wait that synced
};

}  // namespace corvane
