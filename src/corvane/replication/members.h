// The members of a replicated cluster as the configuration lists them:
// "id@raft_address/client_address", comma-separated, e.g.
//   1@127.0.0.1:7001/127.0.0.1:8001,2@127.0.0.1:7002/127.0.0.1:8002
// The Raft address is where members reach each other's consensus
// transport; the client address is where clients reach the member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"

namespace corvane {

struct Member {
  uint64_t id = 0;
  std::string raft_address;    // "host:port" (IPv4 dotted quad)
  std::string client_address;  // "host:port"
};

// Fails with a message naming the faulty element: an id that is not a
// positive decimal integer, a missing "@" or "/", an address without a
// port, a repeated id, or an empty list. White space around elements is
// dropped.
Result<std::vector<Member>> ParseMembers(std::string_view text);

// The member with `id`, or null.
const Member* FindMember(const std::vector<Member>& members, uint64_t id);

}  // namespace corvane
