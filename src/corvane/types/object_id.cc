/*
 * Builds, parses and prints 12-byte identifiers. NewAt packs the low 32 bits of the seconds
 * big-endian into bytes 0-3, five random bytes into bytes 4-8, and the low 24 bits of one shared
 * atomic counter into bytes 9-11. FromHex and UnmarshalJSON read the hex form back. Hex, String
 * and MarshalJSON all go through WriteHex and its lower-case digit table.
 */
#include "corvane/types/object_id.h"

#include <simdjson.h>

#include <atomic>

#include "corvane/base/clock.h"
#include "corvane/base/random_bytes.h"

namespace corvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

uint32_t RandomCounterStart() {
  uint8_t b[3] = {};
  FillRandom(b, sizeof(b));
  return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}

// The process-wide counter, seeded on first use below 2^24.
std::atomic<uint32_t>& ObjectIDCounter() {
  // A function-local static is initialised once, thread-safely, on the first call, so the random
  // start is drawn only when the first identifier is made.
  static std::atomic<uint32_t> counter{RandomCounterStart()};
  return counter;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DescribeByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is quoted as is; any other byte, such as a newline, shows as "byte 0x0a", so
  // the error text stays readable.
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return std::string("byte 0x") + kHexDigits[u >> 4] + kHexDigits[u & 15];
}

}  // namespace

ObjectID ObjectID::New() { return NewAt(NowSeconds()); }

ObjectID ObjectID::NewAt(int64_t unix_seconds) {
  std::array<uint8_t, kSize> b{};
  const auto seconds = static_cast<uint32_t>(unix_seconds);
  b[0] = static_cast<uint8_t>(seconds >> 24);
  b[1] = static_cast<uint8_t>(seconds >> 16);
  b[2] = static_cast<uint8_t>(seconds >> 8);
  b[3] = static_cast<uint8_t>(seconds);
  FillRandom(b.data() + 4, 5);
  // fetch_add returns the old value, so the first identifier gets start + 1. Only the low 24 bits
  // are kept, so a count of 0x1000000 writes 000000. The uint32 wraps after 2^32 calls, which
  // keeps those low bits counting on.
  const uint32_t count = ObjectIDCounter().fetch_add(1, std::memory_order_relaxed) + 1;
  b[9] = static_cast<uint8_t>(count >> 16);
  b[10] = static_cast<uint8_t>(count >> 8);
  b[11] = static_cast<uint8_t>(count);
  return ObjectID(b);
}

Result<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 2 * kSize) {
    return Status::InvalidArgument("invalid ObjectID hex length: " + std::to_string(hex.size()));
  }
  std::array<uint8_t, kSize> b{};
  for (size_t i = 0; i < hex.size(); ++i) {
    const int v = HexValue(hex[i]);
    if (v < 0) {
      return Status::InvalidArgument("invalid ObjectID hex character: " + DescribeByte(hex[i]));
    }
    // Two digits per byte, high nibble first: for "a5", i=0 sets b[0] to 0x0a and i=1 shifts it to
    // 0xa5.
    b[i / 2] = static_cast<uint8_t>((b[i / 2] << 4) | v);
  }
  return ObjectID(b);
}

Result<ObjectID> ObjectID::UnmarshalJSON(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(json.data(), json.size()).get(root)) {
    return Status::InvalidArgument(std::string("invalid ObjectID JSON: ") +
                                   simdjson::error_message(error));
  }
  std::string_view oid;
  // Only an object whose "$oid" is a non-empty string is read as hex. Any other object, including
  // {"$oid": ""}, falls through, fails get_string and gets the "expected a string" error.
  if (root.is_object() && root["$oid"].get_string().get(oid) == simdjson::SUCCESS && !oid.empty()) {
    return FromHex(oid);
  }
  std::string_view text;
  if (root.get_string().get(text) != simdjson::SUCCESS) {
    return Status::InvalidArgument("invalid ObjectID JSON: expected a string or {\"$oid\": <hex>}");
  }
  return FromHex(text);
}

std::string ObjectID::Hex() const {
  // Sized to 24 characters first, so WriteHex fills owned storage exactly.
  std::string out(2 * kSize, '0');
  WriteHex(out.data());
  return out;
}

char* ObjectID::WriteHex(char* w) const {
  for (uint8_t b : bytes_) {
    *w++ = kHexDigits[b >> 4];
    *w++ = kHexDigits[b & 15];
  }
  return w;
}

std::string ObjectID::String() const { return "ObjectID(\"" + Hex() + "\")"; }

std::string ObjectID::MarshalJSON() const { return "{\"$oid\":\"" + Hex() + "\"}"; }

bool ObjectID::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace corvane
