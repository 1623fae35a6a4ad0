// LineEditor: command lines from a terminal, with line editing and a
// history kept in ~/.corvanecli_history (the file is readable by its owner
// only; lines of the auth command, which hold a password, are left out).
//
// One instance per process: the editing library keeps global state.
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
