/*
 * Makes and checks salted PBKDF2-HMAC-SHA-256 password hashes in the text form
 * scheme$iterations$salt$key, with salt and key in base64. Every derivation goes through Derive,
 * which holds one permit of a process-wide semaphore sized by HashSlots while hashing, so
 * concurrent logins queue instead of taking every core. ParseStored splits and validates the
 * stored text before VerifyPasswordHash derives and compares. SpendVerificationTime derives with
 * the default parameters and discards the key.
 */
#include "corvane/server/password_hash.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <semaphore>
#include <thread>

#include "corvane/base/base64.h"
#include "corvane/base/random_bytes.h"

namespace corvane {

namespace {

// A function-local static, built on first use; HashSlots is read only then, and C++ makes that
// first initialization thread-safe.
std::counting_semaphore<>& Slots() {
  static std::counting_semaphore<> slots(HashSlots());
  return slots;
}

std::string Derive(std::string_view password, std::string_view salt, uint32_t iterations) {
  std::string key(kPasswordKeyBytes, '\0');
  // Blocks while every slot is taken; the permit is held only around the key derivation itself.
  Slots().acquire();
  const int ok =
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data()));
  Slots().release();
  // Fails only when memory runs out: a key of zeros matches no stored one.
  if (ok != 1) std::fill(key.begin(), key.end(), '\0');
  return key;
}

struct StoredHash {
  uint32_t iterations = 0;
  std::string salt;
  std::string key;
};

// Example: "pbkdf2-sha256$150000$S$K" splits into four parts; with fewer than three '$' a find
// returns npos and the text is malformed, while any extra '$' stays in the fourth part.
Result<StoredHash> ParseStored(std::string_view stored) {
  const Status malformed = Status::Corruption("stored password hash does not read");
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? stored.find('$') : stored.size();
    if (end == std::string_view::npos) return malformed;
    parts[i] = stored.substr(0, end);
    stored.remove_prefix(i < 3 ? end + 1 : end);
  }
  StoredHash hash;
  if (parts[0] != kPasswordScheme) return malformed;
  auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), hash.iterations);
  // The count must be all digits with nothing after it and lie within 1..kMaxPasswordIterations,
  // which bounds the work one stored hash can demand.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || hash.iterations < 1 ||
      hash.iterations > kMaxPasswordIterations) {
    return malformed;
  }
  Result<std::string> salt = DecodeBase64(parts[2]);
  Result<std::string> key = DecodeBase64(parts[3]);
  // Only the key's length is checked: it must be kPasswordKeyBytes so the fixed-length comparison
  // stays within both strings.
  if (!salt.Ok() || !key.Ok() || key->size() != kPasswordKeyBytes) return malformed;
  hash.salt = std::move(*salt);
  hash.key = std::move(*key);
  return hash;
}

}  // namespace

// A quarter of the cores, at least one.
unsigned HashSlots() { return std::max(1u, std::thread::hardware_concurrency() / 4); }

std::string MakePasswordHash(std::string_view password, uint32_t iterations) {
  std::string salt(kPasswordSaltBytes, '\0');
  FillRandom(reinterpret_cast<uint8_t*>(salt.data()), salt.size());
  std::string key = Derive(password, salt, iterations);
  return fmt::format("{}${}${}${}", kPasswordScheme, iterations, EncodeBase64(salt),
                     EncodeBase64(key));
}

Result<bool> VerifyPasswordHash(std::string_view stored, std::string_view password) {
  Result<StoredHash> hash = ParseStored(stored);
  if (!hash.Ok()) return hash.GetStatus();
  std::string key = Derive(password, hash->salt, hash->iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(key.data(), hash->key.data(), kPasswordKeyBytes) == 0;
}

void SpendVerificationTime(std::string_view password) {
  // The salt's value is irrelevant: the key is discarded, and only the time of kPasswordIterations
  // rounds matters.
  static const std::string kSalt(kPasswordSaltBytes, '\0');
  (void)Derive(password, kSalt, kPasswordIterations);
}

}  // namespace corvane
