// The frame: a 16-byte little-endian header and a JSON body.
//
//   offset 0   int32 MessageLength  total frame length, header included
//   offset 4   int32 RequestID      chosen by the sender
//   offset 8   int32 ResponseTo     in a reply the connection id; 0 in requests
//   offset 12  int32 OpCode         see op_code.h
//   offset 16  body                 MessageLength - 16 bytes of JSON text
//
// Both sides accept frames of at most kMaxMessageSize bytes, header included.
// The pure functions here (header encoding, length checks) serve any
// transport; ReadMessage/WriteMessage drive a blocking ByteStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane::protocol {

inline constexpr size_t kMsgHeaderLen = 16;
inline constexpr uint32_t kMaxMessageSize = 0x3000000;  // 48 MiB
inline constexpr uint32_t kMaxBodySize = kMaxMessageSize - kMsgHeaderLen;

struct MsgHeader {
  int32_t message_length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// One frame in memory. `Database` is not carried on the wire: readers leave
// it empty and writers ignore it.
struct Message {
  MsgHeader header;
  std::string database;
  std::string body;
  // Set by a FrameReader that skipped the body as over its bound: the
  // body's length; Body is then empty.
  uint32_t skipped_body = 0;
};

void EncodeHeader(const MsgHeader& header, char out[kMsgHeaderLen]);
MsgHeader DecodeHeader(const char in[kMsgHeaderLen]);

// The body length a received header announces, or
// "invalid message length: %d" when MessageLength is below 16 or above
// kMaxMessageSize. Check this before reading or allocating any body.
Result<uint32_t> BodyLength(const MsgHeader& header);

// Sets msg->Header.MessageLength to the frame's total and writes the header
// into `out`; fails with "message too large: %d" (nothing changed) when the
// frame would exceed kMaxMessageSize. The frame is `out` followed by msg->Body.
Status PrepareHeader(Message* msg, char out[kMsgHeaderLen]);

// A blocking byte stream. Implementations report errors as Status values.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads between 1 and `n` bytes into `buf` (n > 0); 0 means the stream
  // has ended.
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // Writes `head` then `body` completely, in one write where possible.
  virtual Status WriteAll(std::string_view head, std::string_view body) = 0;
};

// A connected socket. Does not own the descriptor. Writes never raise
// SIGPIPE; a closed peer gives an error instead. A read that times out (a
// receive timeout set on the socket) gives a timed-out error
// (Status::IsTimedOut).
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  Result<size_t> ReadSome(char* buf, size_t n) override;
  Status WriteAll(std::string_view head, std::string_view body) override;

 private:
  int fd_;
};

// A SocketStream that reads ahead: one receive call usually brings a whole
// small request, header and body, where reading exactly would take one call
// for each. It owns the bytes read past the current frame, so a connection
// keeps one for its whole life. Reads of kReadAheadBytes or more go
// straight to the socket once the buffered bytes are used up. The buffer
// exists only while bytes come: a read that times out with nothing
// buffered lets it go, so an idle connection holds none.
class ReadAheadSocketStream : public ByteStream {
 public:
  static constexpr size_t kReadAheadBytes = 16 * 1024;

  explicit ReadAheadSocketStream(int fd) : socket_(fd) {}
  Result<size_t> ReadSome(char* buf, size_t n) override;
  Status WriteAll(std::string_view head, std::string_view body) override {
    return socket_.WriteAll(head, body);
  }

 private:
  SocketStream socket_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet consumed
  size_t end_ = 0;
};

// Reads frames one at a time from a stream whose reads may time out: a
// timed-out read keeps what the frame had received, and the next call goes
// on from there. The peer closing the stream at a clean point (before the
// first byte of a header, or after a whole header before the first byte of
// its non-empty body) gives an end-of-stream error (Status::IsEndOfStream;
// the code survives wrapping); any other cut gives the corruption error
// "unexpected end of stream". The body buffer grows with the bytes that actually arrive,
// so a header announcing 48 MiB costs nothing until the bytes come.
class FrameReader {
 public:
  // A body longer than `max_body` is read and dropped as it comes, never
  // held: the message then has SkippedBody set. The bound that applies is
  // the one given when the frame's header is complete.
  Result<Message> Next(ByteStream& stream, uint32_t max_body = kMaxBodySize);
  // Bytes of the next frame are held.
  bool Started() const { return header_got_ > 0; }

 private:
  Status ReadBody(ByteStream& stream, uint32_t length);

  char header_[kMsgHeaderLen];
  size_t header_got_ = 0;
  bool header_done_ = false;
  bool skipping_ = false;
  Message msg_;
  size_t body_got_ = 0;
};

// Reads one frame from a stream that does not time out (FrameReader).
Result<Message> ReadMessage(ByteStream& stream);

// Writes one frame with a single write; sets msg->Header.MessageLength.
// "message too large: %d" sends nothing.
Status WriteMessage(ByteStream& stream, Message* msg);

}  // namespace corvane::protocol
