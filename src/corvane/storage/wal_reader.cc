#include "corvane/storage/wal_reader.h"

#include "corvane/storage/file.h"
#include "corvane/storage/wal_files.h"

namespace corvane {

Result<std::optional<WALEntry>> WALReader::Next() {
  while (!ended_) {
    if (!curr_data_) {
      Result<std::optional<std::string>> content = ReadFileIfExists(WALFileName(dir_, curr_file_));
      if (!content.ok()) return content.status();
      if (!content->has_value() || (*content)->empty()) {
        ended_ = true;
        break;
      }
      curr_data_ = std::move(**content);
      curr_pos_ = 0;
    }
    const std::string_view rest = std::string_view(*curr_data_).substr(curr_pos_);
    size_t size = 0;
    if (std::optional<WALEntry> entry = DecodeRecord(rest, &size)) {
      curr_pos_ += size;
      return entry;
    }
    if (!IsFreeTail(rest)) skipped_tails_.push_back({curr_file_, curr_pos_});
    curr_data_.reset();
    ++curr_file_;
  }
  return std::optional<WALEntry>();
}

}  // namespace corvane
