#include "corvane/engine/stored_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "corvane/json/json_reader.h"  // kMaxJSONDepth
#include "corvane/json/json_writer.h"
#include "corvane/storage/endian.h"
#include "corvane/types/object_id.h"
#include "corvane/types/type_code.h"

namespace corvane {
namespace {

// Walks one stored form front to back, writing each value as it is read.
// Depths count as the tree writer counts them (the top level is 1), so that
// both refuse the same documents.
class StoredJSONWriter {
 public:
  StoredJSONWriter(std::string_view stored, std::string* out) : p_(stored.data()), out_(out) {}

  Status WriteDocument(int depth) {
    if (depth > kMaxJSONDepth) return ErrTooDeeplyNested;
    const uint32_t count = ReadVarint();
    out_->push_back('{');
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out_->push_back(',');
      const uint8_t kind = ReadByte();
      AppendJSONString(ReadBytes(ReadVarint()), out_);
      out_->push_back(':');
      CORVANE_RETURN_IF_ERROR(WriteValue(kind, depth));
    }
    out_->push_back('}');
    return Status::OK();
  }

 private:
  Status WriteValue(uint8_t kind, int depth) {
    switch (kind) {
      case TypeDouble:
        return AppendJSONDouble(std::bit_cast<double>(ReadFixed<uint64_t>()), out_);
      case TypeInt32:
        AppendInteger(ReadFixed<int32_t>());
        return Status::OK();
      case TypeInt64:
        AppendInteger(ReadFixed<int64_t>());
        return Status::OK();
      case TypeString:
        AppendJSONString(ReadBytes(ReadVarint()), out_);
        return Status::OK();
      case TypeBoolean:
        out_->append(ReadByte() != 0 ? "true" : "false");
        return Status::OK();
      case TypeDateTime:
        return AppendJSONDateTime(ReadFixed<int64_t>(), JSONDateForm::kReply, out_);
      case TypeObjectID:
        AppendJSONObjectID(ReadObjectID(), out_);
        return Status::OK();
      case TypeBinary:
        ReadByte();  // the subtype, which JSON does not show
        AppendJSONBinary(ReadBytes(ReadVarint()), out_);
        return Status::OK();
      case TypeDocument:
        ReadVarint();  // the size, for walks that skip
        return WriteDocument(depth + 1);
      case TypeArray:
        ReadVarint();
        return WriteArray(depth + 1);
      case TypeRegex:  // no JSON form, as for the tree writer
        ReadBytes(ReadVarint());
        ReadBytes(ReadVarint());
        break;
      case TypeTimestamp:
        ReadFixed<uint64_t>();
        break;
      default:  // null
        break;
    }
    out_->append("null");
    return Status::OK();
  }

  Status WriteArray(int depth) {
    if (depth > kMaxJSONDepth) return ErrTooDeeplyNested;
    const uint32_t count = ReadVarint();
    out_->push_back('[');
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out_->push_back(',');
      CORVANE_RETURN_IF_ERROR(WriteValue(ReadByte(), depth));
    }
    out_->push_back(']');
    return Status::OK();
  }

  template <typename Int>
  void AppendInteger(Int i) {
    char buf[24];
    out_->append(buf, std::to_chars(buf, buf + sizeof(buf), i).ptr);
  }

  uint8_t ReadByte() { return static_cast<uint8_t>(*p_++); }

  uint32_t ReadVarint() {
    uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = ReadByte();
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  template <typename T>
  T ReadFixed() {
    const T v = GetLE<T>(p_);
    p_ += sizeof(T);
    return v;
  }

  std::string_view ReadBytes(uint32_t n) {
    const std::string_view bytes(p_, n);
    p_ += n;
    return bytes;
  }

  ObjectID ReadObjectID() {
    std::array<uint8_t, ObjectID::kSize> bytes;
    std::memcpy(bytes.data(), p_, bytes.size());
    p_ += bytes.size();
    return ObjectID(bytes);
  }

  const char* p_;
  std::string* out_;
};

}  // namespace

Status AppendReplyJSONFromStored(std::string_view stored, std::string* out) {
  return StoredJSONWriter(stored, out).WriteDocument(1);
}

}  // namespace corvane
