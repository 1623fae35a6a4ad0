// Feeds arbitrary bytes to the frame reader and to every record decoder.
// A record that decodes must encode and decode again to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/protocol/frame.h"
#include "corvane/protocol/records.h"

namespace {

using namespace corvane::protocol;

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  corvane::Result<size_t> ReadSome(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  corvane::Status WriteAll(std::string_view, std::string_view) override {
    return corvane::Status::OK();
  }

 private:
  std::string_view data_;
};

template <typename R>
void RoundTrip(std::string_view body, corvane::Result<R> (*decode)(std::string_view),
               std::string (*encode)(const R&)) {
  corvane::Result<R> first = decode(body);
  if (!first.ok()) return;
  std::string text = encode(*first);
  corvane::Result<R> second = decode(text);
  if (!second.ok() || encode(*second) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MemoryStream stream(input);
  while (ReadMessage(stream).ok()) {
  }
  RoundTrip(input, DecodeQueryRequest, EncodeQueryRequest);
  RoundTrip(input, DecodeInsertRequest, EncodeInsertRequest);
  RoundTrip(input, DecodeUpdateRequest, EncodeUpdateRequest);
  RoundTrip(input, DecodeDeleteRequest, EncodeDeleteRequest);
  RoundTrip(input, DecodeCommandRequest, EncodeCommandRequest);
  RoundTrip(input, DecodeCreateIndexRequest, EncodeCreateIndexRequest);
  RoundTrip(input, DecodeDropIndexRequest, EncodeDropIndexRequest);
  RoundTrip(input, DecodeAggregateRequest, EncodeAggregateRequest);
  RoundTrip(input, DecodeBeginTxRequest, EncodeBeginTxRequest);
  RoundTrip(input, DecodeCommitTxRequest, EncodeCommitTxRequest);
  RoundTrip(input, DecodeAbortTxRequest, EncodeAbortTxRequest);
  RoundTrip(input, DecodeAuthRequest, EncodeAuthRequest);
  RoundTrip(input, DecodeStatsRequest, EncodeStatsRequest);
  RoundTrip(input, DecodeReplyResponse, EncodeReplyResponse);
  return 0;
}
