// The stored form: how a collection keeps a document in memory.
//
// A document tree costs about six times its JSON text (a 72-byte slot per
// field, an allocation per container); the stored form is one compact,
// immutable byte string, decoded when a document is read. It never leaves
// the process and is never written to disk, so its layout may change
// freely — except that snapshots (storage/snapshot_format.h) hold stored
// forms verbatim, so a change of this layout is a change of the snapshot
// format and needs a new snapshot format version. It is lossless for every
// kind of value (names and patterns may hold NUL bytes, doubles keep their
// sign and NaN payloads).
//
// Layout (integers little-endian; "varint" is LEB128, at most 5 bytes):
//   document  := count:varint element*          (fields in ascending byte
//                                                order of their names)
//   element   := kind:u8 name_len:varint name value
//   value, by kind (the type codes of type_code.h):
//     double     8 bytes (the bit pattern)      int32     4 bytes
//     int64      8 bytes                        boolean   1 byte (0 or 1)
//     null       nothing                        date-time 8 bytes (ms)
//     objectId   12 bytes                       timestamp t:u32 i:u32
//     string     len:varint bytes
//     binary     subtype:u8 len:varint bytes
//     regex      len:varint pattern len:varint options
//     document   size:varint document           (size: bytes of what follows)
//     array      size:varint count:varint (kind:u8 value)*
// The top level is a bare document (no size before it).
//
// Decoding trusts its input: only AppendStoredForm writes stored forms, and
// bytes read from outside the process pass IsValidStoredForm first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/types/document_value.h"

namespace corvane {

// Appends the stored form of `doc` to `out`.
void AppendStoredForm(const DocumentValue& doc, std::string* out);

// The document a stored form holds: a fresh tree owned by the caller.
DocumentPtr DecodeStoredForm(std::string_view stored);

// Whether `bytes` is exactly one well-formed stored form, as
// AppendStoredForm writes them: every length inside its container, known
// kinds only, names in strictly ascending byte order, nesting at most
// kMaxStoredNesting deep. Bounds-checked; never reads past `bytes`.
inline constexpr int kMaxStoredNesting = 128;
bool IsValidStoredForm(std::string_view bytes);

// Replaces the fields of `out` by those top-level fields of `stored` whose
// names are in `names` (ascending byte order, unique); their values are
// fresh. `out` is empty or was last filled by this function with the same
// `names`: reusing it across the documents of a scan keeps its room, and
// the names of its fields where the next document has them too.
void DecodeStoredFields(std::string_view stored, const std::vector<std::string>& names,
                        DocumentValue* out);

// A stored form held by shared reference: copies share the bytes, which
// never change. 24 bytes.
class StoredDocument {
 public:
  StoredDocument() = default;
  explicit StoredDocument(const DocumentValue& doc);
  // A copy of `stored`, which must be a stored form (IsValidStoredForm).
  static StoredDocument FromBytes(std::string_view stored);

  std::string_view Bytes() const { return {data_.get(), size_}; }
  // Starts loading the bytes (up to kPrefetchedBytes of them), so that a
  // walk over many documents finds them loaded.
  void Prefetch() const {
    const size_t bytes = size_ < kPrefetchedBytes ? size_ : kPrefetchedBytes;
    for (size_t offset = 0; offset < bytes; offset += kCacheLine) {
      __builtin_prefetch(data_.get() + offset);
    }
  }
  DocumentPtr Decode() const { return DecodeStoredForm(Bytes()); }

 private:
  static constexpr size_t kCacheLine = 64;
  static constexpr size_t kPrefetchedBytes = 8 * kCacheLine;

  std::shared_ptr<const char[]> data_;
  uint32_t size_ = 0;
};

}  // namespace corvane
