#include "corvane/engine/stored_json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "corvane/engine/stored_form_reader.h"
#include "corvane/json/json_reader.h"  // kMaxJSONDepth
#include "corvane/json/json_writer.h"
#include "corvane/types/double_format.h"
#include "corvane/types/type_code.h"

namespace corvane {
namespace {

// Appends to a string through a raw cursor: each write first makes room for
// the most it can take, so that bytes are stored without a check apiece.
// The string runs past the cursor while writing; Close cuts it back to what
// was written, for the end and for writers that append by themselves.
class Cursor {
 public:
  explicit Cursor(std::string* out) : out_(out) { Open(); }

  std::string* Out() { return out_; }
  // Room for `n` bytes at the cursor.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - w_) < n) Grow(n);
    return w_;
  }
  void MoveTo(char* w) { w_ = w; }
  void Put(char c) {
    *Room(1) = c;
    ++w_;
  }
  void Put(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    w_ += text.size();
  }

  void Close() { out_->resize(static_cast<size_t>(w_ - out_->data())); }
  void Open() {
    const size_t used = out_->size();
    out_->resize(used + kFirstRoom);
    Place(used);
  }

 private:
  static constexpr size_t kFirstRoom = 256;

  void Grow(size_t n) {
    const size_t used = static_cast<size_t>(w_ - out_->data());
    out_->resize(std::max(used + n, 2 * out_->size()));
    Place(used);
  }
  void Place(size_t used) {
    w_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }

  std::string* out_;
  char* w_ = nullptr;
  char* end_ = nullptr;
};

// Walks one stored form front to back, writing each value as it is read.
// Depths count as the tree writer counts them (the top level is 1), so that
// both refuse the same documents.
class StoredJSONWriter {
 public:
  StoredJSONWriter(std::string_view stored, JSONDateForm form, std::string* out)
      : in_(stored), out_(out), form_(form) {}

  Status Write() {
    Status status = WriteDocument(1);
    out_.Close();
    return status;
  }

 private:
  Status WriteDocument(int depth) {
    if (depth > kMaxJSONDepth) return kErrTooDeeplyNested;
    const uint32_t count = in_.Varint();
    if (count == 1 && form_ == JSONDateForm::kRecord && Escaped()) {
      out_.Put("{\"$doc\":");
      CORVANE_RETURN_IF_ERROR(WriteFields(count, depth));
      out_.Put('}');
      return Status::OK();
    }
    return WriteFields(count, depth);
  }

  Status WriteFields(uint32_t count, int depth) {
    out_.Put('{');
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out_.Put(',');
      const uint8_t kind = in_.Byte();
      WriteString(in_.SizedBytes());
      out_.Put(':');
      CORVANE_RETURN_IF_ERROR(WriteValue(kind, depth));
    }
    out_.Put('}');
    return Status::OK();
  }

  // Whether the single field ahead has a name the log record form escapes.
  bool Escaped() const {
    StoredFormReader ahead = in_;
    ahead.Byte();  // its kind
    return IsJSONEscapedName(ahead.SizedBytes());
  }

  Status WriteValue(uint8_t kind, int depth) {
    switch (kind) {
      case kTypeDouble: {
        const double d = std::bit_cast<double>(in_.Fixed<uint64_t>());
        if (!std::isfinite(d))
          return ByAppending([d](std::string* out) { return AppendJSONDouble(d, out); });
        out_.MoveTo(WriteFiniteDouble(d, kJSONNotation, out_.Room(kMaxFiniteDoubleBytes)));
        return Status::OK();
      }
      case kTypeInt32:
        WriteInteger(in_.Fixed<int32_t>());
        return Status::OK();
      case kTypeInt64:
        WriteInteger(in_.Fixed<int64_t>());
        return Status::OK();
      case kTypeString:
        WriteString(in_.SizedBytes());
        return Status::OK();
      case kTypeBoolean:
        out_.Put(in_.Byte() != 0 ? std::string_view("true") : std::string_view("false"));
        return Status::OK();
      case kTypeDateTime: {
        const int64_t millis = in_.Fixed<int64_t>();
        return ByAppending(
            [millis, this](std::string* out) { return AppendJSONDateTime(millis, form_, out); });
      }
      case kTypeObjectID:
        out_.MoveTo(WriteJSONObjectID(in_.ObjectId(), out_.Room(kJSONObjectIDBytes)));
        return Status::OK();
      case kTypeBinary: {
        in_.Byte();  // the subtype, which JSON does not show
        const std::string_view bytes = in_.SizedBytes();
        return ByAppending([bytes, this](std::string* out) {
          AppendJSONBinary(bytes, form_, out);
          return Status::OK();
        });
      }
      case kTypeDocument:
        in_.Varint();  // the size, for walks that skip
        return WriteDocument(depth + 1);
      case kTypeArray:
        in_.Varint();
        return WriteArray(depth + 1);
      default:  // null, and the kinds without a JSON form (as for the tree writer)
        in_.SkipValue(kind);
        break;
    }
    out_.Put("null");
    return Status::OK();
  }

  Status WriteArray(int depth) {
    if (depth > kMaxJSONDepth) return kErrTooDeeplyNested;
    const uint32_t count = in_.Varint();
    out_.Put('[');
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out_.Put(',');
      CORVANE_RETURN_IF_ERROR(WriteValue(in_.Byte(), depth));
    }
    out_.Put(']');
    return Status::OK();
  }

  // Long texts go through the appending writer, which makes room a slice
  // at a time.
  void WriteString(std::string_view text) {
    if (text.size() > kJSONStringSliceBytes) {
      (void)ByAppending([text](std::string* out) {
        AppendJSONString(text, out);
        return Status::OK();
      });
      return;
    }
    out_.MoveTo(WriteJSONString(text, out_.Room(MaxJSONStringBytes(text.size()))));
  }

  template <typename Int>
  void WriteInteger(Int i) {
    constexpr size_t kMaxDigits = 20;  // and a sign
    char* w = out_.Room(kMaxDigits + 1);
    out_.MoveTo(std::to_chars(w, w + kMaxDigits + 1, i).ptr);
  }

  // For the rare kinds whose writers append by themselves.
  template <typename Append>
  Status ByAppending(const Append& append) {
    out_.Close();
    Status status = append(out_.Out());
    out_.Open();
    return status;
  }

  StoredFormReader in_;
  Cursor out_;
  const JSONDateForm form_;
};

}  // namespace

Status AppendJSONFromStored(std::string_view stored, JSONDateForm form, std::string* out) {
  return StoredJSONWriter(stored, form, out).Write();
}

Status AppendReplyJSONFromStored(std::string_view stored, std::string* out) {
  return AppendJSONFromStored(stored, JSONDateForm::kReply, out);
}

}  // namespace corvane
