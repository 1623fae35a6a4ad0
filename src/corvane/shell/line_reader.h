// LineReader: where the shell's command lines come from.
//
// A line ends at "\n"; a "\r" before it is dropped. A line, its line break
// included, holds at most kMaxLineBytes. A longer one is read to its end
// without being kept (so a huge line costs no memory) and reported as too
// long, and reading goes on with the next line.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr size_t kMaxLineBytes = 65536;

struct LineRead {
  enum Kind {
    kLine,     // *line holds the next line
    kTooLong,  // a line of `bytes` bytes (its break excluded) was dropped
    kEnd,      // the input has ended (end or read error)
  };
  Kind kind = kEnd;
  size_t bytes = 0;
};

class LineReader {
 public:
  virtual ~LineReader() = default;
  // Shows `prompt`, then reads the next line into *line.
  virtual LineRead ReadLine(std::string_view prompt, std::string* line) = 0;
};

// Plain lines from a stream, the prompt written as it stands to `out`:
// what scripts and pipes see.
class StreamLineReader : public LineReader {
 public:
  // Both streams outlive the reader.
  StreamLineReader(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  LineRead ReadLine(std::string_view prompt, std::string* line) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace corvane
