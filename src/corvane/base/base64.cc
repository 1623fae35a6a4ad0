#include "corvane/base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// The two characters of every 12-bit value, so that a group of three bytes
// takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> MakePairTable() {
  std::array<std::array<char, 2>, 4096> table{};
  for (int v = 0; v < 4096; ++v) table[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return table;
}
constexpr std::array<std::array<char, 2>, 4096> kPairs = MakePairTable();

Status IllegalCharacter(size_t offset) {
  return Status::InvalidArgument("invalid base64: illegal character at offset " +
                                 std::to_string(offset));
}

}  // namespace

void AppendBase64(std::string_view bytes, std::string* out) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t pos = out->size();
  out->resize(pos + (n + 2) / 3 * 4);
  char* dst = out->data() + pos;
  size_t i = 0;
  // Six bytes at a time, from one eight-byte load read most significant
  // byte first: four lookups of twelve bits each.
  for (; i + 8 <= n; i += 6) {
    uint64_t v;
    std::memcpy(&v, in + i, sizeof(v));
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(dst, kPairs[v >> 52].data(), 2);
    std::memcpy(dst + 2, kPairs[(v >> 40) & 4095].data(), 2);
    std::memcpy(dst + 4, kPairs[(v >> 28) & 4095].data(), 2);
    std::memcpy(dst + 6, kPairs[(v >> 16) & 4095].data(), 2);
    dst += 8;
  }
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(dst, kPairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kPairs[v & 4095].data(), 2);
    dst += 4;
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, &out);
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Status::InvalidArgument("invalid base64: length is not a multiple of 4");
  }
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  char* dst = out.data();
  // Every group but the last holds four characters of the alphabet; an
  // invalid character sets the top bit of its table entry.
  const size_t whole = text.empty() ? 0 : text.size() - 4;
  for (size_t i = 0; i < whole; i += 4) {
    const uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                  d = kDecode[in[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) {
      for (size_t j = 0;; ++j) {
        if (kDecode[in[i + j]] == kInvalid) return IllegalCharacter(i + j);
      }
    }
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>((v >> 8) & 0xFF);
    dst[2] = static_cast<char>(v & 0xFF);
    dst += 3;
  }
  if (text.empty()) return out;

  // The last group may end in padding.
  const size_t data_chars = 4 - padding;
  uint32_t v = 0;
  for (size_t j = 0; j < 4; ++j) {
    uint8_t d = 0;
    if (j < data_chars) {
      d = kDecode[in[whole + j]];
      if (d == kInvalid) return IllegalCharacter(whole + j);
    }
    v = (v << 6) | d;
  }
  // Bits beyond the last whole byte must be zero, so every text has one encoding.
  if (padding == 1 && (v & 0xFF) != 0) {
    return Status::InvalidArgument("invalid base64: bad padding");
  }
  if (padding == 2 && (v & 0xFFFF) != 0) {
    return Status::InvalidArgument("invalid base64: bad padding");
  }
  *dst++ = static_cast<char>(v >> 16);
  if (data_chars > 2) *dst++ = static_cast<char>((v >> 8) & 0xFF);
  if (data_chars > 3) *dst++ = static_cast<char>(v & 0xFF);
  return out;
}

}  // namespace corvane
