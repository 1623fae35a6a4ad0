// Record summaries: what a scan may learn about a record without reading it.
//
// The summary of a document is a 128-bit Bloom filter of its top-level
// (field, value) pairs whose value is a string, a number, a boolean, a date
// or an identifier: each pair sets kBitsPerPair bits chosen by a hash of the
// field name, the value's kind and its content. Equality of values is exact
// (same kind, same content; Value::Equal), so a record whose top-level field
// `f` is Equal to `v` holds every bit of the pair (f, v) in its summary; a
// record that lacks one of those bits cannot have `f` Equal to `v`. Doubles
// are hashed with -0 as 0, since the two are Equal. Pairs of other kinds
// (null, documents, arrays, binary, regular expressions, timestamps) and NaN
// (Equal to nothing) are not recorded: no summary can rule them out.
//
// A SummaryProbe holds what a filter requires of every record it matches,
// in bits: all bits of each required pair, and for each list of
// alternatives the bits of at least one of them. MayMatch is false only for
// records that cannot satisfy those requirements.
//
// Summaries are plain values, computed from immutable data; nothing here
// locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/types/document_value.h"

namespace corvane {

using SummaryBits = unsigned __int128;

// Six of 128 bits keep false hits rare (about 1 in 4,000 for a record of
// six summarized pairs) while a record of twenty pairs still rules out most
// values it does not hold.
inline constexpr int kBitsPerPair = 6;

// The summary of `data`'s top-level pairs.
SummaryBits SummarizeDocument(const DocumentValue& data);

// The bits of the pair (field, value), which the summary of every record
// whose top-level `field` is Equal to `value` holds. No value when `value`
// is of a kind summaries do not record.
std::optional<SummaryBits> PairBits(std::string_view field, const Value& value);

class SummaryProbe {
 public:
  // Every matching record holds all of `bits`.
  void RequireAll(SummaryBits bits) { all_ |= bits; }
  // Every matching record holds all bits of at least one of `alternatives`
  // (none: no record matches).
  void RequireAnyOf(std::vector<SummaryBits> alternatives) {
    any_of_.push_back(std::move(alternatives));
  }

  // False when the probe rules nothing out.
  bool Restricts() const { return all_ != 0 || !any_of_.empty(); }

  // False when a record with this summary cannot satisfy the requirements.
  bool MayMatch(SummaryBits summary) const {
    if ((summary & all_) != all_) return false;
    for (const std::vector<SummaryBits>& alternatives : any_of_) {
      bool some = false;
      for (SummaryBits bits : alternatives) {
        if ((summary & bits) == bits) {
          some = true;
          break;
        }
      }
      if (!some) return false;
    }
    return true;
  }

 private:
  SummaryBits all_ = 0;
  std::vector<std::vector<SummaryBits>> any_of_;
};

}  // namespace corvane
