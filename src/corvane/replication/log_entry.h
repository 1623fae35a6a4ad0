// The layout of a replicated log entry: a batch of commands that the leader
// packed into one Raft entry, applied one after another on every member.
//
//   entry   := format:u8 (kEntryFormat) count:u32 command{count}
//   command := op_id_len:u16 op_id retryable:u8 time_ms:i64 op:i32
//              body_len:u32 body
//
// An entry may end in up to 7 zero bytes of padding (the Raft log stores
// entries in multiples of 8 bytes). Integers are little-endian. `op` is a request operation code
// (or kOpMemberAddress), `body` that request's body as the client sent it (an insert's documents
// carry the identifiers the leader gave them). `time_ms` is the leader's clock when it took the
// request: whatever reads the clock while applying sees that time, so every member computes the
// same result. `op_id` names the operation: the client's operation id when `retryable` (a retry
// with the same id is answered from the applied-ids table instead of being applied again), else one
// the leader made up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/status.h"

namespace corvane {

inline constexpr uint8_t kEntryFormat = 1;
inline constexpr size_t kMaxOpIDLength = 128;
// A command that records a member's client address (body:
// "<id>/<client_address>") rather than a request.
inline constexpr int32_t kOpMemberAddress = -1;

struct LogCommand {
  std::string op_id;
  bool retryable = false;
  int64_t time_ms = 0;
  int32_t op = 0;
  std::string body;
};

// Appends `command` to an entry being built (see EntryBuilder).
class EntryBuilder {
 public:
  EntryBuilder();
  void Add(const LogCommand& command);
  size_t Count() const { return count_; }
  size_t Size() const { return bytes_.size(); }
  // The finished entry; the builder is empty afterwards.
  std::string Finish();

 private:
  std::string bytes_;
  uint32_t count_ = 0;
};

// The commands of an entry, or the reason it cannot be read (a wrong
// format byte, a length past the end, bytes left over that are not
// padding).
Result<std::vector<LogCommand>> DecodeEntry(std::string_view entry);

}  // namespace corvane
