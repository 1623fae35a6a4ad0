// RawSocket: a bare TCP connection to 127.0.0.1, for tests whose clients
// misbehave (stall inside a frame, never read, send slowly) or that only
// need a connection to exist.
//
// Sends give up after a second instead of blocking on a server that
// stopped reading. The socket closes with the object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::e2e {

class RawSocket {
 public:
  explicit RawSocket(uint16_t port);
  RawSocket(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  bool Connected() const { return connected_; }
  // Sends all of `bytes`; false when the peer is gone or the send timed out.
  bool Send(std::string_view bytes);

 private:
  int fd_;
  bool connected_ = false;
};

// A frame header of four little-endian fields: length, request id 1,
// response-to 0, `op_code`; and a whole frame around `body`.
std::string FrameHeader(int32_t length, int32_t op_code);
std::string FrameBytes(int32_t op_code, std::string_view body);

}  // namespace corvane::e2e
