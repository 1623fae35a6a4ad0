#include "corvane/shell/line_reader.h"

namespace corvane {

LineRead StreamLineReader::ReadLine(std::string_view prompt, std::string* line) {
  out_ << prompt << std::flush;
  line->clear();
  std::streambuf* buffer = in_.rdbuf();
  size_t bytes = 0;  // of the line, its break excluded
  for (;;) {
    int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in_.setstate(std::ios::eofbit);
      if (bytes == 0) return {LineRead::kEnd};
      break;  // a last line without a line break still counts
    }
    if (c == '\n') break;
    if (++bytes < kMaxLineBytes) line->push_back(static_cast<char>(c));  // room for the break
  }
  if (bytes >= kMaxLineBytes) {
    line->clear();
    return {LineRead::kTooLong, bytes};
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return {LineRead::kLine, bytes};
}

}  // namespace corvane
