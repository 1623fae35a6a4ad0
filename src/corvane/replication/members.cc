/*
 * Parses a comma-separated list of id@raft_address/client_address elements into Member values. It
 * rejects malformed elements, zero ids, bad ports, repeated ids and an empty list. FindMember
 * finds a member by id with a linear scan.
 */
#include "corvane/replication/members.h"

#include <fmt/format.h>

#include <charconv>

namespace corvane {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host:port" with a non-empty host and a port in 1..65535.
bool IsHostPort(std::string_view addr) {
  // rfind takes the last colon, so the host may hold colons itself; "a:b:80" gives port "80".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  // from_chars rejects empty text and signs, and the end check rejects trailing characters as in
  // "80x".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= 65535;
}

Result<Member> ParseMember(std::string_view element) {
  const size_t at = element.find('@');
  // The slash is searched for only after the '@'. So "3@h:1/h:2" splits into id 3, raft address
  // "h:1" and client address "h:2".
  const size_t slash = element.find('/', at == std::string_view::npos ? 0 : at);
  if (at == std::string_view::npos || slash == std::string_view::npos) {
    return Status::InvalidArgument(
        fmt::format("member \"{}\": want id@raft_address/client_address", element));
  }
  Member member;
  std::string_view id = element.substr(0, at);
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), member.id);
  if (ec != std::errc() || end != id.data() + id.size() || member.id == 0) {
    return Status::InvalidArgument(
        fmt::format("member \"{}\": the id must be a positive integer", element));
  }
  member.raft_address = std::string(element.substr(at + 1, slash - at - 1));
  member.client_address = std::string(element.substr(slash + 1));
  if (!IsHostPort(member.raft_address) || !IsHostPort(member.client_address)) {
    return Status::InvalidArgument(
        fmt::format("member \"{}\": an address is not host:port", element));
  }
  return member;
}

}  // namespace

Result<std::vector<Member>> ParseMembers(std::string_view text) {
  std::vector<Member> members;
  while (true) {
    const size_t comma = text.find(',');
    // substr with npos takes the rest; blank elements, as in "a,,b" or after a trailing comma, are
    // skipped.
    std::string_view element = Trim(text.substr(0, comma));
    if (!element.empty()) {
      Result<Member> member = ParseMember(element);
      if (!member.Ok()) return member.GetStatus();
      if (FindMember(members, member->id) != nullptr) {
        return Status::InvalidArgument(fmt::format("member id {} is listed twice", member->id));
      }
      members.push_back(std::move(*member));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text that holds only blanks and commas ends up here.
  if (members.empty()) return Status::InvalidArgument("no members listed");
  return members;
}

const Member* FindMember(const std::vector<Member>& members, uint64_t id) {
  for (const Member& member : members) {
    if (member.id == id) return &member;
  }
  return nullptr;
}

}  // namespace corvane
