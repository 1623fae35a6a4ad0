// The snapshot file format.
//
// A snapshot holds the whole state of the server as of one log position,
// its LSN X: every database, every collection with its options and index
// definitions, and every live record with its ID, times, version and data.
// Together with the log records numbered above X it is the durable state;
// the log records at or below X are no longer needed once it is current.
//
// Files. A snapshot is one file "<dir>/snapshot-NNNNNNNNNNNNNNNNNNNN.snap",
// X in decimal padded to 20 digits, in the snapshot directory (d/snapshot
// under the data directory d). Which snapshot is current is recorded in the
// manifest "<dir>/CURRENT" and nowhere else: a snapshot file the manifest
// does not name is an unfinished or superseded one and may be deleted.
//
// Manifest. 40 bytes, integers little-endian:
//
//   0   8   magic "CVMANIF1"
//   8   8   X, the LSN of the current snapshot
//   16  8   the snapshot file's size in bytes
//   24  4   the CRC-32 of the snapshot's footer block (see below)
//   28  8   reserved, zero
//   36  4   CRC-32 of bytes 0 to 35
//
// The manifest is never written in place: a new one is written to
// "<dir>/CURRENT.tmp", synced, renamed over CURRENT and the directory
// synced. That rename is the single step that makes a new snapshot current.
//
// Snapshot file. An 8-byte magic "CVSNAP01" followed by blocks:
//
//   block   := length:u32 type:u8 payload:length bytes crc:u32
//
// `crc` is the CRC-32 (the common IEEE 802.3 one, checksum.h) of the
// type byte and the payload. Integers are little-endian; "bytes" below is a
// u32 length followed by that many bytes, so names may hold any byte ("/",
// "\", ":", NUL, ...) and no two names collide. Block types:
//
//   1 header      version:u32 (kSnapshotVersion) lsn:u64 time:i64 (ns since
//                 the Unix epoch, when the snapshot was taken)
//   2 database    name:bytes
//   3 collection  database:bytes name:bytes capped:u8 max_documents:i64
//                 max_size:i64 records:u64 (how many records follow)
//                 index_count:u32, then per index name:bytes unique:u8
//                 keys:bytes (the key document's stored form)
//   4 records     count:u32, then per record
//                 id:12 created_at:i64 updated_at:i64 version:i64
//                 data:bytes (the document's stored form,
//                 engine/stored_form.h, held verbatim)
//   5 footer      databases:u64 collections:u64 records:u64 lsn:u64
//
// The header comes first and the footer last, and the file ends right
// after the footer. Every database block precedes the collection blocks of
// its database; the records blocks that follow a collection block hold
// that collection's records (a collection may have none), exactly as many
// as its block says. A records block
// holds records up to about kSnapshotBlockBytes of payload, or a single
// record when that one is larger (documents reach 16 MiB). The footer
// repeats the LSN and counts what came before it.
//
// A reader checks every block's checksum and every length against its
// block, refuses unknown block types, out-of-order blocks, a collection
// with more or fewer records than it declares, a stored form
// that is not well formed, duplicate names and IDs, and a footer that is
// missing, does not match the counts or the header, or is followed by more
// bytes. A snapshot with any of these faults is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kSnapshotMagic = "CVSNAP01";
inline constexpr std::string_view kManifestMagic = "CVMANIF1";
inline constexpr uint32_t kSnapshotVersion = 1;
inline constexpr size_t kManifestSize = 40;
inline constexpr std::string_view kManifestName = "CURRENT";
inline constexpr std::string_view kManifestTempName = "CURRENT.tmp";

// length:u32 and type:u8 before the payload, crc:u32 after it.
inline constexpr size_t kSnapshotBlockHead = 5;
inline constexpr size_t kSnapshotBlockTail = 4;
// The payload a records block is filled up to before the next one starts.
inline constexpr size_t kSnapshotBlockBytes = 1 << 20;
// The largest payload a reader accepts: one record of the largest document
// the server stores, with room for its stored form's overhead.
inline constexpr size_t kSnapshotMaxBlockBytes = 64u << 20;

enum class SnapshotBlock : uint8_t {
  kHeader = 1,
  kDatabase = 2,
  kCollection = 3,
  kRecords = 4,
  kFooter = 5,
};

// Per record in a records block: id, three times/versions, data length.
inline constexpr size_t kSnapshotRecordHead = 12 + 8 + 8 + 8 + 4;

}  // namespace corvane
