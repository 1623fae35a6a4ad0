// NamespacePair: two network namespaces joined by a veth pair, made by one
// test so that it has a peer whose address is not loopback, and deleted
// again by the destructor (also when the test fails or throws).
//
// The server side holds kServerAddress, the client side kClientAddress,
// both private and visible only inside the two namespaces; loopback is up
// in both. Making namespaces needs root and the `ip` program:
// Unavailable() says why they cannot be made, so that a test can skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::e2e {

class NamespacePair {
 public:
  static constexpr const char* kServerAddress = "10.231.0.1";
  static constexpr const char* kClientAddress = "10.231.0.2";

  // Empty when namespaces can be made here, else the reason they cannot.
  static std::string Unavailable();

  // Throws when a step fails, after deleting what it made.
  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // The words that run a program inside a namespace.
  std::vector<std::string> InServer() const { return {"ip", "netns", "exec", server_}; }
  std::vector<std::string> InClient() const { return {"ip", "netns", "exec", client_}; }

  // A TCP socket made inside the client namespace and connected to
  // `address`:`port`; -1 when the connection fails.
  int ConnectFromClient(const std::string& address, uint16_t port) const;

 private:
  void Delete();
  std::string server_;
  std::string client_;
};

}  // namespace corvane::e2e
