/*
 * Encodes a log entry into the byte layout described in its header and decodes it back, checking
 * every declared length and the CRC-32 before trusting any byte. EncodeRecord sizes the record
 * with RecordSize and writes the fixed header. It then copies the variable fields in layout order,
 * adds the LSN and timestamp, and stamps the checksum last. DecodeRecordView checks the length
 * field from DeclaredRecordSize against the input and the four field lengths, verifies the
 * checksum, and hands out views into the input. DecodeRecord and ToEntry copy those views into
 * owned strings. CheckRecordLimits must pass before encoding, because the encoder narrows lengths
 * without checking them.
 */
#include "corvane/storage/wal_entry.h"

#include <array>
#include <cstring>

#include "corvane/base/endian.h"
#include "corvane/storage/checksum.h"

namespace corvane {

namespace {

// Offsets within a record.
constexpr size_t kOpOffset = 4;
constexpr size_t kDBNameLengthOffset = 5;
constexpr size_t kCollNameLengthOffset = 7;
constexpr size_t kOldDataLengthOffset = 9;
constexpr size_t kNewDataLengthOffset = 13;
constexpr size_t kFormatOffset = 17;
constexpr size_t kLengthFieldSize = 4;
constexpr size_t kChecksumSize = 4;

// Summed in 64 bits, so the four lengths cannot wrap before CheckRecordLimits compares them, even
// where size_t is 32 bits.
uint64_t VariableSize(const WALEntry& e) {
  return uint64_t{e.db_name.size()} + e.coll_name.size() + e.old_data.size() + e.new_data.size();
}

}  // namespace

Status CheckRecordLimits(const WALEntry& entry) {
  if (entry.db_name.size() > kWALMaxNameLength) {
    return Status::InvalidArgument("database name too long for the log: " +
                                   std::to_string(entry.db_name.size()) + " bytes, at most 65535");
  }
  if (entry.coll_name.size() > kWALMaxNameLength) {
    return Status::InvalidArgument(
        "collection name too long for the log: " + std::to_string(entry.coll_name.size()) +
        " bytes, at most 65535");
  }
  // The limit applies to the payload, not the record: with S the variable bytes, S + 48 may reach
  // 0xFFFFFFFF, so the largest record is 8 bytes more.
  if (VariableSize(entry) + kWALPayloadOverhead > kWALMaxPayloadLength) {
    return Status::InvalidArgument("log record too large: " + std::to_string(VariableSize(entry)) +
                                   " bytes of names and data");
  }
  return Status::OK();
}

size_t RecordSize(const WALEntry& entry) {
  // Example: database "a", collection "b", 10 bytes of old data and no new data give S = 12 and a
  // 68-byte record.
  return static_cast<size_t>(VariableSize(entry)) + kWALRecordOverhead;
}

void EncodeRecord(const WALEntry& e, uint64_t lsn, std::string* out) {
  // Appends after whatever out already holds, so several records can be encoded back to back into
  // one buffer; rec points at the new record's first byte.
  const size_t start = out->size();
  const size_t size = RecordSize(e);
  out->resize(start + size);  // zero-filled: the reserved bytes stay zero
  char* rec = out->data() + start;

  // The length field counts only the payload: for the 68-byte example it holds 60.
  PutLE<uint32_t>(rec, static_cast<uint32_t>(size - kLengthFieldSize - kChecksumSize));
  rec[kOpOffset] = static_cast<char>(e.op);
  rec[kFormatOffset] = static_cast<char>(e.format);
  // These casts truncate silently; only CheckRecordLimits keeps each length within its field.
  PutLE<uint16_t>(rec + kDBNameLengthOffset, static_cast<uint16_t>(e.db_name.size()));
  PutLE<uint16_t>(rec + kCollNameLengthOffset, static_cast<uint16_t>(e.coll_name.size()));
  PutLE<uint32_t>(rec + kOldDataLengthOffset, static_cast<uint32_t>(e.old_data.size()));
  PutLE<uint32_t>(rec + kNewDataLengthOffset, static_cast<uint32_t>(e.new_data.size()));

  char* p = rec + kWALHeaderSize;
  // Always advances p and skips memcpy for empty fields, so the fields land contiguously in layout
  // order.
  auto put = [&p](const void* bytes, size_t n) {
    if (n > 0) std::memcpy(p, bytes, n);
    p += n;
  };
  put(e.db_name.data(), e.db_name.size());
  put(e.coll_name.data(), e.coll_name.size());
  put(e.doc_id.Bytes().data(), kWALDocIDSize);
  put(e.old_data.data(), e.old_data.size());
  put(e.new_data.data(), e.new_data.size());
  // After the new data p sits at S+32: the LSN goes there and the timestamp at S+40, while the
  // reserved bytes at S+48 keep the zeros from the resize.
  PutLE<uint64_t>(p, lsn);
  PutLE<int64_t>(p + 8, e.timestamp);

  const size_t payload_size = size - kLengthFieldSize - kChecksumSize;
  // Computed last so that it covers every field written above, including the reserved zeros; the
  // length field is outside it, which is why decoding cross-checks that field against the four
  // field lengths.
  PutLE<uint32_t>(rec + size - kChecksumSize,
                  Crc32(std::string_view(rec + kLengthFieldSize, payload_size)));
}

std::optional<uint64_t> DeclaredRecordSize(std::string_view input) {
  if (input.size() < kLengthFieldSize) return std::nullopt;
  // Widened before adding the 8 bytes of length and checksum, so a length field of 0xFFFFFFFF
  // gives 0x100000007 instead of wrapping.
  return uint64_t{GetLE<uint32_t>(input.data())} + kLengthFieldSize + kChecksumSize;
}

// *size is written only when a record is returned; on nullopt it keeps its old value.
std::optional<WALRecordView> DecodeRecordView(std::string_view input, size_t* size) {
  const std::optional<uint64_t> record_size = DeclaredRecordSize(input);
  if (!record_size.has_value() || *record_size > input.size()) return std::nullopt;
  const uint64_t payload_size = *record_size - kLengthFieldSize - kChecksumSize;
  // A payload of at least 48 bytes guarantees that the header, id and trailer fit, so the
  // fixed-offset reads below stay inside the record.
  if (payload_size < kWALPayloadOverhead) return std::nullopt;

  const char* rec = input.data();
  const uint64_t d = GetLE<uint16_t>(rec + kDBNameLengthOffset);
  const uint64_t c = GetLE<uint16_t>(rec + kCollNameLengthOffset);
  const uint64_t o = GetLE<uint32_t>(rec + kOldDataLengthOffset);
  const uint64_t n = GetLE<uint32_t>(rec + kNewDataLengthOffset);
  // The lengths must add up exactly to the declared payload, so the take calls below never step
  // outside it.
  if (d + c + o + n + kWALPayloadOverhead != payload_size) return std::nullopt;

  const std::string_view payload(rec + kLengthFieldSize, payload_size);
  // Checked before any view is built, so a damaged record yields nullopt instead of fields taken
  // from corrupt bytes.
  if (Crc32(payload) != GetLE<uint32_t>(rec + *record_size - kChecksumSize)) return std::nullopt;

  WALRecordView v;
  v.op = static_cast<uint8_t>(rec[kOpOffset]);
  v.format = static_cast<uint8_t>(rec[kFormatOffset]);
  const char* p = rec + kWALHeaderSize;
  auto take = [&p](uint64_t len) {
    std::string_view s(p, len);
    p += len;
    return s;
  };
  v.db_name = take(d);
  v.coll_name = take(c);
  std::array<uint8_t, kWALDocIDSize> id;
  std::memcpy(id.data(), p, kWALDocIDSize);
  p += kWALDocIDSize;
  v.doc_id = ObjectID(id);
  v.old_data = take(o);
  v.new_data = take(n);
  v.lsn = GetLE<uint64_t>(p);
  v.timestamp = GetLE<int64_t>(p + 8);
  *size = static_cast<size_t>(*record_size);
  return v;
}

// Copies every view into owned strings, so the entry outlives the buffer the view was decoded
// from.
WALEntry WALRecordView::ToEntry() const {
  WALEntry e;
  e.op = op;
  e.format = format;
  e.db_name = db_name;
  e.coll_name = coll_name;
  e.doc_id = doc_id;
  e.old_data = old_data;
  e.new_data = new_data;
  e.lsn = lsn;
  e.timestamp = timestamp;
  return e;
}

std::optional<WALEntry> DecodeRecord(std::string_view input, size_t* size) {
  std::optional<WALRecordView> view = DecodeRecordView(input, size);
  if (!view.has_value()) return std::nullopt;
  return view->ToEntry();
}

bool IsFreeTail(std::string_view rest) {
  // An empty rest also counts as free, because find_first_not_of finds nothing in it.
  return rest.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace corvane
