// RepairWALChecksums: rewrites the checksum of each log record whose
// declared length fits, walking the records by their length fields, so that
// mutated records still reach the code behind the checksum test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/endian.h"
#include "corvane/storage/checksum.h"
#include "corvane/storage/wal_entry.h"

inline void RepairWALChecksums(std::string* log) {
  using namespace corvane;
  size_t pos = 0;
  while (log->size() - pos >= 4) {
    const uint64_t payload = GetLE<uint32_t>(log->data() + pos);
    const uint64_t record = payload + 8;
    if (payload < kWALPayloadOverhead || record > log->size() - pos) return;
    const uint32_t crc = Crc32(std::string_view(*log).substr(pos + 4, payload));
    PutLE<uint32_t>(log->data() + pos + record - 4, crc);
    pos += record;
  }
}
