#include "corvane/engine/stored_json.h"

#include <bit>
#include <charconv>
#include <cstdint>

#include "corvane/engine/stored_form_reader.h"
#include "corvane/json/json_reader.h"  // kMaxJSONDepth
#include "corvane/json/json_writer.h"
#include "corvane/types/type_code.h"

namespace corvane {
namespace {

// Walks one stored form front to back, writing each value as it is read.
// Depths count as the tree writer counts them (the top level is 1), so that
// both refuse the same documents.
class StoredJSONWriter {
 public:
  StoredJSONWriter(std::string_view stored, std::string* out) : in_(stored), out_(out) {}

  Status WriteDocument(int depth) {
    if (depth > kMaxJSONDepth) return ErrTooDeeplyNested;
    const uint32_t count = in_.Varint();
    out_->push_back('{');
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out_->push_back(',');
      const uint8_t kind = in_.Byte();
      AppendJSONString(in_.SizedBytes(), out_);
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
        return AppendJSONDouble(std::bit_cast<double>(in_.Fixed<uint64_t>()), out_);
      case TypeInt32:
        AppendInteger(in_.Fixed<int32_t>());
        return Status::OK();
      case TypeInt64:
        AppendInteger(in_.Fixed<int64_t>());
        return Status::OK();
      case TypeString:
        AppendJSONString(in_.SizedBytes(), out_);
        return Status::OK();
      case TypeBoolean:
        out_->append(in_.Byte() != 0 ? "true" : "false");
        return Status::OK();
      case TypeDateTime:
        return AppendJSONDateTime(in_.Fixed<int64_t>(), JSONDateForm::kReply, out_);
      case TypeObjectID:
        AppendJSONObjectID(in_.ObjectId(), out_);
        return Status::OK();
      case TypeBinary:
        in_.Byte();  // the subtype, which JSON does not show
        AppendJSONBinary(in_.SizedBytes(), out_);
        return Status::OK();
      case TypeDocument:
        in_.Varint();  // the size, for walks that skip
        return WriteDocument(depth + 1);
      case TypeArray:
        in_.Varint();
        return WriteArray(depth + 1);
      default:  // null, and the kinds without a JSON form (as for the tree writer)
        in_.SkipValue(kind);
        break;
    }
    out_->append("null");
    return Status::OK();
  }

  Status WriteArray(int depth) {
    if (depth > kMaxJSONDepth) return ErrTooDeeplyNested;
    const uint32_t count = in_.Varint();
    out_->push_back('[');
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out_->push_back(',');
      CORVANE_RETURN_IF_ERROR(WriteValue(in_.Byte(), depth));
    }
    out_->push_back(']');
    return Status::OK();
  }

  template <typename Int>
  void AppendInteger(Int i) {
    char buf[24];
    out_->append(buf, std::to_chars(buf, buf + sizeof(buf), i).ptr);
  }

  StoredFormReader in_;
  std::string* out_;
};

}  // namespace

Status AppendReplyJSONFromStored(std::string_view stored, std::string* out) {
  return StoredJSONWriter(stored, out).WriteDocument(1);
}

}  // namespace corvane
