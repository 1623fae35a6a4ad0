/*
 * Computes summary bits for a document and for a single (field, value) pair along one path:
 * ValueHash folds a value's kind and content into a hash, BitsOf mixes it with the field name's
 * hash, and BitsOfHash picks bit positions from the result. Because both entry points share that
 * path, a pair's bits are contained in the summary of any document holding that pair.
 */
#include "corvane/engine/record_summary.h"

#include <bit>
#include <cmath>
#include <functional>
#include <string_view>

#include "corvane/base/mix64.h"

namespace corvane {
namespace {

uint64_t HashBytes(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// A hash of the value's kind and content that Equal values share; no value
// for the kinds summaries leave out.
std::optional<uint64_t> ValueHash(const Value& value) {
  uint64_t content;
  switch (value.Type()) {
    case kTypeString:
      content = HashBytes(value.AsString());
      break;
    case kTypeDouble: {
      const double d = value.AsDouble();
      if (std::isnan(d)) return std::nullopt;
      // -0 == 0 is true, so both zeros hash as +0; otherwise a probe for 0 could rule out a record
      // holding -0.
      content = std::bit_cast<uint64_t>(d == 0 ? 0.0 : d);
      break;
    }
    case kTypeInt32:
      content = static_cast<uint64_t>(static_cast<int64_t>(value.AsInt32()));
      break;
    case kTypeInt64:
      content = static_cast<uint64_t>(value.AsInt64());
      break;
    case kTypeBoolean:
      content = value.AsBoolean() ? 1 : 0;
      break;
    case kTypeDateTime:
      content = static_cast<uint64_t>(value.AsDateTime());
      break;
    case kTypeObjectID: {
      const auto& bytes = value.AsObjectID().Bytes();
      content =
          HashBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      break;
    }
    default:
      return std::nullopt;
  }
  // Adding the type code folds the kind in, so values of different kinds with the same content
  // bits hash apart.
  return Mix64(content + value.Type());
}

SummaryBits BitsOfHash(uint64_t h) {
  SummaryBits bits = 0;
  // Six 7-bit slices of h (bits 0 to 41) each pick one of 128 positions; slices may repeat, so a
  // pair can set fewer than six bits.
  for (int i = 0; i < kBitsPerPair; ++i) bits |= SummaryBits{1} << ((h >> (7 * i)) & 127);
  return bits;
}

SummaryBits BitsOf(uint64_t field_hash, uint64_t value_hash) {
  return BitsOfHash(Mix64(field_hash ^ (value_hash * 0x9e3779b97f4a7c15ull)));
}

}  // namespace

SummaryBits SummarizeDocument(const DocumentValue& data) {
  SummaryBits summary = 0;
  for (const auto& [name, value] : data.Fields()) {
    if (std::optional<uint64_t> value_hash = ValueHash(value)) {
      summary |= BitsOf(HashBytes(name), *value_hash);
    }
  }
  return summary;
}

std::optional<SummaryBits> PairBits(std::string_view field, const Value& value) {
  std::optional<uint64_t> value_hash = ValueHash(value);
  if (!value_hash) return std::nullopt;
  return BitsOf(HashBytes(field), *value_hash);
}

}  // namespace corvane
