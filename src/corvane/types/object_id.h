// ObjectID: the 12-byte identifier of every stored document.
//
// Bytes 0-3 hold the creation time in seconds (big-endian), 4-8 fresh random
// bytes, 9-11 the low 24 bits of a process-wide counter (big-endian) that
// starts at a random value. NewObjectID is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/base/status.h"

namespace corvane {

class ObjectID {
 public:
  static constexpr size_t kSize = 12;

  ObjectID() : bytes_{} {}  // the zero identifier
  explicit ObjectID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // A fresh identifier from the clock, the random source and the counter.
  static ObjectID New();
  // The same with the given time (low 32 bits of the seconds) in bytes 0-3.
  static ObjectID NewAt(int64_t unix_seconds);
  // Parses exactly 24 hexadecimal digits (either case).
  // Errors: "invalid ObjectID hex length: %d", or one naming the bad character.
  static Result<ObjectID> FromHex(std::string_view hex);
  // Reads {"$oid": "<24 hex>"} or a plain JSON string of 24 hex digits.
  static Result<ObjectID> UnmarshalJSON(std::string_view json);

  const std::array<uint8_t, kSize>& Bytes() const { return bytes_; }
  std::string Hex() const;  // 24 lower-case hex digits
  // The same digits written at `w`, which has room for 2 * kSize bytes;
  // returns the end of what was written.
  char* WriteHex(char* w) const;
  std::string String() const;       // ObjectID("<hex>")
  std::string MarshalJSON() const;  // {"$oid":"<hex>"}
  bool IsZero() const;

  friend bool operator==(const ObjectID& a, const ObjectID& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const ObjectID& a, const ObjectID& b) { return a.bytes_ <=> b.bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_;
};

inline ObjectID NewObjectID() { return ObjectID::New(); }

struct ObjectIDHash {
  size_t operator()(const ObjectID& id) const {
    uint64_t a;
    uint32_t b;
    std::memcpy(&a, id.Bytes().data(), 8);
    std::memcpy(&b, id.Bytes().data() + 8, 4);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

}  // namespace corvane
