#include "support/net_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/program_run.h"

namespace corvane::e2e {

namespace {

std::atomic<int> pair_counter{0};

// Runs an `ip` command quietly; true on success.
bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "").status == 0;
}

}  // namespace

std::string NamespacePair::Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (RunProgram({"ip", "-V"}, "").status != 0) return "the ip program is missing";
  return "";
}

NamespacePair::NamespacePair() {
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(pair_counter++);
  server_ = "cvsrv" + tag;
  client_ = "cvcli" + tag;
  // Interface names hold at most 15 bytes.
  const std::string veth_server = ("cvs" + tag).substr(0, 15);
  const std::string veth_client = ("cvc" + tag).substr(0, 15);
  const bool made =
      Ip({"netns", "add", server_}) && Ip({"netns", "add", client_}) &&
      Ip({"link", "add", veth_server, "type", "veth", "peer", "name", veth_client}) &&
      Ip({"link", "set", veth_server, "netns", server_}) &&
      Ip({"link", "set", veth_client, "netns", client_}) &&
      Ip({"-n", server_, "addr", "add", std::string(kServerAddress) + "/30", "dev", veth_server}) &&
      Ip({"-n", client_, "addr", "add", std::string(kClientAddress) + "/30", "dev", veth_client}) &&
      Ip({"-n", server_, "link", "set", veth_server, "up"}) &&
      Ip({"-n", client_, "link", "set", veth_client, "up"}) &&
      Ip({"-n", server_, "link", "set", "lo", "up"}) &&
      Ip({"-n", client_, "link", "set", "lo", "up"});
  if (!made) {
    Delete();
    throw std::runtime_error("could not make the network namespaces");
  }
}

NamespacePair::~NamespacePair() { Delete(); }

void NamespacePair::Delete() {
  // Deleting a namespace deletes the veth end inside it, and so the pair.
  Ip({"netns", "del", server_});
  Ip({"netns", "del", client_});
}

int NamespacePair::ConnectFromClient(const std::string& address, uint16_t port) const {
  int fd = -1;
  // A socket belongs to the namespace of the thread that makes it, so a
  // thread of its own enters the namespace and makes it.
  std::thread([&] {
    int ns = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (entered) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace corvane::e2e
