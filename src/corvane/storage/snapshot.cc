/*
 * Writes, reads and lists snapshot files, and keeps the manifest that vouches for one of them. A
 * snapshot is a magic string followed by blocks, each a u32 payload length, a type byte, the
 * payload and a CRC-32 of the type and payload. The first block is the header and the last is a
 * footer whose counts must equal what came before it. SnapshotWriter buffers blocks and writes
 * them out in large batches; Finish syncs the file and its directory and returns the size and
 * footer CRC to record in the manifest. SnapshotReader::Open checks the magic, the header and any
 * manifest, and each Next call then yields one database, collection, record or end item while
 * validating order, counts and checksums.
 */
#include "corvane/storage/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "corvane/base/endian.h"
#include "corvane/engine/stored_form.h"
#include "corvane/storage/checksum.h"
#include "corvane/storage/snapshot_format.h"

namespace corvane {

namespace {

constexpr std::string_view kFilePrefix = "snapshot-";
constexpr std::string_view kFileSuffix = ".snap";
// Twenty zero-padded digits hold any uint64 (the largest value has 20 digits), so every name has
// the same length and sorts like its number.
constexpr size_t kLSNDigits = 20;
// The write buffer is written out once it holds this much.
constexpr size_t kWriteBytes = 4u << 20;

// Appends `value` little-endian, the byte order Cursor::Get reads back.
template <typename T>
void Put(std::string* out, T value) {
  char bytes[sizeof(T)];
  PutLE<T>(bytes, value);
  out->append(bytes, sizeof(T));
}

// Strings are written as a u32 length followed by the bytes, the shape Cursor::Bytes reads.
void PutBytes(std::string* out, std::string_view bytes) {
  Put<uint32_t>(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

// A bounds-checked cursor over a block's payload.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}
  bool Empty() const { return rest_.empty(); }
  // Get and Raw leave the cursor unmoved when too few bytes remain, so a chain of && calls stops
  // at the first shortfall.
  template <typename T>
  bool Get(T* out) {
    if (rest_.size() < sizeof(T)) return false;
    *out = GetLE<T>(rest_.data());
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool Raw(size_t n, std::string_view* out) {
    if (rest_.size() < n) return false;
    *out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // The length is consumed even when the body then proves short; every caller treats that failure
  // as a damaged block, so the partial advance is never used.
  bool Bytes(std::string_view* out) {
    uint32_t n = 0;
    return Get(&n) && Raw(n, out);
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The layout is magic, LSN, file size, footer CRC, 8 zero bytes, then a CRC of everything before
// it. ReadManifest reads the three fields back at offsets 8, 16 and 24.
std::string EncodeManifest(const Manifest& m) {
  std::string out(kManifestMagic);
  Put<uint64_t>(&out, m.lsn);
  Put<uint64_t>(&out, m.file_size);
  Put<uint32_t>(&out, m.footer_crc);
  Put<uint64_t>(&out, 0);
  Put<uint32_t>(&out, Crc32(out));
  return out;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Example: dir "/d" and LSN 42 give "/d/snapshot-00000000000000000042.snap".
std::string SnapshotFileName(const std::string& dir, uint64_t lsn) {
  return fmt::format("{}/{}{:0{}}{}", dir, kFilePrefix, lsn, kLSNDigits, kFileSuffix);
}

Result<std::vector<uint64_t>> ListSnapshots(const std::string& dir) {
  std::vector<uint64_t> lsns;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // increment(ec) is the non-throwing form; a failure either to open or to advance ends the loop
  // and is reported below.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names of exactly 9 + 20 + 5 = 34 characters with the right prefix and suffix are
    // considered.
    if (name.size() != kFilePrefix.size() + kLSNDigits + kFileSuffix.size() ||
        !name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) {
      continue;
    }
    uint64_t lsn = 0;
    bool digits = true;
    for (char ch : std::string_view(name).substr(kFilePrefix.size(), kLSNDigits)) {
      // A non-digit still gets folded into lsn, but the name is then dropped, so that value is
      // never used.
      if (ch < '0' || ch > '9') digits = false;
      lsn = lsn * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (digits) lsns.push_back(lsn);
  }
  if (ec) return OSError("readdir", dir, ec.value());
  // Ascending order, so the last entry is the highest LSN.
  std::sort(lsns.begin(), lsns.end());
  return lsns;
}

Result<std::optional<Manifest>> ReadManifest(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kManifestName);
  Result<std::optional<std::string>> content = ReadFileIfExists(path);
  if (!content.Ok()) return content.GetStatus();
  // A missing manifest is not an error; callers receive nullopt.
  if (!content->has_value()) return std::optional<Manifest>();
  const std::string& bytes = **content;
  // The size, the magic and the trailing CRC must all agree. A file that exists but fails any of
  // these is corruption, not absence.
  if (bytes.size() != kManifestSize || !bytes.starts_with(kManifestMagic) ||
      GetLE<uint32_t>(bytes.data() + kManifestSize - 4) !=
          Crc32(std::string_view(bytes).substr(0, kManifestSize - 4))) {
    return Status::Corruption(fmt::format("damaged snapshot manifest {}", path));
  }
  Manifest m;
  m.lsn = GetLE<uint64_t>(bytes.data() + 8);
  m.file_size = GetLE<uint64_t>(bytes.data() + 16);
  m.footer_crc = GetLE<uint32_t>(bytes.data() + 24);
  return std::optional<Manifest>(m);
}

Status InstallManifest(const std::string& dir, const Manifest& manifest) {
  // The manifest is written to a temporary name and renamed over the real one, so a reader sees
  // either the old manifest or the new one, never a partial write.
  const std::string temp = dir + "/" + std::string(kManifestTempName);
  const std::string path = dir + "/" + std::string(kManifestName);
  {
    Result<File> file = File::OpenOrCreate(temp, File::Mode::kReadWrite);
    if (!file.Ok()) return file.GetStatus();
    // Clears anything left in the temporary file by an earlier interrupted install.
    CORVANE_RETURN_IF_ERROR(file->Truncate(0));
    CORVANE_RETURN_IF_ERROR(file->WriteAt(0, EncodeManifest(manifest)));
    // Syncing before the rename ensures the name never points at data that is not yet durable.
    CORVANE_RETURN_IF_ERROR(file->Sync());
    CORVANE_RETURN_IF_ERROR(file->Close());
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) return OSError("rename", temp, errno);
  // Makes the rename itself durable.
  return SyncDirectory(dir);
}

// ---- writing ----

Result<SnapshotWriter> SnapshotWriter::Create(const std::string& path, uint64_t lsn,
                                              int64_t time_ns) {
  Result<File> file = File::OpenOrCreate(path, File::Mode::kReadWrite);
  if (!file.Ok()) return file.GetStatus();
  // An existing file at `path` is emptied, so a stale snapshot is overwritten from the start.
  CORVANE_RETURN_IF_ERROR(file->Truncate(0));
  SnapshotWriter writer(std::move(*file), DirOf(path), lsn);
  // The magic goes into the buffer first, and the header block follows it directly.
  writer.out_.append(kSnapshotMagic);
  std::string header;
  Put<uint32_t>(&header, kSnapshotVersion);
  Put<uint64_t>(&header, lsn);
  Put<int64_t>(&header, time_ns);
  CORVANE_RETURN_IF_ERROR(writer.PutBlock(static_cast<uint8_t>(SnapshotBlock::kHeader), header));
  return writer;
}

// The CRC covers the type byte and payload but not the length. It is kept in last_crc_ so that,
// after Finish, it is the footer's CRC. Example: an 8-byte payload adds 4 + 1 + 8 + 4 = 17 bytes.
Status SnapshotWriter::PutBlock(uint8_t type, std::string_view payload) {
  Put<uint32_t>(&out_, static_cast<uint32_t>(payload.size()));
  const size_t type_at = out_.size();
  out_.push_back(static_cast<char>(type));
  out_.append(payload);
  last_crc_ = Crc32(std::string_view(out_).substr(type_at));
  Put<uint32_t>(&out_, last_crc_);
  // Blocks accumulate in memory until the buffer reaches 4 MiB.
  return out_.size() >= kWriteBytes ? WriteOut() : Status::OK();
}

Status SnapshotWriter::WriteOut() {
  if (out_.empty()) return Status::OK();
  // offset_ follows the file position of the buffer's first byte; after the last write it equals
  // the file size.
  CORVANE_RETURN_IF_ERROR(file_.WriteAt(offset_, out_));
  offset_ += out_.size();
  out_.clear();
  return Status::OK();
}

// A records block payload is a u32 record count followed by the records, concatenated.
Status SnapshotWriter::FlushRecords() {
  if (records_in_block_ == 0) return Status::OK();
  std::string payload;
  payload.reserve(4 + records_.size());
  Put<uint32_t>(&payload, records_in_block_);
  payload.append(records_);
  records_.clear();
  records_in_block_ = 0;
  return PutBlock(static_cast<uint8_t>(SnapshotBlock::kRecords), payload);
}

Status SnapshotWriter::AddDatabase(std::string_view name) {
  // All of the previous collection's declared records must be added before a new database or
  // collection starts.
  if (records_owed_ != 0) {
    return Status::InvalidArgument("snapshot collection short of its records");
  }
  CORVANE_RETURN_IF_ERROR(FlushRecords());
  // After a database block, records are refused until a collection is added.
  in_collection_ = false;
  std::string payload;
  PutBytes(&payload, name);
  ++summary_.databases;
  return PutBlock(static_cast<uint8_t>(SnapshotBlock::kDatabase), payload);
}

Status SnapshotWriter::AddCollection(const SnapshotCollection& c) {
  if (records_owed_ != 0) {
    return Status::InvalidArgument("snapshot collection short of its records");
  }
  CORVANE_RETURN_IF_ERROR(FlushRecords());
  std::string payload;
  PutBytes(&payload, c.database);
  PutBytes(&payload, c.name);
  payload.push_back(c.capped ? 1 : 0);
  Put<int64_t>(&payload, c.max_documents);
  Put<int64_t>(&payload, c.max_size);
  Put<uint64_t>(&payload, c.records);
  Put<uint32_t>(&payload, static_cast<uint32_t>(c.indexes.size()));
  for (const SnapshotIndex& index : c.indexes) {
    PutBytes(&payload, index.name);
    payload.push_back(index.unique ? 1 : 0);
    PutBytes(&payload, index.keys);
  }
  in_collection_ = true;
  // AddRecord counts this down; Finish and the next Add call require it to reach zero.
  records_owed_ = c.records;
  ++summary_.collections;
  return PutBlock(static_cast<uint8_t>(SnapshotBlock::kCollection), payload);
}

Status SnapshotWriter::AddRecord(const SnapshotRecord& r) {
  if (!in_collection_ || records_owed_ == 0) {
    return Status::InvalidArgument("snapshot record beyond its collection's count");
  }
  --records_owed_;
  // A full block is flushed before this record is added, but never while the block is empty. A
  // single record larger than kSnapshotBlockBytes therefore still goes into a block of its own.
  if (records_in_block_ > 0 &&
      records_.size() + kSnapshotRecordHead + r.data.size() > kSnapshotBlockBytes) {
    CORVANE_RETURN_IF_ERROR(FlushRecords());
  }
  // Each record is its ObjectID bytes, three i64 fields and length-prefixed data, the order Next
  // reads them back.
  records_.append(reinterpret_cast<const char*>(r.id.Bytes().data()), ObjectID::kSize);
  Put<int64_t>(&records_, r.created_at);
  Put<int64_t>(&records_, r.updated_at);
  Put<int64_t>(&records_, r.version);
  PutBytes(&records_, r.data);
  ++records_in_block_;
  ++summary_.records;
  return Status::OK();
}

// Order matters: pending records, footer, final write, data sync, close, then a directory sync so
// the new file's entry survives a crash.
Result<SnapshotSummary> SnapshotWriter::Finish() {
  if (records_owed_ != 0) {
    return Status::InvalidArgument("snapshot collection short of its records");
  }
  CORVANE_RETURN_IF_ERROR(FlushRecords());
  std::string footer;
  Put<uint64_t>(&footer, summary_.databases);
  Put<uint64_t>(&footer, summary_.collections);
  Put<uint64_t>(&footer, summary_.records);
  Put<uint64_t>(&footer, summary_.lsn);
  CORVANE_RETURN_IF_ERROR(PutBlock(static_cast<uint8_t>(SnapshotBlock::kFooter), footer));
  CORVANE_RETURN_IF_ERROR(WriteOut());
  CORVANE_RETURN_IF_ERROR(file_.Sync());
  CORVANE_RETURN_IF_ERROR(file_.Close());
  CORVANE_RETURN_IF_ERROR(SyncDirectory(dir_));
  // The returned file size and footer CRC are what a manifest must record for SnapshotReader::Open
  // to accept this file.
  summary_.file_size = offset_;
  summary_.footer_crc = last_crc_;
  return summary_;
}

// ---- reading ----

Result<SnapshotReader> SnapshotReader::Open(const std::string& path,
                                            const std::optional<Manifest>& expected) {
  Result<std::optional<File>> opened = File::OpenForReading(path);
  if (!opened.Ok()) return opened.GetStatus();
  // The caller asked for this snapshot by name, so a missing file is corruption, not nullopt.
  if (!opened->has_value()) return Status::Corruption(fmt::format("snapshot {} is missing", path));
  Result<uint64_t> size = (*opened)->Size();
  if (!size.Ok()) return size.GetStatus();
  SnapshotReader reader(std::move(**opened), *size);
  reader.expected_ = expected;
  // The size is compared with the manifest before any bytes are read.
  if (expected && expected->file_size != *size) {
    return reader.Damaged(
        fmt::format("{} bytes where the manifest records {}", *size, expected->file_size));
  }
  char magic[kSnapshotMagic.size()];
  if (*size < sizeof(magic)) return reader.Damaged("too short");
  CORVANE_RETURN_IF_ERROR(reader.file_.ReadAt(0, sizeof(magic), magic));
  if (std::string_view(magic, sizeof(magic)) != kSnapshotMagic) return reader.Damaged("bad magic");
  reader.offset_ = sizeof(magic);
  CORVANE_RETURN_IF_ERROR(reader.ReadBlock());
  // The header payload must hold exactly a version, an LSN and a time, with nothing left over.
  Cursor header(reader.payload_);
  uint32_t version = 0;
  int64_t time = 0;
  if (reader.type_ != static_cast<uint8_t>(SnapshotBlock::kHeader) || !header.Get(&version) ||
      !header.Get(&reader.summary_.lsn) || !header.Get(&time) || !header.Empty()) {
    return reader.Damaged("no header block");
  }
  if (version != kSnapshotVersion) {
    return reader.Damaged(fmt::format("format version {} is not {}", version, kSnapshotVersion));
  }
  if (expected && expected->lsn != reader.summary_.lsn) {
    return reader.Damaged("LSN differs from the manifest's");
  }
  return reader;
}

Status SnapshotReader::Damaged(std::string_view what) const {
  return Status::Corruption(fmt::format("damaged snapshot {}: {}", file_.Path(), what));
}

Status SnapshotReader::ReadBlock() {
  block_at_ = offset_;
  // Open calls this only after the magic fits, and Next only while offset_ < size_, so the
  // subtraction cannot wrap.
  if (size_ - offset_ < kSnapshotBlockHead + kSnapshotBlockTail) {
    return Damaged(fmt::format("block at offset {} cut short", block_at_));
  }
  char head[kSnapshotBlockHead];
  CORVANE_RETURN_IF_ERROR(file_.ReadAt(offset_, sizeof(head), head));
  const uint32_t length = GetLE<uint32_t>(head);
  // The length is checked against the remaining bytes by subtraction, which cannot overflow, and
  // against the block cap before any buffer is sized from it.
  if (length > kSnapshotMaxBlockBytes ||
      length > size_ - offset_ - kSnapshotBlockHead - kSnapshotBlockTail) {
    return Damaged(fmt::format("block at offset {} cut short", block_at_));
  }
  // The type byte, the payload and the checksum, in one read.
  block_.resize(1 + length + kSnapshotBlockTail);
  // offset_ + 4 skips the u32 length already read.
  CORVANE_RETURN_IF_ERROR(file_.ReadAt(offset_ + 4, block_.size(), block_.data()));
  const uint32_t stored = GetLE<uint32_t>(block_.data() + 1 + length);
  block_crc_ = Crc32(std::string_view(block_).substr(0, 1 + length));
  if (stored != block_crc_) {
    return Damaged(fmt::format("block at offset {}: checksum mismatch", block_at_));
  }
  type_ = static_cast<uint8_t>(block_[0]);
  // payload_ views block_ and stays valid only until the next ReadBlock.
  payload_ = std::string_view(block_).substr(1, length);
  offset_ += kSnapshotBlockHead + length + kSnapshotBlockTail;
  return Status::OK();
}

Status SnapshotReader::ParseCollection(std::string_view payload) {
  Cursor in(payload);
  SnapshotCollection c;
  std::string_view db, name;
  uint8_t capped = 0;
  uint32_t indexes = 0;
  if (!in.Bytes(&db) || !in.Bytes(&name) || !in.Get(&capped) || capped > 1 ||
      !in.Get(&c.max_documents) || !in.Get(&c.max_size) || !in.Get(&c.records) ||
      !in.Get(&indexes)) {
    return Damaged(fmt::format("collection block at offset {} malformed", block_at_));
  }
  c.database = db;
  c.name = name;
  c.capped = capped == 1;
  // Index names must be unique within a collection. The views point into block_, which does not
  // change during this call.
  std::set<std::string_view> index_names;
  for (uint32_t i = 0; i < indexes; ++i) {
    std::string_view index_name, keys;
    uint8_t unique = 0;
    if (!in.Bytes(&index_name) || !in.Get(&unique) || unique > 1 || !in.Bytes(&keys) ||
        !IsValidStoredForm(keys) || !index_names.insert(index_name).second) {
      return Damaged(fmt::format("collection block at offset {} malformed", block_at_));
    }
    c.indexes.push_back(SnapshotIndex{std::string(index_name), std::string(keys), unique == 1});
  }
  if (!in.Empty()) {
    return Damaged(fmt::format("collection block at offset {} malformed", block_at_));
  }
  // A collection must follow its own database's block and appear at most once.
  if (!databases_.contains(c.database)) {
    return Damaged(fmt::format("collection block at offset {} before its database", block_at_));
  }
  if (!collections_.emplace(c.database, c.name).second) {
    return Damaged(fmt::format("collection block at offset {} repeats a collection", block_at_));
  }
  // collection_left_ counts this collection's records still to come, across all of its records
  // blocks.
  collection_left_ = c.records;
  collection_ = std::move(c);
  have_collection_ = true;
  ++summary_.collections;
  return Status::OK();
}

Status SnapshotReader::ParseFooter(std::string_view payload) {
  Cursor in(payload);
  SnapshotSummary f;
  if (!in.Get(&f.databases) || !in.Get(&f.collections) || !in.Get(&f.records) || !in.Get(&f.lsn) ||
      !in.Empty()) {
    return Damaged("footer malformed");
  }
  if (f.databases != summary_.databases || f.collections != summary_.collections ||
      f.records != summary_.records || f.lsn != summary_.lsn) {
    return Damaged("footer does not match the contents");
  }
  // The footer must end exactly at the end of the file.
  if (offset_ != size_) return Damaged("bytes after the footer");
  // Against a manifest, the footer block's CRC must equal the footer CRC the writer recorded.
  if (expected_ && expected_->footer_crc != block_crc_) {
    return Damaged("footer differs from the manifest's");
  }
  summary_.file_size = size_;
  summary_.footer_crc = block_crc_;
  return Status::OK();
}

Result<SnapshotReader::Item> SnapshotReader::Next(bool check_record_data) {
  Item item;
  item.collection = have_collection_ ? &collection_ : nullptr;
  // Once the footer has been read, further calls return at once without reading.
  if (ended_) return item;
  // Blocks are read until a database, collection or footer block produces an item, or a records
  // block supplies records.
  while (records_left_ == 0) {
    // Bytes remaining after the block's declared count was used up mean the count and the data
    // disagree.
    if (!records_.empty()) {
      return Damaged(fmt::format("records block at offset {} malformed", block_at_));
    }
    if (offset_ >= size_) return Damaged("no footer");
    CORVANE_RETURN_IF_ERROR(ReadBlock());
    // Any block other than a records block, arriving while records are still owed, means the
    // collection came up short.
    if (type_ != static_cast<uint8_t>(SnapshotBlock::kRecords) && collection_left_ != 0) {
      return Damaged(
          fmt::format("block at offset {}: the collection before it is short of "
                      "records",
                      block_at_));
    }
    switch (static_cast<SnapshotBlock>(type_)) {
      case SnapshotBlock::kDatabase: {
        Cursor in(payload_);
        std::string_view name;
        if (!in.Bytes(&name) || !in.Empty()) {
          return Damaged(fmt::format("database block at offset {} malformed", block_at_));
        }
        if (!databases_.emplace(name).second) {
          return Damaged(fmt::format("database block at offset {} repeats a database", block_at_));
        }
        have_collection_ = false;
        ++summary_.databases;
        item.kind = Item::Kind::kDatabase;
        item.database = *databases_.find(std::string(name));
        item.collection = nullptr;
        return item;
      }
      case SnapshotBlock::kCollection:
        CORVANE_RETURN_IF_ERROR(ParseCollection(payload_));
        item.kind = Item::Kind::kCollection;
        item.collection = &collection_;
        return item;
      case SnapshotBlock::kRecords: {
        Cursor in(payload_);
        // A records block needs a current collection and a count between 1 and the collection's
        // remaining records.
        if (!have_collection_ || !in.Get(&records_left_) || records_left_ == 0 ||
            records_left_ > collection_left_) {
          return Damaged(fmt::format("records block at offset {} malformed", block_at_));
        }
        // records_ points into block_; it stays valid because no other block is read until
        // records_left_ reaches 0.
        records_ = in.Rest();
        break;
      }
      case SnapshotBlock::kFooter:
        CORVANE_RETURN_IF_ERROR(ParseFooter(payload_));
        ended_ = true;
        item.kind = Item::Kind::kEnd;
        item.collection = nullptr;
        return item;
      default:
        return Damaged(fmt::format("block at offset {} of unknown type {}", block_at_, type_));
    }
  }
  Cursor in(records_);
  std::string_view id;
  SnapshotRecord& r = item.record;
  // r.data views block_ and is valid only until a later Next reads another block. Checking its
  // stored form is left to the caller's choice.
  if (!in.Raw(ObjectID::kSize, &id) || !in.Get(&r.created_at) || !in.Get(&r.updated_at) ||
      !in.Get(&r.version) || !in.Bytes(&r.data) ||
      (check_record_data && !IsValidStoredForm(r.data))) {
    return Damaged(fmt::format("records block at offset {} malformed", block_at_));
  }
  // The ID is copied out of the block into the record's own ObjectID.
  std::array<uint8_t, ObjectID::kSize> id_bytes;
  std::memcpy(id_bytes.data(), id.data(), id.size());
  r.id = ObjectID(id_bytes);
  records_ = in.Rest();
  --records_left_;
  --collection_left_;
  ++summary_.records;
  item.kind = Item::Kind::kRecord;
  item.collection = &collection_;
  return item;
}

}  // namespace corvane
