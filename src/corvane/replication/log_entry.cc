/*
 * Builds and decodes replicated log entries. EntryBuilder holds a five-byte header, appends
 * commands after it and fills in the format byte and count only in Finish. DecodeEntry reads
 * entries back with bounds-checked reads.
 */
#include "corvane/replication/log_entry.h"

#include <fmt/format.h>

#include "corvane/replication/byte_reader.h"

namespace corvane {

namespace {

constexpr size_t kHeaderSize = 1 + 4;

}  // namespace

// Placeholder bytes for the format and count, overwritten by Finish.
EntryBuilder::EntryBuilder() { bytes_.resize(kHeaderSize); }

void EntryBuilder::Add(const LogCommand& command) {
  AppendLE<uint16_t>(&bytes_, static_cast<uint16_t>(command.op_id.size()));
  bytes_ += command.op_id;
  AppendLE<uint8_t>(&bytes_, command.retryable ? 1 : 0);
  AppendLE<int64_t>(&bytes_, command.time_ms);
  AppendLE<int32_t>(&bytes_, command.op);
  AppendLE<uint32_t>(&bytes_, static_cast<uint32_t>(command.body.size()));
  bytes_ += command.body;
  ++count_;
}

std::string EntryBuilder::Finish() {
  bytes_[0] = static_cast<char>(kEntryFormat);
  PutLE<uint32_t>(&bytes_[1], count_);
  std::string out = std::move(bytes_);
  // bytes_ was moved out, so it is reassigned to a fresh header for the next entry instead of
  // being assumed empty.
  bytes_.assign(kHeaderSize, '\0');
  count_ = 0;
  return out;
}

Result<std::vector<LogCommand>> DecodeEntry(std::string_view entry) {
  ByteReader in(entry);
  uint8_t format = 0;
  uint32_t count = 0;
  if (!in.Get(&format) || !in.Get(&count)) return Status::Corruption("log entry: short header");
  if (format != kEntryFormat) {
    return Status::Corruption(fmt::format("log entry: unknown format {}", format));
  }
  std::vector<LogCommand> commands;
  // Each command takes at least 19 bytes: a count beyond that is a lie.
  if (count > entry.size() / 19) return Status::Corruption("log entry: count past the end");
  // Reserving is bounded by the check above; a 100-byte entry allows at most 5 commands.
  commands.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    LogCommand command;
    uint16_t id_len = 0;
    uint8_t retryable = 0;
    uint32_t body_len = 0;
    if (!in.Get(&id_len) || !in.Bytes(id_len, &command.op_id) || !in.Get(&retryable) ||
        !in.Get(&command.time_ms) || !in.Get(&command.op) || !in.Get(&body_len) ||
        !in.Bytes(body_len, &command.body)) {
      return Status::Corruption(fmt::format("log entry: command {} runs past the end", i));
    }
    // Any nonzero byte reads as retryable.
    command.retryable = retryable != 0;
    commands.push_back(std::move(command));
  }
  if (!in.Padding()) return Status::Corruption("log entry: bytes after the last command");
  return commands;
}

}  // namespace corvane
