// WALEntry: one record of the write-ahead log, and its byte layout.
//
// A record is S + 56 bytes, S being the summed lengths of the two names and
// the two data fields. All integers little-endian:
//
//   0        u32  payload length = S + 48 (the record minus length and checksum)
//   4        u8   operation code
//   5        u16  D, database name length
//   7        u16  C, collection name length
//   9        u32  O, old data length
//   13       u32  N, new data length
//   17       u8   data format: how the data texts are written (wal::Format*)
//   18       2    reserved, zero
//   20       D    database name, then C collection name
//   20+D+C   12   document id (12 zero bytes for definition records)
//   32+D+C   O    old data, then N new data
//   S+32     u64  LSN
//   S+40     i64  timestamp (nanoseconds since the Unix epoch)
//   S+48     4    reserved, zero
//   S+52     u32  CRC-32 of the payload, bytes 4 .. S+51
//
// Files hold records back to back, with no header; records never span files.
// The writer reserves room ahead of its records by writing zero bytes, so a
// file may end in zero bytes after its last record: that tail is free space,
// not damage. (No record hides in it: a record's first four bytes, its
// payload length of at least 48, are never all zero.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/status.h"
#include "corvane/types/object_id.h"

namespace corvane {

// Operation codes of log records. Kept in their own namespace: the wire
// protocol has operation codes of the same names.
namespace wal {
inline constexpr uint8_t kOpInsert = 1;  // NewData: the document's JSON text
inline constexpr uint8_t kOpUpdate = 2;  // OldData, NewData: JSON texts before and after
inline constexpr uint8_t kOpDelete = 3;  // OldData: the JSON text before
// Definitions; their document id is 12 zero bytes.
inline constexpr uint8_t kOpCreateCollection = 4;
inline constexpr uint8_t kOpDropCollection = 5;
inline constexpr uint8_t kOpDropDatabase = 6;  // CollName empty
inline constexpr uint8_t kOpCreateIndex =
    7;  // NewData: {"keys": {...}, "name": "...", "unique": ...}
inline constexpr uint8_t kOpDropIndex = 8;  // NewData: {"name": "..."}

// Data formats. Records written before the format byte existed hold 0 there.
// The log carries the byte; its writer's caller decides what it means.
inline constexpr uint8_t kFormatPlainJSON = 0;   // JSON in the typed form, unescaped
inline constexpr uint8_t kFormatRecordJSON = 1;  // JSON in the log record form, escaped
}  // namespace wal

inline constexpr size_t kWALHeaderSize = 20;  // bytes before the database name
inline constexpr size_t kWALDocIDSize = ObjectID::kSize;
inline constexpr size_t kWALTrailerSize = 24;  // LSN, timestamp, reserved, checksum
inline constexpr size_t kWALRecordOverhead =
    kWALHeaderSize + kWALDocIDSize + kWALTrailerSize;                  // 56
inline constexpr size_t kWALPayloadOverhead = kWALRecordOverhead - 8;  // 48
inline constexpr size_t kWALMaxNameLength = 0xFFFF;
// The payload length must fit its 32-bit field.
inline constexpr uint64_t kWALMaxPayloadLength = 0xFFFFFFFFull;

struct WALEntry {
  uint8_t op = 0;
  uint8_t format = wal::kFormatPlainJSON;
  std::string db_name;
  std::string coll_name;
  ObjectID doc_id;
  std::string old_data;  // empty when there is no old document
  std::string new_data;  // empty when there is no new document
  uint64_t lsn = 0;      // assigned by the writer
  int64_t timestamp = 0;

  friend bool operator==(const WALEntry&, const WALEntry&) = default;
};

// Refuses an entry whose names or payload do not fit the length fields.
Status CheckRecordLimits(const WALEntry& entry);

// Bytes of the record of `entry`. The entry must pass CheckRecordLimits.
size_t RecordSize(const WALEntry& entry);

// Appends the record of `entry`, numbered `lsn`, to `out`. The entry must
// pass CheckRecordLimits.
void EncodeRecord(const WALEntry& entry, uint64_t lsn, std::string* out);

// A record's fields as views into the bytes it was decoded from, valid as
// long as those bytes are: reading a record this way copies nothing.
struct WALRecordView {
  uint8_t op = 0;
  uint8_t format = wal::kFormatPlainJSON;
  std::string_view db_name;
  std::string_view coll_name;
  ObjectID doc_id;
  std::string_view old_data;
  std::string_view new_data;
  uint64_t lsn = 0;
  int64_t timestamp = 0;

  WALEntry ToEntry() const;
};

// Reads the record at the start of `input`, with *size set to the record's
// length; or nullopt when `input` does not start with a whole, intact record
// (cut short, declared lengths that disagree, or a checksum that does not
// match). Never reads outside `input`.
std::optional<WALRecordView> DecodeRecordView(std::string_view input, size_t* size);
std::optional<WALEntry> DecodeRecord(std::string_view input, size_t* size);

// The length of the record starting at `input` as its length field declares
// it (the record may still be damaged); nullopt when `input` is shorter than
// the length field.
std::optional<uint64_t> DeclaredRecordSize(std::string_view input);

// True when `rest`, the bytes after a file's last whole record, is the
// writer's reserved space (nothing but zero bytes, or nothing at all).
bool IsFreeTail(std::string_view rest);

}  // namespace corvane
