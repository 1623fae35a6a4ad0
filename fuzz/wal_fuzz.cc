// The write-ahead log over arbitrary file contents: record decoding, the
// reader, and a writer continuing the damaged log.
//
// The first input byte holds options: bit 0 asks to repair the checksum of
// every record whose lengths agree, so that mutations reach the code behind
// the checksum test; the other bits choose where the rest of the input is
// split into wal_000000.log and wal_000001.log (both non-empty, as an empty
// file ends the log). Checked: the reader reads the log, or refuses it only
// for a first file that holds no record (a gap); every record read re-encodes into a record
// that decodes to the same entry, and a record the writer appends to the
// damaged log is read back as the last record, with an LSN above every LSN
// read before it (when those grow in reading order, as the writer makes
// them, and leave room for one more).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/storage/wal_entry.h"
#include "corvane/storage/wal_files.h"
#include "corvane/storage/wal_reader.h"
#include "corvane/storage/wal_writer.h"
#include "fuzz_check.h"
#include "scratch_dir.h"
#include "wal_repair.h"

using namespace corvane;

namespace {

void WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  FUZZ_CHECK(out.good(), path.c_str());
}

void CheckReEncodes(const WALEntry& entry) {
  std::string record;
  EncodeRecord(entry, entry.lsn, &record);
  size_t size = 0;
  std::optional<WALEntry> again = DecodeRecord(record, &size);
  FUZZ_CHECK(again.has_value() && size == record.size(), "re-encoded record does not decode");
  FUZZ_CHECK(*again == entry, "re-encoded record decodes differently");
}

// Reads the whole log; returns the entries, or nothing when the reader
// refuses it as damaged. The only refusal arbitrary contents may earn is
// the gap rule: the first of the two files holds no record at all (only
// free space), so the records of the second cannot follow from it.
std::optional<std::vector<WALEntry>> ReadLog(const std::string& dir) {
  WALReader reader(dir);
  std::vector<WALEntry> entries;
  for (;;) {
    Result<std::optional<WALEntry>> next = reader.Next();
    if (!next.Ok()) {
      const std::string message = next.GetStatus().Message();
      FUZZ_CHECK(entries.empty() && message.find(WALFileName(dir, 0)) != std::string::npos,
                 message.c_str());
      return std::nullopt;
    }
    if (!next->has_value()) return entries;
    entries.push_back(std::move(**next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir kScratch;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  std::string log(reinterpret_cast<const char*>(data + 1), size - 1);
  if (options & 1) RepairWALChecksums(&log);

  for (size_t pos = 0, record_size = 0; pos < log.size(); pos += record_size) {
    std::optional<WALEntry> entry = DecodeRecord(std::string_view(log).substr(pos), &record_size);
    if (!entry) break;
    FUZZ_CHECK(record_size > 0 && record_size <= log.size() - pos, "record size");
  }

  kScratch.Reset();
  const std::string& dir = kScratch.Path();
  const size_t split = log.size() * (options >> 1) / 128;
  if (split > 0 && split < log.size()) {
    WriteFile(WALFileName(dir, 0), std::string_view(log).substr(0, split));
    WriteFile(WALFileName(dir, 1), std::string_view(log).substr(split));
  } else if (!log.empty()) {
    WriteFile(WALFileName(dir, 0), log);
  }

  const std::optional<std::vector<WALEntry>> read = ReadLog(dir);
  if (!read) return 0;  // a start refuses such a log; nothing is appended to it
  const std::vector<WALEntry>& before = *read;
  uint64_t highest = 0;
  bool ordered = true;
  for (const WALEntry& entry : before) {
    CheckReEncodes(entry);
    ordered = ordered && entry.lsn > highest;
    highest = std::max(highest, entry.lsn);
  }

  Result<std::unique_ptr<WALWriter>> writer = NewWALWriter(dir);
  FUZZ_CHECK(writer.Ok(), writer.GetStatus().Message().c_str());
  WALEntry appended;
  appended.op = wal::kOpInsert;
  appended.db_name = "db";
  appended.coll_name = "c";
  appended.new_data = "{\"a\":1}";
  Result<uint64_t> lsn = (*writer)->Append(appended);
  FUZZ_CHECK(lsn.Ok(), lsn.GetStatus().Message().c_str());
  if (ordered && highest < UINT64_MAX) {
    FUZZ_CHECK(*lsn > highest, "appended LSN does not exceed the log's");
  }
  FUZZ_CHECK((*writer)->Close().Ok(), "close");

  const std::optional<std::vector<WALEntry>> reread = ReadLog(dir);
  FUZZ_CHECK(reread.has_value(), "log refused after an append");
  const std::vector<WALEntry>& after = *reread;
  FUZZ_CHECK(after.size() > before.size(), "appended record not read back");
  const WALEntry& last = after.back();
  FUZZ_CHECK(last.lsn == *lsn && last.new_data == appended.new_data,
             "appended record is not the last one read");
  return 0;
}
