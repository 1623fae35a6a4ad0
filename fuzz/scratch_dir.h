// ScratchDir: a private directory for targets that drive file code. It lives
// in /dev/shm when that exists (syncs cost nothing there), is emptied by
// Reset before every input and removed when the process ends normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fuzz_check.h"

class ScratchDir {
 public:
  ScratchDir() {
    std::string base = std::filesystem::is_directory("/dev/shm")
                           ? "/dev/shm"
                           : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/corvane-fuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& Path() const { return path_; }

  // Removes everything inside the directory.
  void Reset() const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      std::filesystem::remove_all(entry.path());
    }
  }

 private:
  std::string path_;
};
