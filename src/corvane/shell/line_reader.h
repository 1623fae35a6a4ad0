// LineReader: where the shell's command lines come from.
//
// A line ends at "\n"; a "\r" before it is dropped. A line, its line break
// included, holds at most kMaxLineBytes; a longer one ends the input, like
// its end or a read error.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr size_t kMaxLineBytes = 65536;

class LineReader {
 public:
  virtual ~LineReader() = default;
  // Shows `prompt`, then reads the next line into *line. False when the
  // input has ended (end, read error or an over-long line).
  virtual bool ReadLine(std::string_view prompt, std::string* line) = 0;
};

// Plain lines from a stream, the prompt written as it stands to `out`:
// what scripts and pipes see.
class StreamLineReader : public LineReader {
 public:
  // Both streams outlive the reader.
  StreamLineReader(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  bool ReadLine(std::string_view prompt, std::string* line) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace corvane
