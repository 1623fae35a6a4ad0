// Naming of the log's files: "<dir>/wal_NNNNNN.log", the file number in
// decimal padded with zeros to at least six digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/base/status.h"

namespace corvane {

std::string WALFileName(const std::string& dir, int64_t number);

// The numbers of the log files present in `dir`, ascending.
Result<std::vector<int64_t>> ListWALFiles(const std::string& dir);

}  // namespace corvane
