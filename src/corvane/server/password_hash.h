// Password hashes of the users the server stores: PBKDF2-HMAC-SHA-256 with
// a random salt of each hash's own.
//
// Stored form (one text, kept beside the user's roles):
//
//   pbkdf2-sha256$<iterations>$<salt, base64>$<derived key, base64>
//
// The parameters travel with the hash, so the iteration count of new hashes
// can be raised while the old ones still verify. Verification compares in
// constant time.
//
// CPU. Every derivation takes one of HashSlots() slots, a share of the
// machine's cores, and waits for one when all are taken: however many
// clients try passwords at once, hashing never takes more than that share.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

inline constexpr std::string_view kPasswordScheme = "pbkdf2-sha256";
// About 50 ms on one core of the development machine.
inline constexpr uint32_t kPasswordIterations = 150000;
inline constexpr uint32_t kMaxPasswordIterations = 10000000;
inline constexpr size_t kPasswordSaltBytes = 16;
inline constexpr size_t kPasswordKeyBytes = 32;

// The number of derivations that may run at once.
unsigned HashSlots();

// A fresh salt and the stored form of `password` with `iterations`.
std::string MakePasswordHash(std::string_view password, uint32_t iterations = kPasswordIterations);

// True when `password` matches the stored form; an error when the stored
// form does not read (it is never taken for a match).
Result<bool> VerifyPasswordHash(std::string_view stored, std::string_view password);

// Costs as much as a verification against a hash of the default
// parameters, so that an unknown user name takes as long as a wrong
// password.
void SpendVerificationTime(std::string_view password);

}  // namespace corvane
