// UserManager: the administrator account from the configuration file.
//
// That account lives in memory only: the file holds its password, and every
// start files it afresh with role "admin" on all databases. Its password is
// kept as the lower-case hex SHA-256 digest of its bytes and compared in
// constant time. Users added by the user commands live in the server's own
// database instead (handle_users.cc). No password, hashed or not, is ever
// logged. Thread-safe: a reader/writer lock guards the map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/mutex.h"
#include "corvane/server/roles.h"

namespace corvane {

inline constexpr std::string_view kRoleAdmin = "admin";

struct User {
  std::string username;       // "username"
  std::string password_hash;  // "password_hash": 64 lower-case hex digits
  std::string role;           // "role": the grants in one line (GrantsText)
  std::vector<Grant> grants;
};

class UserManager {
 public:
  // Files the user, replacing any user of the same name. `role` "admin"
  // grants everything on all databases; any other grants nothing.
  void AddUser(std::string_view username, std::string_view password, std::string_view role);
  // The user when the name is registered (exact, case-sensitive) and the
  // password's hash matches; nothing otherwise.
  std::optional<User> Authenticate(std::string_view username, std::string_view password) const;
  // Whether the name is registered here.
  bool Has(std::string_view username) const;
  std::vector<std::string> Names() const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, User, std::less<>> users_ GUARDED_BY(mu_);
};

// The 64-digit lower-case hex SHA-256 digest of the password's bytes.
std::string HashPassword(std::string_view password);

}  // namespace corvane
