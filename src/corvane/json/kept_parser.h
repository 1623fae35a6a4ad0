// KeptParser: a JSON DOM parser that a thread keeps from parse to parse, so
// that small inputs allocate nothing, without keeping the memory of its
// largest input.
//
// The parser copies each input into its own padded buffer and grows with
// the largest input it has read, at some fifteen bytes per input byte. Trim,
// called once the parsed elements are no longer used, lets a parser that
// grew past kMaxKeptCapacity go; the next parse starts a small one. Not
// thread-safe: keep one per thread (thread_local).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>

namespace corvane {

class KeptParser {
 public:
  static constexpr size_t kInitialCapacity = 4096;
  static constexpr size_t kMaxKeptCapacity = 16 * 1024;

  // Inputs nested deeper than `max_depth` fail with a depth error.
  explicit KeptParser(size_t max_depth) : max_depth_(max_depth) {}

  simdjson::dom::parser& Get() {
    if (!parser_) {
      parser_.emplace();
      // A failed allocation resurfaces as an error of the first parse.
      [[maybe_unused]] auto error = parser_->allocate(kInitialCapacity, max_depth_);
    }
    return *parser_;
  }

  void Trim() {
    if (parser_ && parser_->capacity() > kMaxKeptCapacity) parser_.reset();
  }

 private:
  const size_t max_depth_;
  std::optional<simdjson::dom::parser> parser_;
};

}  // namespace corvane
