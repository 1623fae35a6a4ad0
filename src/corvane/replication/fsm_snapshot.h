// The layout of a Raft snapshot of a member's state: what a member restores
// at start (then replaying only the entries after it) and what the leader
// installs on a member too far behind for the log.
//
//   snapshot := head meta state padding
//   head     := magic:u32 (kFsmSnapshotMagic) format:u32 (kFsmSnapshotFormat)
//               meta_len:u64 meta_crc:u32
//               state_lsn:u64 state_size:u64 state_footer_crc:u32
//   meta     := op_count:u32 op{op_count} member_count:u32 member{member_count}
//   op       := id_len:u16 id ok:i32 n:i32 error_len:u32 error
//   member   := id:u64 address_len:u16 address
//   state    := state_size bytes: a snapshot file (storage/snapshot_format.h)
//
// `meta` holds the applied-ids table, oldest id first, and the client
// addresses recorded in the log; meta_crc is Crc32 of its bytes. `state` is
// checked by its own blocks' checksums and footer (state_lsn, state_size and
// state_footer_crc are what a manifest names it by). Up to 7 zero bytes pad
// the whole to a multiple of 8, as for log entries. Integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/base/status.h"
#include "corvane/replication/applied_ops.h"
#include "corvane/storage/snapshot.h"

namespace corvane {

inline constexpr uint32_t kFsmSnapshotMagic = 0x53524356;  // "VCRS" in file order
inline constexpr uint32_t kFsmSnapshotFormat = 1;
inline constexpr size_t kFsmSnapshotHeadSize = 4 + 4 + 8 + 4 + 8 + 8 + 4;

// The client addresses recorded in the log, by member id.
using MemberDirectory = std::unordered_map<uint64_t, std::string>;

// The meta part of a snapshot.
std::string EncodeFsmMeta(const AppliedOps& applied, const MemberDirectory& directory);

// The head for `meta` and a state file described by `state`.
std::string EncodeFsmHead(std::string_view meta, const Manifest& state);

// A snapshot read back. `state` views the bytes that were decoded.
struct FsmSnapshot {
  AppliedOps applied;
  MemberDirectory directory;
  Manifest state_manifest;
  std::string_view state;
};

// Fails on a wrong magic or format, a length past the end, a meta checksum
// that does not match, or bytes left over that are not padding.
Result<FsmSnapshot> DecodeFsmSnapshot(std::string_view bytes);

}  // namespace corvane
