// Little-endian integers and length-prefixed bytes appended to and read from
// the buffers of the replicated formats (log entries, Raft snapshots).
// ByteReader never reads past the end: each Get fails instead, leaving the
// value unset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/base/endian.h"

namespace corvane {

template <typename T>
void AppendLE(std::string* out, T value) {
  char bytes[sizeof(T)];
  PutLE<T>(bytes, value);
  out->append(bytes, sizeof(T));
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  template <typename T>
  bool Get(T* value) {
    if (in_.size() < sizeof(T)) return false;
    *value = GetLE<T>(in_.data());
    in_.remove_prefix(sizeof(T));
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    std::string_view view;
    if (!View(n, &view)) return false;
    out->assign(view);
    return true;
  }
  bool View(size_t n, std::string_view* out) {
    if (in_.size() < n) return false;
    *out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // True when what is left is padding: fewer than 8 bytes, all zero.
  bool Padding() const {
    return in_.size() < 8 && in_.find_first_not_of('\0') == std::string_view::npos;
  }
  size_t Left() const { return in_.size(); }

 private:
  std::string_view in_;
};

}  // namespace corvane
