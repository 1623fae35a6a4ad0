// Frame reading and the decoding of every request and reply record.
//
// The input is read twice: as the byte stream a peer sends, delivered in
// uneven pieces, and as one frame body. Every frame read from the stream
// is written back and must read back the same. Each body (the input's and
// every frame's) is decoded as every record kind; a record decoded
// successfully must encode into a body that decodes to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/protocol/frame.h"
#include "corvane/protocol/records.h"
#include "fuzz_check.h"

using namespace corvane;
using namespace corvane::protocol;

namespace {

// Hands out the input in pieces of 1 to 13 bytes, then ends.
class PieceStream : public ByteStream {
 public:
  explicit PieceStream(std::string_view data) : data_(data) {}

  Result<size_t> ReadSome(char* buf, size_t n) override {
    if (data_.empty()) return size_t{0};
    size_t piece = std::min({n, data_.size(), 1 + (calls_++ * 7) % 13});
    std::memcpy(buf, data_.data(), piece);
    data_.remove_prefix(piece);
    return piece;
  }
  Status WriteAll(std::string_view head, std::string_view body) override {
    written_.append(head);
    written_.append(body);
    return Status::OK();
  }
  const std::string& Written() const { return written_; }

 private:
  std::string_view data_;
  size_t calls_ = 0;
  std::string written_;
};

template <class Record>
void CheckRecord(std::string_view body, Result<Record> (*decode)(std::string_view),
                 std::string (*encode)(const Record&)) {
  Result<Record> record = decode(body);
  if (!record.Ok()) return;
  std::string encoded = encode(*record);
  Result<Record> again = decode(encoded);
  FUZZ_CHECK(again.Ok(), encoded.c_str());
  FUZZ_CHECK(encode(*again) == encoded, encoded.c_str());
}

void CheckEveryRecord(std::string_view body) {
  CheckRecord(body, DecodeQueryRequest, EncodeQueryRequest);
  CheckRecord(body, DecodeInsertRequest, EncodeInsertRequest);
  CheckRecord(body, DecodeUpdateRequest, EncodeUpdateRequest);
  CheckRecord(body, DecodeDeleteRequest, EncodeDeleteRequest);
  CheckRecord(body, DecodeCommandRequest, EncodeCommandRequest);
  CheckRecord(body, DecodeCreateIndexRequest, EncodeCreateIndexRequest);
  CheckRecord(body, DecodeDropIndexRequest, EncodeDropIndexRequest);
  CheckRecord(body, DecodeAggregateRequest, EncodeAggregateRequest);
  CheckRecord(body, DecodeBeginTxRequest, EncodeBeginTxRequest);
  CheckRecord(body, DecodeCommitTxRequest, EncodeCommitTxRequest);
  CheckRecord(body, DecodeAbortTxRequest, EncodeAbortTxRequest);
  CheckRecord(body, DecodeAuthRequest, EncodeAuthRequest);
  CheckRecord(body, DecodeStatsRequest, EncodeStatsRequest);
  CheckRecord(body, DecodeReplyResponse, EncodeReplyResponse);
}

void CheckFrameRoundTrip(Message msg) {
  const std::string body = msg.body;
  const MsgHeader header = msg.header;
  PieceStream out("");
  FUZZ_CHECK(WriteMessage(out, &msg).Ok(), "write of a frame that was read");
  PieceStream in(out.Written());
  Result<Message> again = ReadMessage(in);
  FUZZ_CHECK(again.Ok(), "reread");
  FUZZ_CHECK(again->body == body, "body changed");
  FUZZ_CHECK(again->header.message_length == header.message_length &&
                 again->header.request_id == header.request_id &&
                 again->header.response_to == header.response_to &&
                 again->header.op_code == header.op_code,
             "header changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckEveryRecord(input);

  PieceStream stream(input);
  for (;;) {
    Result<Message> msg = ReadMessage(stream);
    if (!msg.Ok()) break;
    CheckEveryRecord(msg->body);
    CheckFrameRoundTrip(std::move(*msg));
  }
  return 0;
}
