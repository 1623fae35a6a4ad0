/*
 * Opens a loopback TCP connection for tests that drive the wire by hand. Also builds raw frames
 * with the 16-byte little-endian header that WireClient writes too.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvane::e2e {

RawSocket::RawSocket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // When socket fails, fd_ stays negative and Connected() is false; Send then fails on the bad
  // descriptor.
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A one-second send timeout makes Send return false instead of blocking once the server stops
  // reading.
  timeval timeout{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_), connected_(other.connected_) {
  other.fd_ = -1;
  other.connected_ = false;
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FrameHeader(int32_t length, int32_t op_code) {
  std::string header;
  // Each field is written lowest byte first, so a length of 20 becomes the bytes 0x14, 0, 0, 0.
  for (int32_t field : {length, 1, 0, op_code}) {
    const uint32_t u = static_cast<uint32_t>(field);
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  return header;
}

std::string FrameBytes(int32_t op_code, std::string_view body) {
  // The length counts the 16-byte header, so a body of "{}" gives 18.
  return FrameHeader(static_cast<int32_t>(16 + body.size()), op_code) + std::string(body);
}

}  // namespace corvane::e2e
