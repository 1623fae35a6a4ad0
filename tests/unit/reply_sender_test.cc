// ReplySender over socket pairs, with a log whose durability the test
// controls: replies go out in order, never before the log holds what they
// wait for, a lone writer waits itself while the others' replies share
// one wait, a failed wait turns the waiting replies into the failure
// reply, and a client that stops reading is held at the queue limit.

#include "corvane/server/reply_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A log made durable by the test, up to an LSN, or failed for good.
class TestLog : public LogWaiter {
 public:
  Status WaitForLog(uint64_t lsn) override {
    std::unique_lock lock(mu_);
    waits_.push_back(lsn);
    changed_.notify_all();
    changed_.wait(lock, [&] { return durable_ >= lsn || !failure_.Ok(); });
    return durable_ >= lsn ? Status::OK() : failure_;
  }
  std::optional<std::string> ReplyAfterFailedWait(const Status& cause, uint64_t,
                                                  const LogRecords&) override {
    return "failed: " + cause.Message();
  }

  void MakeDurable(uint64_t lsn) {
    std::lock_guard lock(mu_);
    durable_ = lsn;
    changed_.notify_all();
  }
  void Fail() {
    std::lock_guard lock(mu_);
    failure_ = Status::Error("disk gone");
    changed_.notify_all();
  }
  // Blocks until `n` waits have begun; returns their LSNs.
  std::vector<uint64_t> Waits(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t durable_ = 0;
  Status failure_;
  std::vector<uint64_t> waits_;
};

// One connection: the server's end feeds a channel, the test reads the
// client's end.
struct Pair {
  int server = -1;
  int client = -1;
  std::shared_ptr<ReplyChannel> channel;

  explicit Pair(int32_t conn_id) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
    channel = std::make_shared<ReplyChannel>(server, conn_id);
  }
  ~Pair() {
    ::close(server);
    ::close(client);
  }

  // The next reply body the client receives.
  std::string Next() {
    protocol::SocketStream stream(client);
    Result<protocol::Message> msg = protocol::ReadMessage(stream);
    EXPECT_TRUE(msg.Ok()) << msg.GetStatus().Message();
    if (!msg.Ok()) return "";
    EXPECT_EQ(msg->header.op_code, protocol::kOpReply);
    return msg->body;
  }
  // True when nothing has arrived within a short while.
  bool Quiet() {
    char byte;
    timeval tv{0, 50 * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const ssize_t r = ::recv(client, &byte, 1, MSG_PEEK);
    timeval none{0, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    return r < 0;
  }
};

class ReplySenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sender_.Start().Ok()); }
  void TearDown() override {
    log_.MakeDurable(kLast);
    for (std::thread& t : threads_) t.join();
  }

  // Sends on `conn` from a thread of its own, as its connection would.
  void SendInThread(Pair& conn, std::string body, uint64_t lsn) {
    threads_.emplace_back(
        [this, &conn, body, lsn] { EXPECT_TRUE(sender_.Send(conn.channel, body, lsn).Ok()); });
  }
  // A writer that waits for the log itself until the test ends, so that
  // every other waiting reply goes through the sender.
  void OccupyLoneWaiter() {
    SendInThread(lone_, "lone", kLast);
    log_.Waits(1);
  }

  static constexpr uint64_t kLast = 1000;
  TestLog log_;
  ReplySender sender_{&log_};
  Pair lone_{99};
  std::vector<std::thread> threads_;
};

