#include "corvane/protocol/frame.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::protocol {
namespace {

constexpr std::string_view kEndOfStream = "end of stream";
constexpr std::string_view kUnexpectedEndOfStream = "unexpected end of stream";
constexpr std::string_view kTimedOut = "read timed out";
// The body buffer starts at this size and doubles as bytes arrive.
constexpr size_t kInitialBodyChunk = 64 * 1024;
// A skipped body is read in pieces of this size.
constexpr size_t kSkipChunk = 16 * 1024;

void PutInt32(int32_t v, char* out) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

int32_t GetInt32(const char* in) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= uint32_t{static_cast<uint8_t>(in[i])} << (8 * i);
  return static_cast<int32_t>(u);
}

Status EndOfStream() { return Status::EndOfStream(std::string(kEndOfStream)); }

Status UnexpectedEnd() { return Status::Corruption(std::string(kUnexpectedEndOfStream)); }

Status ErrnoStatus(std::string_view op, int err) {
  return Status::IOError(fmt::format("{}: {}", op, std::strerror(err)));
}

}  // namespace

void EncodeHeader(const MsgHeader& header, char out[kMsgHeaderLen]) {
  PutInt32(header.message_length, out);
  PutInt32(header.request_id, out + 4);
  PutInt32(header.response_to, out + 8);
  PutInt32(header.op_code, out + 12);
}

MsgHeader DecodeHeader(const char in[kMsgHeaderLen]) {
  return MsgHeader{GetInt32(in), GetInt32(in + 4), GetInt32(in + 8), GetInt32(in + 12)};
}

Result<uint32_t> BodyLength(const MsgHeader& header) {
  // Unsigned arithmetic wraps lengths below 16 (negatives included) to huge values.
  uint32_t body = static_cast<uint32_t>(header.message_length) - kMsgHeaderLen;
  if (body > kMaxBodySize) {
    return Status::Corruption(fmt::format("invalid message length: {}", header.message_length));
  }
  return body;
}

Status PrepareHeader(Message* msg, char out[kMsgHeaderLen]) {
  size_t total = msg->body.size() + kMsgHeaderLen;
  if (total > kMaxMessageSize) {
    return Status::InvalidArgument(fmt::format("message too large: {}", total));
  }
  msg->header.message_length = static_cast<int32_t>(total);
  EncodeHeader(msg->header, out);
  return Status::OK();
}

Result<size_t> SocketStream::ReadSome(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::TimedOut(std::string(kTimedOut));
    if (errno != EINTR) return ErrnoStatus("read", errno);
  }
}

Status SocketStream::WriteAll(std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", errno);
    }
    // Skip what was written; a short write continues where it stopped.
    size_t left = static_cast<size_t>(w);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Status::OK();
}

Result<size_t> ReadAheadSocketStream::ReadSome(char* buf, size_t n) {
  if (begin_ == end_) {
    if (n >= kReadAheadBytes) return socket_.ReadSome(buf, n);
    if (!buffer_) buffer_ = std::make_unique<char[]>(kReadAheadBytes);
    Result<size_t> got = socket_.ReadSome(buffer_.get(), kReadAheadBytes);
    if (!got.Ok() && got.GetStatus().IsTimedOut()) buffer_.reset();
    if (!got.Ok() || *got == 0) return got;
    begin_ = 0;
    end_ = *got;
  }
  const size_t taken = std::min(n, end_ - begin_);
  std::memcpy(buf, buffer_.get() + begin_, taken);
  begin_ += taken;
  return taken;
}

Result<Message> FrameReader::Next(ByteStream& stream, uint32_t max_body) {
  while (header_got_ < kMsgHeaderLen) {
    Result<size_t> r = stream.ReadSome(header_ + header_got_, kMsgHeaderLen - header_got_);
    if (!r.Ok()) return r.GetStatus();
    if (*r == 0) return header_got_ == 0 ? EndOfStream() : UnexpectedEnd();
    header_got_ += *r;
  }
  if (!header_done_) {
    msg_.header = DecodeHeader(header_);
    Result<uint32_t> length = BodyLength(msg_.header);
    if (!length.Ok()) return length.GetStatus();
    header_done_ = true;
    skipping_ = *length > max_body;
  }
  CORVANE_RETURN_IF_ERROR(ReadBody(stream, static_cast<uint32_t>(msg_.header.message_length) -
                                               static_cast<uint32_t>(kMsgHeaderLen)));
  Message whole = std::move(msg_);
  msg_ = Message();
  header_got_ = 0;
  header_done_ = false;
  skipping_ = false;
  body_got_ = 0;
  return whole;
}

Status FrameReader::ReadBody(ByteStream& stream, uint32_t length) {
  if (skipping_) {
    char scratch[kSkipChunk];
    while (body_got_ < length) {
      Result<size_t> r =
          stream.ReadSome(scratch, std::min<size_t>(sizeof(scratch), length - body_got_));
      if (!r.Ok()) return r.GetStatus();
      if (*r == 0) return UnexpectedEnd();
      body_got_ += *r;
    }
    msg_.skipped_body = length;
    return Status::OK();
  }
  std::string& body = msg_.body;
  while (body_got_ < length) {
    if (body_got_ == body.size()) {
      body.resize(std::min<size_t>(length, std::max(kInitialBodyChunk, 2 * body_got_)));
    }
    Result<size_t> r = stream.ReadSome(body.data() + body_got_, body.size() - body_got_);
    if (!r.Ok()) return r.GetStatus();
    // Right after a whole header, before any body byte, the end is clean.
    if (*r == 0) return body_got_ == 0 ? EndOfStream() : UnexpectedEnd();
    body_got_ += *r;
  }
  return Status::OK();
}

Result<Message> ReadMessage(ByteStream& stream) {
  FrameReader reader;
  return reader.Next(stream);
}

Status WriteMessage(ByteStream& stream, Message* msg) {
  char header[kMsgHeaderLen];
  CORVANE_RETURN_IF_ERROR(PrepareHeader(msg, header));
  return stream.WriteAll(std::string_view(header, kMsgHeaderLen), msg->body);
}

}  // namespace corvane::protocol
