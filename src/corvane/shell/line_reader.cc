#include "corvane/shell/line_reader.h"

namespace corvane {

bool StreamLineReader::ReadLine(std::string_view prompt, std::string* line) {
  out_ << prompt << std::flush;
  line->clear();
  std::streambuf* buffer = in_.rdbuf();
  size_t bytes = 0;
  for (;;) {
    int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in_.setstate(std::ios::eofbit);
      if (bytes == 0) return false;
      break;  // a last line without a line break still counts
    }
    if (++bytes > kMaxLineBytes) return false;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace corvane
