// LineEditor: command lines from a terminal, with line editing and a
// history kept in ~/.corvanecli_history (the file is readable by its owner
// only; lines of the auth command, which hold a password, are left out).
//
// Ctrl-C clears the line being typed and shows a fresh prompt; Ctrl-D on an
// empty line ends the input. While a command runs, Ctrl-C is taken and
// ignored (system calls resume), so a reply is never left half read.
//
// One instance per process: the editing library keeps global state, and
// the instance owns the process's SIGINT handler.
#pragma once

#include <string>
#include <string_view>

#include "corvane/shell/line_reader.h"

namespace corvane {

class LineEditor : public LineReader {
 public:
  LineEditor();
  LineRead ReadLine(std::string_view prompt, std::string* line) override;

 private:
  void Remember(const std::string& line);

  std::string history_path_;  // empty: no home directory, no history file
};

}  // namespace corvane
