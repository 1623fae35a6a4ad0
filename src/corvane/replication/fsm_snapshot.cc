/*
 * Encodes and decodes a Raft snapshot. The meta is built first so the head can carry its length
 * and Crc32. Decoding checks the head, the meta checksum, the state length and the trailing
 * padding before it parses the meta into an applied-ids table and a member directory.
 */
#include "corvane/replication/fsm_snapshot.h"

#include <fmt/format.h>

#include "corvane/replication/byte_reader.h"
#include "corvane/storage/checksum.h"

namespace corvane {

std::string EncodeFsmMeta(const AppliedOps& applied, const MemberDirectory& directory) {
  std::string out;
  AppendLE<uint32_t>(&out, static_cast<uint32_t>(applied.Size()));
  // Oldest first: DecodeFsmSnapshot records ops in read order, so the rebuilt table will forget
  // the same ids next.
  applied.ForEach([&](const std::string& op_id, const AppliedResult& result) {
    AppendLE<uint16_t>(&out, static_cast<uint16_t>(op_id.size()));
    out += op_id;
    AppendLE<int32_t>(&out, result.ok);
    AppendLE<int32_t>(&out, result.n);
    AppendLE<uint32_t>(&out, static_cast<uint32_t>(result.error.size()));
    out += result.error;
  });
  AppendLE<uint32_t>(&out, static_cast<uint32_t>(directory.size()));
  // Members come in the map's iteration order; decoding keys them by id again, so that order does
  // not matter.
  for (const auto& [id, address] : directory) {
    AppendLE<uint64_t>(&out, id);
    AppendLE<uint16_t>(&out, static_cast<uint16_t>(address.size()));
    out += address;
  }
  return out;
}

// Only the 40-byte head (4+4+8+4+8+8+4); meta, state and padding are not appended here.
std::string EncodeFsmHead(std::string_view meta, const Manifest& state) {
  std::string out;
  out.reserve(kFsmSnapshotHeadSize);
  AppendLE<uint32_t>(&out, kFsmSnapshotMagic);
  AppendLE<uint32_t>(&out, kFsmSnapshotFormat);
  AppendLE<uint64_t>(&out, meta.size());
  AppendLE<uint32_t>(&out, Crc32(meta));
  AppendLE<uint64_t>(&out, state.lsn);
  AppendLE<uint64_t>(&out, state.file_size);
  AppendLE<uint32_t>(&out, state.footer_crc);
  return out;
}

Result<FsmSnapshot> DecodeFsmSnapshot(std::string_view bytes) {
  ByteReader in(bytes);
  uint32_t magic = 0, format = 0, meta_crc = 0;
  uint64_t meta_len = 0;
  FsmSnapshot out;
  if (!in.Get(&magic) || !in.Get(&format) || !in.Get(&meta_len) || !in.Get(&meta_crc) ||
      !in.Get(&out.state_manifest.lsn) || !in.Get(&out.state_manifest.file_size) ||
      !in.Get(&out.state_manifest.footer_crc)) {
    return Status::Corruption("raft snapshot: short head");
  }
  if (magic != kFsmSnapshotMagic) return Status::Corruption("raft snapshot: not a snapshot");
  if (format != kFsmSnapshotFormat) {
    return Status::Corruption(fmt::format("raft snapshot: unknown format {}", format));
  }
  std::string_view meta_bytes;
  // meta_len and file_size come from the input, but View refuses any length beyond what is left,
  // so a huge value fails here instead of reading past the end.
  if (!in.View(meta_len, &meta_bytes))
    return Status::Corruption("raft snapshot: meta past the end");
  if (Crc32(meta_bytes) != meta_crc)
    return Status::Corruption("raft snapshot: meta checksum mismatch");
  // out.state views `bytes`, which must outlive the returned snapshot.
  if (!in.View(out.state_manifest.file_size, &out.state)) {
    return Status::Corruption("raft snapshot: state past the end");
  }
  // At most 7 zero bytes may remain; five bytes ending in 01 fail.
  if (!in.Padding()) return Status::Corruption("raft snapshot: bytes after the state");

  ByteReader meta(meta_bytes);
  uint32_t ops = 0;
  if (!meta.Get(&ops)) return Status::Corruption("raft snapshot: short meta");
  for (uint32_t i = 0; i < ops; ++i) {
    uint16_t id_len = 0;
    uint32_t error_len = 0;
    std::string op_id;
    AppliedResult result;
    if (!meta.Get(&id_len) || !meta.Bytes(id_len, &op_id) || !meta.Get(&result.ok) ||
        !meta.Get(&result.n) || !meta.Get(&error_len) || !meta.Bytes(error_len, &result.error)) {
      return Status::Corruption(fmt::format("raft snapshot: applied id {} runs past the end", i));
    }
    // An id that repeats keeps its first result, because Record ignores an id it already holds.
    out.applied.Record(std::move(op_id), std::move(result));
  }
  uint32_t members = 0;
  if (!meta.Get(&members)) return Status::Corruption("raft snapshot: short meta");
  for (uint32_t i = 0; i < members; ++i) {
    uint64_t id = 0;
    uint16_t len = 0;
    std::string address;
    if (!meta.Get(&id) || !meta.Get(&len) || !meta.Bytes(len, &address)) {
      return Status::Corruption(fmt::format("raft snapshot: member {} runs past the end", i));
    }
    // A repeated member id keeps its last address.
    out.directory[id] = std::move(address);
  }
  // Unlike the whole snapshot, the meta takes no padding and must be used up exactly.
  if (meta.Left() != 0) return Status::Corruption("raft snapshot: bytes after the meta");
  return out;
}

}  // namespace corvane
