// UserManager: the registry of user accounts, in memory only.
//
// Passwords are kept as the lower-case hex SHA-256 digest of their bytes and
// compared in constant time. No password, hashed or not, is ever logged.
// Thread-safe: a reader/writer lock guards the map.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kRoleAdmin = "admin";

struct User {
  std::string Username;      // "username"
  std::string PasswordHash;  // "password_hash": 64 lower-case hex digits
  std::string Role;          // "role"
};

class UserManager {
 public:
  // Files the user, replacing any user of the same name.
  void AddUser(std::string_view username, std::string_view password, std::string_view role);
  // The user when the name is registered (exact, case-sensitive) and the
  // password's hash matches; nothing otherwise.
  std::optional<User> Authenticate(std::string_view username, std::string_view password) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, User, std::less<>> users_;  // guarded by mu_
};

// The 64-digit lower-case hex SHA-256 digest of the password's bytes.
std::string HashPassword(std::string_view password);

}  // namespace corvane
