/*
 * Sends reply frames either on the connection's own thread or through one sender thread that
 * shares a single log wait across many channels. Send builds the frame and writes it at once when
 * nothing is queued and it needs no log wait or wins the lone-waiter slot. Otherwise it queues the
 * frame, lists the channel in inbox_, and writes the eventfd if Run sleeps. Each Run pass moves
 * inbox_ into work_, waits once for the highest queued LSN, and has WriteReady send what that wait
 * covered. A full socket gets EPOLLOUT through Watch and is resumed by its event. Where both
 * mutexes are held, the channel's is taken first.
 */
#include "corvane/server/reply_sender.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvane/base/logger.h"
#include "corvane/protocol/op_code.h"

namespace corvane {

namespace {

constexpr int kMaxEvents = 64;
// Frames handed to one sendmsg call.
constexpr size_t kMaxFramesPerWrite = 64;
// A wait for the log counts as at most this long when the next batch sets
// how long to await its clients.
constexpr std::chrono::steady_clock::duration kMaxWaitCounted = std::chrono::milliseconds(1);

Status ErrnoStatus(std::string_view op, int err) {
  return Status::IOError(fmt::format("{}: {}", op, std::strerror(err)));
}

}  // namespace

// stop_ is set under mu_ so Run sees it at its next check, and Wake ends a blocking epoll_wait;
// only descriptors that were opened are closed.
ReplySender::~ReplySender() {
  if (thread_.joinable()) {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// The wake descriptor carries a null data pointer, which Run uses to tell it from sockets; if a
// step fails, no thread starts.
Status ReplySender::Start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return ErrnoStatus("epoll_create1", errno);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return ErrnoStatus("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor; sockets carry their channel
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return ErrnoStatus("epoll_ctl", errno);
  }
  thread_ = std::thread([this] { Run(); });
  return Status::OK();
}

// The eventfd is non-blocking, so a write that would overflow its counter fails at once rather
// than stalling the caller.
void ReplySender::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;  // a full counter already means "wake up"
}

Status ReplySender::Send(const std::shared_ptr<ReplyChannel>& channel, std::string body,
                         uint64_t lsn, LogRecords own) {
  protocol::Message msg;
  msg.header.response_to = channel->conn_id_;
  msg.header.op_code = protocol::kOpReply;
  msg.body = std::move(body);
  ReplyChannel::Frame frame;
  CORVANE_RETURN_IF_ERROR(protocol::PrepareHeader(&msg, frame.header));
  frame.body = std::move(msg.body);
  frame.lsn = lsn;
  frame.own = own;

  channel->mu_.Lock();
  if (!channel->broken_.Ok()) {
    Status broken = channel->broken_;
    channel->mu_.Unlock();
    return broken;
  }
  if (channel->frames_.empty()) {
    // Nothing ahead of it, so the sender has no part in this connection
    // now: write it here, unless it must wait for the log while others do.
    if (lsn == 0 || (!busy_.load() && !lone_waiter_.exchange(true))) {
      // The channel is unlocked before the log wait and the blocking write; with its queue empty,
      // the sender has nothing of this channel to write.
      channel->mu_.Unlock();
      Returned(*channel);
      if (lsn != 0) {
        Status durable = log_->WaitForLog(lsn);
        lone_waiter_.store(false);
        if (!durable.Ok()) {
          if (std::optional<std::string> instead = log_->ReplyAfterFailedWait(durable, lsn, own)) {
            ReplaceBody(&frame, std::move(*instead));
          }
        }
      }
      protocol::SocketStream stream(channel->fd_);
      return stream.WriteAll(std::string_view(frame.header, protocol::kMsgHeaderLen), frame.body);
    }
  }
  // The size is counted before the limit check, so one frame may overshoot: 200 KiB queued plus a
  // 100 KiB reply blocks Send until writes bring it to 256 KiB or less.
  channel->queued_bytes_ += protocol::kMsgHeaderLen + frame.body.size();
  channel->frames_.push_back(std::move(frame));
  if (!channel->listed_) {
    channel->listed_ = true;
    bool wake;
    {
      MutexLock sender_lock(&mu_);
      inbox_.push_back(channel);
      wake = idle_;
      idle_ = false;
    }
    if (wake) Wake();
  }
  Returned(*channel);
  channel->holding_ = true;
  // WriteReady signals changed_ after each pass, so this wakes as bytes drain or the channel
  // breaks.
  while (channel->queued_bytes_ > ReplyChannel::kQueueLimit && channel->broken_.Ok()) {
    channel->changed_.Wait(&channel->mu_);
  }
  channel->holding_ = false;
  Status broken = channel->broken_;
  channel->mu_.Unlock();
  return broken;
}

void ReplySender::ReplaceBody(ReplyChannel::Frame* frame, std::string body) {
  protocol::Message msg;
  msg.header = protocol::DecodeHeader(frame->header);
  msg.body = std::move(body);
  (void)protocol::PrepareHeader(&msg, frame->header);  // a short error always fits
  frame->body = std::move(msg.body);
}

void ReplySender::Returned(ReplyChannel& channel) {
  // The relaxed load is only a quick test; the exchange under mu_ decides, so a flag that
  // AwaitStragglers cleared is never counted down twice.
  if (!channel.awaited_.load(std::memory_order_relaxed)) return;
  MutexLock lock(&mu_);
  if (channel.awaited_.exchange(false) && --awaited_count_ == 0) all_returned_.Signal();
}

void ReplySender::AwaitStragglers() {
  MutexLock lock(&mu_);
  if (awaited_count_ > 0) {
    // last_wait_ is capped at kMaxWaitCounted, so this window is at most half a millisecond, and
    // zero before the first wait that synced.
    const auto deadline = std::chrono::steady_clock::now() + last_wait_ / 2;
    while (awaited_count_ != 0 && !stop_ && all_returned_.WaitUntil(&mu_, deadline)) {
    }
  }
  // Flags of clients that did not return are cleared, so they cannot count down a finished batch;
  // channels that arrived meanwhile join this wait.
  for (const std::shared_ptr<ReplyChannel>& channel : awaited_) channel->awaited_.store(false);
  awaited_.clear();
  awaited_count_ = 0;
  for (std::shared_ptr<ReplyChannel>& channel : inbox_) work_.push_back(std::move(channel));
  inbox_.clear();
}

void ReplySender::Drain(ReplyChannel& channel) {
  MutexLock lock(&channel.mu_);
  // While watched_ is set, the descriptor is still registered with epoll, so Run may yet write to
  // it.
  while ((!channel.frames_.empty() && channel.broken_.Ok()) || channel.watched_) {
    channel.changed_.Wait(&channel.mu_);
  }
}

void ReplySender::Run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    bool wait;
    {
      MutexLock lock(&mu_);
      if (stop_) return;
      // Block only with nothing queued; otherwise poll with a zero timeout and go on to the batch.
      wait = inbox_.empty() && work_.empty();
      idle_ = wait;
      busy_.store(!wait);
    }
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, wait ? -1 : 0);
    if (n < 0 && errno != EINTR) {
      Log("[Server] epoll_wait: {}", std::strerror(errno));
      return;
    }
    {
      MutexLock lock(&mu_);
      idle_ = false;
      busy_.store(true);
      for (std::shared_ptr<ReplyChannel>& channel : inbox_) work_.push_back(std::move(channel));
      inbox_.clear();
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        ssize_t ignored = ::read(wake_fd_, &count, sizeof(count));
        (void)ignored;
        continue;
      }
      // The map's shared_ptr keeps each registered channel alive; an event for a channel no longer
      // registered is skipped.
      auto it = watched_.find(static_cast<ReplyChannel*>(events[i].data.ptr));
      if (it == watched_.end()) continue;
      std::shared_ptr<ReplyChannel> channel = it->second;
      MutexLock lock(&channel->mu_);
      WriteReady(channel);
    }
    if (work_.empty()) continue;
    AwaitStragglers();

    // One wait for every reply queued so far.
    uint64_t upto = 0;
    for (const std::shared_ptr<ReplyChannel>& channel : work_) {
      MutexLock lock(&channel->mu_);
      for (const ReplyChannel::Frame& frame : channel->frames_) upto = std::max(upto, frame.lsn);
    }
    const auto wait_start = std::chrono::steady_clock::now();
    const Status log = upto > 0 ? log_->WaitForLog(upto) : Status::OK();
    if (upto > 0)
      last_wait_ = std::min(kMaxWaitCounted, std::chrono::steady_clock::now() - wait_start);

    std::vector<std::shared_ptr<ReplyChannel>> work;
    work.swap(work_);
    for (std::shared_ptr<ReplyChannel>& channel : work) {
      MutexLock lock(&channel->mu_);
      bool later = false;  // queued after `upto` was taken
      for (ReplyChannel::Frame& frame : channel->frames_) {
        if (frame.lsn == 0) continue;
        // Queued after upto was taken: it keeps its LSN, and the channel stays in work_ for the
        // next wait.
        if (frame.lsn > upto) {
          later = true;
          continue;
        }
        const uint64_t waited = frame.lsn;
        frame.lsn = 0;
        if (log.Ok()) continue;
        std::optional<std::string> instead = log_->ReplyAfterFailedWait(log, waited, frame.own);
        if (!instead) continue;
        // Only the body changes size, so queued_bytes_ moves by the body's difference.
        channel->queued_bytes_ -= frame.body.size();
        ReplaceBody(&frame, std::move(*instead));
        channel->queued_bytes_ += frame.body.size();
      }
      WriteReady(channel);
      // listed_ stays true, so Send does not add the channel to inbox_ again.
      if (later && channel->broken_.Ok()) {
        work_.push_back(std::move(channel));
        continue;
      }
      channel->listed_ = false;
      if (channel->frames_.empty() && channel->broken_.Ok()) {
        MutexLock sender_lock(&mu_);
        channel->awaited_.store(true);
        ++awaited_count_;
        awaited_.push_back(std::move(channel));
      }
    }
  }
}

