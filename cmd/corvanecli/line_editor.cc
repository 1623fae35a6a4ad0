#include "line_editor.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

#include "corvane/shell/text.h"

namespace corvane {

namespace {

constexpr int kHistoryLines = 1000;
constexpr const char* kHistoryFile = "/.corvanecli_history";

std::string HomeDirectory() {
  if (const char* home = getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "";
}

}  // namespace

LineEditor::LineEditor() {
  using_history();
  stifle_history(kHistoryLines);
  std::string home = HomeDirectory();
  if (home.empty()) return;
  history_path_ = home + kHistoryFile;
  read_history(history_path_.c_str());  // a missing file is a first run
}

LineRead LineEditor::ReadLine(std::string_view prompt, std::string* line) {
  fflush(stdout);  // command output written through iostreams comes first
  std::string prompt_text(prompt);
  char* raw = readline(prompt_text.c_str());
  if (raw == nullptr) return {LineRead::kEnd};
  line->assign(raw);
  free(raw);
  if (line->size() + 1 > kMaxLineBytes) {  // as if the line break followed
    const size_t bytes = line->size();
    line->clear();
    return {LineRead::kTooLong, bytes};
  }
  Remember(*line);
  return {LineRead::kLine, line->size()};
}

void LineEditor::Remember(const std::string& line) {
  std::vector<std::string_view> words = SplitFields(line);
  if (words.empty() || StartsWithIgnoreCase(words[0], "auth")) return;
  add_history(line.c_str());
  if (history_path_.empty()) return;
  if (write_history(history_path_.c_str()) == 0) chmod(history_path_.c_str(), 0600);
}

}  // namespace corvane
