/*
 * Builds the address string a client dials from its host and port options, and checks "host:port"
 * text. ServerAddress expands one host or a comma-separated member list, using CheckHostPort to
 * tell whether a member already carries a port. CheckAddressList runs CheckHostPort on each
 * comma-separated element and stops at the first error.
 */
#include "corvane/client/server_address.h"

#include <fmt/format.h>

namespace corvane {

namespace {

constexpr int kDefaultPort = 8080;

Status AddressError(std::string_view address, std::string_view why) {
  return Status::InvalidArgument(fmt::format("address {}: {}", address, why));
}

}  // namespace

std::string ServerAddress(std::string_view host_option, int64_t port_option) {
  // Port 0 selects 8080; any other value, a negative one included, is used as given.
  const int64_t port = port_option == 0 ? kDefaultPort : port_option;
  if (host_option.find(',') != std::string_view::npos) {
    // Members of a cluster: each "host:port" as given, a bare host with the port.
    std::string out;
    std::string_view hosts = host_option;
    while (!hosts.empty()) {
      const size_t comma = hosts.find(',');
      std::string_view member = hosts.substr(0, comma);
      if (!member.empty()) {
        if (!out.empty()) out += ',';
        // A member that passes CheckHostPort keeps its own port, so with port 0 "a,b:9" becomes
        // "a:8080,b:9"; empty members, such as the middle one of "a,,b", are skipped.
        out +=
            CheckHostPort(member).Ok() ? std::string(member) : fmt::format("{}:{}", member, port);
      }
      if (comma == std::string_view::npos) break;
      hosts.remove_prefix(comma + 1);
    }
    return out;
  }
  std::string host = host_option.empty() ? "localhost" : std::string(host_option);
  // A bare IPv6 host such as ::1 becomes "[::1]:8080"; a host already starting with '[' is left as
  // written.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

Status CheckAddressList(std::string_view addresses) {
  while (true) {
    const size_t comma = addresses.find(',');
    // An empty list, or the empty element after a trailing comma, fails with "missing port in
    // address".
    CORVANE_RETURN_IF_ERROR(CheckHostPort(addresses.substr(0, comma)));
    if (comma == std::string_view::npos) return Status::OK();
    addresses.remove_prefix(comma + 1);
  }
}

Status CheckHostPort(std::string_view address) {
  size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) {
    return AddressError(address, "missing port in address");
  }
  std::string_view host;
  size_t host_end;  // where the text after the host starts
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    // For "[::1]" the last colon lies inside the brackets, so this reports a missing port;
    // "[::1]:80:90" has ':' right after ']' and reports too many colons.
    if (close + 1 != last_colon) {
      return AddressError(address, close + 1 < address.size() && address[close + 1] == ':'
                                       ? "too many colons in address"
                                       : "missing port in address");
    }
    host = address.substr(1, close - 1);
    host_end = close + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) {
      return AddressError(address, "too many colons in address");
    }
    host_end = last_colon;
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      address.substr(host_end).find_first_of("[]") != std::string_view::npos) {
    return AddressError(address, "unexpected bracket in address");
  }
  return Status::OK();
}

}  // namespace corvane