void ReplySender::WriteReady(const std::shared_ptr<ReplyChannel>& channel) {
  ReplyChannel& ch = *channel;
  ch.mu_.AssertHeld();  // channel->mu_, which the caller holds, by its other name
  // Stops at the first frame still waiting for the log, keeping replies in order.
  while (ch.broken_.Ok() && !ch.frames_.empty() && ch.frames_.front().lsn == 0) {
    iovec iov[2 * kMaxFramesPerWrite];
    size_t count = 0;
    for (const ReplyChannel::Frame& f : ch.frames_) {
      if (f.lsn != 0 || count + 2 > std::size(iov)) break;
      // sent counts header bytes, then body bytes: a frame partly written sends the rest of its
      // header with the whole body, or only the rest of its body.
      if (f.sent < protocol::kMsgHeaderLen) {
        iov[count++] = {const_cast<char*>(f.header + f.sent), protocol::kMsgHeaderLen - f.sent};
        iov[count++] = {const_cast<char*>(f.body.data()), f.body.size()};
      } else {
        const size_t offset = f.sent - protocol::kMsgHeaderLen;
        iov[count++] = {const_cast<char*>(f.body.data() + offset), f.body.size() - offset};
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps one
    // slow client from blocking the thread.
    const ssize_t w = ::sendmsg(ch.fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Watch(channel, true);  // written when the socket drains
        if (ch.broken_.Ok()) return;
        break;
      }
      ch.broken_ = ErrnoStatus("write", errno);
      break;
    }
    // Retire the frames written whole; a short write continues where it stopped.
    size_t left = static_cast<size_t>(w);
    ch.queued_bytes_ -= left;
    // E.g. with 30 bytes left in the front frame and 50 in the next, a 45-byte write pops the
    // first and advances the second's sent by 15.
    while (left > 0) {
      ReplyChannel::Frame& f = ch.frames_.front();
      const size_t rest = protocol::kMsgHeaderLen + f.body.size() - f.sent;
      if (left < rest) {
        f.sent += left;
        break;
      }
      left -= rest;
      ch.frames_.pop_front();
    }
  }
  // Dropping the queue ends Send's size wait and Drain; later Sends return broken_.
  if (!ch.broken_.Ok()) {
    Log("[Server] Write error: {}", ch.broken_.Message());
    ch.frames_.clear();
    ch.queued_bytes_ = 0;
  }
  Watch(channel, false);
  ch.changed_.SignalAll();
}

void ReplySender::Watch(const std::shared_ptr<ReplyChannel>& channel, bool on) {
  ReplyChannel& ch = *channel;
  ch.mu_.AssertHeld();  // channel->mu_, which the caller holds, by its other name
  // data.ptr is the bare channel address, valid while watched_ holds its shared_ptr.
  if (ch.watched_ == on) return;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = &ch;
  if (on) {
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, ch.fd_, &ev) != 0) {
      ch.broken_ = ErrnoStatus("epoll_ctl", errno);
      return;
    }
    watched_.emplace(&ch, channel);
  } else {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, ch.fd_, nullptr);
    watched_.erase(&ch);
  }
  ch.watched_ = on;
}

}  // namespace corvane