TEST_F(ReplySenderTest, RepliesWaitForTheLogAndKeepTheirOrder) {
  Pair alone(1), queued(2);
  ASSERT_TRUE(sender_.Send(alone.channel, "first", 0).Ok());
  EXPECT_EQ(alone.Next(), "first");  // nothing to wait for: written at once

  SendInThread(alone, "lone write", 5);  // the sender is idle: waits itself
  EXPECT_EQ(log_.Waits(1), std::vector<uint64_t>{5});
  ASSERT_TRUE(sender_.Send(queued.channel, "write", 6).Ok());  // handed over
  // Needs no wait itself, but may not overtake the one before it.
  ASSERT_TRUE(sender_.Send(queued.channel, "read", 0).Ok());
  EXPECT_EQ(log_.Waits(2), (std::vector<uint64_t>{5, 6}));
  EXPECT_TRUE(alone.Quiet());
  EXPECT_TRUE(queued.Quiet());
  log_.MakeDurable(6);
  EXPECT_EQ(alone.Next(), "lone write");
  EXPECT_EQ(queued.Next(), "write");
  EXPECT_EQ(queued.Next(), "read");
  sender_.Drain(*queued.channel);
}

TEST_F(ReplySenderTest, OneWaitServesTheRepliesQueuedMeanwhile) {
  OccupyLoneWaiter();
  Pair a(1), b(2), c(3);
  ASSERT_TRUE(sender_.Send(a.channel, "a", 1).Ok());
  log_.Waits(2);  // the sender is now waiting for LSN 1
  ASSERT_TRUE(sender_.Send(b.channel, "b", 2).Ok());
  ASSERT_TRUE(sender_.Send(c.channel, "c", 3).Ok());
  log_.MakeDurable(1);
  EXPECT_EQ(a.Next(), "a");
  EXPECT_EQ(log_.Waits(3), (std::vector<uint64_t>{kLast, 1, 3}));  // b and c share one wait
  EXPECT_TRUE(b.Quiet());
  log_.MakeDurable(3);
  EXPECT_EQ(b.Next(), "b");
  EXPECT_EQ(c.Next(), "c");
}

TEST_F(ReplySenderTest, AFailedWaitReplacesOnlyTheWaitingReplies) {
  Pair alone(3), conn(4);
  SendInThread(alone, "lone write", 7);
  log_.Waits(1);
  ASSERT_TRUE(sender_.Send(conn.channel, "write one", 8).Ok());
  ASSERT_TRUE(sender_.Send(conn.channel, "ping", 0).Ok());
  ASSERT_TRUE(sender_.Send(conn.channel, "write two", 9).Ok());
  log_.Waits(2);
  log_.Fail();
  EXPECT_EQ(alone.Next(), "failed: disk gone");
  EXPECT_EQ(conn.Next(), "failed: disk gone");
  EXPECT_EQ(conn.Next(), "ping");
  EXPECT_EQ(conn.Next(), "failed: disk gone");
}

TEST_F(ReplySenderTest, AClientThatStopsReadingIsHeldAtTheLimitAndReleasedWhenItReads) {
  OccupyLoneWaiter();
  Pair conn(5);
  log_.MakeDurable(1);
  const std::string big(64 * 1024, 'x');
  std::atomic<int> sent{0};
  std::thread writer([&] {
    // Waiting replies go through the queue; each is durable already.
    for (int i = 0; i < 200; ++i) {
      if (!sender_.Send(conn.channel, big, 1).Ok()) return;
      ++sent;
    }
  });
  // The socket buffers and the queue fill up; then Send holds the writer.
  // (Polled, not timed: a slow machine only takes longer to get there.)
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool held = false;
  while (!(held = conn.channel->Holding()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(held) << "Send never held the writer";
  const int held_at = sent.load();
  EXPECT_LT(held_at, 200);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(conn.Next(), big) << i;
  writer.join();
  EXPECT_EQ(sent.load(), 200);
  sender_.Drain(*conn.channel);
}

TEST_F(ReplySenderTest, DrainEndsWhenThePeerIsGone) {
  OccupyLoneWaiter();
  Pair conn(6);
  ASSERT_TRUE(sender_.Send(conn.channel, "lost", 3).Ok());
  ::shutdown(conn.client, SHUT_RDWR);
  log_.MakeDurable(3);
  sender_.Drain(*conn.channel);  // the write fails; nothing is left to send
  EXPECT_FALSE(sender_.Send(conn.channel, "after", 0).Ok());
}

}  // namespace
}  // namespace corvane
