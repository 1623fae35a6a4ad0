/*
 * Keeps users in a name-keyed map under a reader/writer lock, storing each password only as its
 * lower-case hex SHA-256 digest, which Authenticate recomputes and compares.
 */
#include "corvane/server/user_manager.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace corvane {

std::string HashPassword(std::string_view password) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  // Each byte becomes two digits, high half first: 0xA7 gives "a7", so 32 bytes give 64
  // characters.
  for (unsigned char byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

void UserManager::AddUser(std::string_view username, std::string_view password,
                          std::string_view role) {
  User user{std::string(username), HashPassword(password), std::string(role), {}};
  // Only the exact role "admin" gets a grant, a kAdmin one with an empty string; any other role
  // string gets no grants.
  if (role == kRoleAdmin) user.grants.push_back(Grant{Role::kAdmin, ""});
  WriterLock lock(&mu_);
  users_.insert_or_assign(std::string(username), std::move(user));
}

std::optional<User> UserManager::Authenticate(std::string_view username,
                                              std::string_view password) const {
  // Hash before taking the lock: the digest is the slow part.
  std::string hash = HashPassword(password);
  ReaderLock lock(&mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  const std::string& stored = it->second.password_hash;
  // The length check comes first because CRYPTO_memcmp compares a fixed count of bytes; the
  // comparison's time does not depend on where the digests differ.
  if (stored.size() != hash.size() || CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0) {
    return std::nullopt;
  }
  return it->second;
}

bool UserManager::Has(std::string_view username) const {
  ReaderLock lock(&mu_);
  return users_.find(username) != users_.end();
}

std::vector<std::string> UserManager::Names() const {
  ReaderLock lock(&mu_);
  std::vector<std::string> names;
  // Sorted by name, as the map keeps them.
  for (const auto& [name, user] : users_) names.push_back(name);
  return names;
}

}  // namespace corvane
