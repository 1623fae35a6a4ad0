#include "corvane/base/base64.h"

#include <array>
#include <cstdint>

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

}  // namespace

void AppendBase64(std::string_view bytes, std::string* out) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t pos = out->size();
  out->resize(pos + (n + 2) / 3 * 4);
  char* dst = out->data() + pos;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = kAlphabet[(v >> 6) & 63];
    *dst++ = kAlphabet[v & 63];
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
  if (text.size() % 4 != 0) return Status::Error("invalid base64: length is not a multiple of 4");
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t data_chars = last ? 4 - padding : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint8_t d = 0;
      if (j < data_chars) {
        d = kDecode[static_cast<uint8_t>(text[i + j])];
        if (d == kInvalid) {
          return Status::Error("invalid base64: illegal character at offset " +
                               std::to_string(i + j));
        }
      }
      v = (v << 6) | d;
    }
    // Bits beyond the last whole byte must be zero, so every text has one encoding.
    if (last && padding == 1 && (v & 0xFF) != 0) return Status::Error("invalid base64: bad padding");
    if (last && padding == 2 && (v & 0xFFFF) != 0) return Status::Error("invalid base64: bad padding");
    out.push_back(static_cast<char>(v >> 16));
    if (data_chars > 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (data_chars > 3) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace corvane
