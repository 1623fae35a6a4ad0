// Connection: one client connection of the server, between the threads
// that serve it.
//
// A connection is served by a thread only while its client sends: a read
// that waits kIdleTimeout for bytes parks it in IdleConnections, its frame
// reader keeping any part of a frame already received, and the thread
// ends. When bytes arrive the connection gets a thread again. An idle or
// stalled connection therefore holds a descriptor and this record, no
// thread and no read buffer.
//
// Ownership moves with the record: the accept loop makes it, IdleConnections
// holds it while parked, and the serving thread holds it until it parks or
// closes it. Only the holder touches it; the reply channel is shared with
// the reply sender (reply_sender.h), which may still write queued replies
// on the descriptor while the connection is parked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "corvane/protocol/frame.h"
#include "corvane/server/reply_sender.h"

namespace corvane {

struct Connection {
  static constexpr std::chrono::milliseconds kIdleTimeout{1000};

  // `fd` is connected and owned from now on; `refused`: protected mode
  // turns this client away at its first request.
  Connection(int fd, int32_t id, bool refused)
      : fd(fd),
        id(id),
        refused(refused),
        stream(fd),
        replies(std::make_shared<ReplyChannel>(fd, id)) {}

  const int fd;
  const int32_t id;
  const bool refused;
  protocol::ReadAheadSocketStream stream;
  protocol::FrameReader frames;
  std::shared_ptr<ReplyChannel> replies;
};

}  // namespace corvane
