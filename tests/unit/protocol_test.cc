/*
 * Checks the wire framing and the JSON records carried in message bodies. Framing tests drive
 * ReadMessage, FrameReader and WriteMessage through two scripted ByteStream fakes and through real
 * sockets from socketpair. They cover a 16-byte little-endian header whose length counts itself,
 * bodies bounded by kMaxBodySize, a clean end told apart from a cut-off frame by status code, and
 * timed-out reads that resume the same frame. Record tests pin the exact encoded bytes, with
 * binary fields in base64 and keys in a fixed order. They also cover how decoding treats key case,
 * nulls, unknown keys and integers that do not fit.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/base64.h"
#include "corvane/protocol/frame.h"
#include "corvane/protocol/op_code.h"
#include "corvane/protocol/records.h"

namespace corvane::protocol {
namespace {

// Serves `data` a few bytes at a time, then a fixed number of filler
// bytes (so that huge frames need no huge input), then the end.
class ScriptedStream : public ByteStream {
 public:
  // filler is how many 'x' bytes follow data before ReadSome reports the end by returning 0.
  explicit ScriptedStream(std::string data, size_t filler = 0)
      : data_(std::move(data)), filler_(filler) {}

  Result<size_t> ReadSome(char* buf, size_t n) override {
    if (pos_ < data_.size()) {
      // At most three bytes per read, so every header and body is assembled from several partial
      // reads.
      size_t k = std::min({n, data_.size() - pos_, size_t{3}});
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Once data is spent, filler bytes are served in whole requested chunks; when filler_ reaches
    // zero this returns 0, the end of the stream.
    size_t k = std::min(n, filler_);
    std::memset(buf, 'x', k);
    filler_ -= k;
    return k;
  }
  // Records head then body in one string, so tests can compare the exact bytes a frame would put
  // on the wire.
  Status WriteAll(std::string_view head, std::string_view body) override {
    written_.append(head).append(body);
    return Status::OK();
  }
  const std::string& Written() const { return written_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t filler_;
  std::string written_;
};

// Builds only the encoded header; length is written as given, so tests can make frames whose
// length disagrees with the bytes that follow.
std::string Header(int32_t length, int32_t request_id = 7, int32_t response_to = 0,
                   int32_t op = kOpQuery) {
  char buf[kMsgHeaderLen];
  EncodeHeader(MsgHeader{length, request_id, response_to, op}, buf);
  return std::string(buf, kMsgHeaderLen);
}

TEST(FrameTest, HeaderIsLittleEndian) {
  std::string h = Header(0x01020304, -2, 5, kOpReply);
  // Each field takes four bytes, lowest first: 0x01020304 becomes 04 03 02 01, and -2 becomes fe
  // ff ff ff in two's complement.
  EXPECT_EQ(h, std::string("\x04\x03\x02\x01\xfe\xff\xff\xff\x05\0\0\0\x01\0\0\0", 16));
  MsgHeader back = DecodeHeader(h.data());
  EXPECT_EQ(back.message_length, 0x01020304);
  EXPECT_EQ(back.request_id, -2);
  EXPECT_EQ(back.response_to, 5);
  EXPECT_EQ(back.op_code, kOpReply);
}

// Serves its pieces one per read, a timed-out read after each.
class TimingOutStream : public ByteStream {
 public:
  explicit TimingOutStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    // After each whole piece one read fails as timed out, so a frame spread over pieces meets a
    // timeout between each of them.
    if (timeout_next_) {
      timeout_next_ = false;
      return TimedOut();
    }
    // All pieces are served and the trailing timeout given, so 0 now means the end of the stream.
    if (next_ == pieces_.size()) return size_t{0};
    std::string& piece = pieces_[next_];
    const size_t k = std::min(n, piece.size());
    std::memcpy(buf, piece.data(), k);
    piece.erase(0, k);
    // timeout_next_ is set only once a piece is used up, so a piece larger than n is served over
    // several reads with no timeout inside it.
    if (piece.empty()) {
      ++next_;
      timeout_next_ = true;
    }
    return k;
  }
  Status WriteAll(std::string_view, std::string_view) override { return Status::OK(); }

 private:
  // Builds the error by reading from a real socket whose peer sends nothing and whose receive
  // timeout is 1000 microseconds, so the status carries the same code SocketStream gives on a
  // timeout.
  static Result<size_t> TimedOut() {
    // The socket stream's own error for a read that timed out.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval tv{0, 1000};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    Result<size_t> r = SocketStream(fds[0]).ReadSome(&c, 1);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool timeout_next_ = false;
};

// A frame that arrives in pieces with timed-out reads between them is
// assembled across the calls; a body over the bound is dropped unkept.
TEST(FrameTest, FrameReaderResumesAfterTimeoutsAndSkipsBodiesOverItsBound) {
  const std::string big(100, 'b');
  // Pieces: the first frame's first three header bytes; the rest of its header with four body
  // bytes; its last three body bytes; then a second frame with a 100-byte body, split 40 and 60.
  TimingOutStream stream({Header(16 + 7, 3, 0, kOpInsert).substr(0, 3),
                          Header(16 + 7, 3, 0, kOpInsert).substr(3) + "{\"a\"", ":1}",
                          Header(16 + 100, 4, 0, kOpAuth) + big.substr(0, 40), big.substr(40)});
  FrameReader reader;
  int timeouts = 0;
  // Retries Next on each timeout and counts them, returning any success or other error; the reader
  // keeps the partial frame between calls.
  auto next = [&](uint32_t bound) {
    for (;;) {
      Result<Message> msg = reader.Next(stream, bound);
      if (msg.Ok() || !msg.GetStatus().IsTimedOut()) return msg;
      ++timeouts;
    }
  };
  Result<Message> first = next(kMaxBodySize);
  ASSERT_TRUE(first.Ok()) << first.GetStatus().Message();
  EXPECT_EQ(first->body, "{\"a\":1}");
  EXPECT_EQ(first->skipped_body, 0u);
  // Two timeouts fall inside the first frame, after its first and second pieces; the one after the
  // third piece comes only on the next call.
  EXPECT_EQ(timeouts, 2);
  Result<Message> second = next(64);
  ASSERT_TRUE(second.Ok()) << second.GetStatus().Message();
  EXPECT_EQ(second->header.op_code, kOpAuth);
  EXPECT_EQ(second->body, "");
  // The 100-byte body is over the bound of 64, so it is read and dropped: the body comes back
  // empty and skipped_body gives its size.
  EXPECT_EQ(second->skipped_body, 100u);
  // Started is false after a whole frame, skipped body included, so no partial frame is left
  // behind.
  EXPECT_FALSE(reader.Started());
  // The last piece's timeout is retried, then the empty read ends the stream.
  EXPECT_TRUE(next(kMaxBodySize).GetStatus().IsEndOfStream());
}

TEST(FrameTest, ReadsFrameInPieces) {
  ScriptedStream stream(Header(16 + 7, 3, 0, kOpInsert) + "{\"a\":1}" + Header(16, 4));
  Result<Message> first = ReadMessage(stream);
  ASSERT_TRUE(first.Ok()) << first.GetStatus().Message();
  EXPECT_EQ(first->header.request_id, 3);
  EXPECT_EQ(first->header.op_code, kOpInsert);
  EXPECT_EQ(first->body, "{\"a\":1}");
  // Nothing in this frame carries a database name, so it stays empty.
  EXPECT_TRUE(first->database.empty());
  Result<Message> second = ReadMessage(stream);
  ASSERT_TRUE(second.Ok());
  // A length of exactly 16 is a header with an empty body.
  EXPECT_EQ(second->body, "");
  Status end = ReadMessage(stream).GetStatus();
  EXPECT_TRUE(end.IsEndOfStream()) << end.Message();
}

TEST(FrameTest, RejectsOutOfRangeLengths) {
  // Lengths under the 16-byte header and over kMaxMessageSize are refused; 50331649 is one over
  // the largest length WriteMessage accepts below. The filler keeps the stream open, so the error
  // comes from the length check and not from running out of bytes.
  for (int32_t length : {15, 0, -1, -16, INT32_MIN, 50331649, INT32_MAX}) {
    ScriptedStream stream(Header(length), /*filler=*/100);
    Status s = ReadMessage(stream).GetStatus();
    EXPECT_EQ(s.Message(), "invalid message length: " + std::to_string(length));
  }
}

TEST(FrameTest, AcceptsLargestFrame) {
  // Filler supplies the whole kMaxBodySize body as 'x' bytes, so the largest frame needs no large
  // input string.
  ScriptedStream stream(Header(kMaxMessageSize), kMaxBodySize);
  Result<Message> msg = ReadMessage(stream);
  ASSERT_TRUE(msg.Ok()) << msg.GetStatus().Message();
  EXPECT_EQ(msg->body.size(), kMaxBodySize);
}

// The stream may end cleanly before a header or right after a whole header
// whose body is not empty; the error is recognised by its code, also after
// wrapping, and never by its text.
TEST(FrameTest, EndBeforeHeaderOrBodyIsTheEndOfStream) {
  // Empty input, a header claiming 4 body bytes, and one claiming 7, with no body after either.
  for (const std::string& input : {std::string(), Header(20), Header(16 + 7)}) {
    ScriptedStream stream(input);
    Status s = ReadMessage(stream).GetStatus();
    EXPECT_TRUE(s.IsEndOfStream()) << s.Message();
    // Wrap adds text but keeps the end-of-stream code.
    EXPECT_TRUE(s.Wrap("read error").IsEndOfStream());
  }
  // The same text under a generic error code is not taken for the end of stream.
  EXPECT_FALSE(Status::Error("end of stream").IsEndOfStream());
  EXPECT_FALSE(Status::OK().IsEndOfStream());
}

TEST(FrameTest, EndInsideFrameIsUnexpected) {
  // Ends inside the header (5 of 16 bytes), inside a 4-byte body (after 2 bytes), and inside a
  // 70000-byte body after 65536 bytes.
  for (const std::string& input :
       {Header(20).substr(0, 5), Header(20) + "ab", Header(16 + 70000) + std::string(65536, 'x')}) {
    ScriptedStream stream(input);
    Status s = ReadMessage(stream).GetStatus();
    EXPECT_EQ(s.Message(), "unexpected end of stream");
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_FALSE(s.IsEndOfStream());
  }
}

TEST(FrameTest, WriteSetsLengthAndRefusesOversizedFrames) {
  ScriptedStream stream("");
  Message msg;
  msg.header = MsgHeader{0, 1, 0, kOpStats};
  msg.database = "ignored";
  msg.body = "{}";
  // WriteMessage sets message_length to 16 plus the body size, here 18, and writes no database
  // name.
  ASSERT_TRUE(WriteMessage(stream, &msg).Ok());
  EXPECT_EQ(msg.header.message_length, 18);
  EXPECT_EQ(stream.Written(), Header(18, 1, 0, kOpStats) + "{}");

  // A body of kMaxBodySize + 1 makes a frame one over kMaxMessageSize; it is refused before any
  // byte is written, and the header's length keeps its last value.
  msg.body.assign(kMaxBodySize + 1, 'x');
  Status s = WriteMessage(stream, &msg);
  EXPECT_EQ(s.Message(), "message too large: 50331649");
  EXPECT_EQ(stream.Written().size(), 18u);  // nothing more sent
  EXPECT_EQ(msg.header.message_length, 18);

  msg.body.pop_back();
  EXPECT_TRUE(WriteMessage(stream, &msg).Ok());
  // One byte less is accepted with a length of exactly kMaxMessageSize, so kMaxMessageSize equals
  // kMaxBodySize plus the 16-byte header.
  EXPECT_EQ(msg.header.message_length, static_cast<int32_t>(kMaxMessageSize));
}

TEST(FrameTest, SocketStreamRoundTripAndClosedPeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketStream a(fds[0]), b(fds[1]);
  Message msg;
  msg.header.op_code = kOpAuth;
  msg.body = "{\"Username\":\"u\"}";
  ASSERT_TRUE(WriteMessage(a, &msg).Ok());
  Result<Message> got = ReadMessage(b);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got->body, msg.body);
  EXPECT_EQ(got->header.message_length, msg.header.message_length);

  close(fds[1]);
  // With the peer closed, a read sees an orderly end, reported as end of stream.
  EXPECT_TRUE(ReadMessage(a).GetStatus().IsEndOfStream());
  Status write = WriteMessage(a, &msg);  // must not raise SIGPIPE
  EXPECT_FALSE(write.Ok());
  // rfind at position 0 checks that the message begins with "write: ".
  EXPECT_EQ(write.Message().rfind("write: ", 0), 0u) << write.Message();
  close(fds[0]);
}

// Frames sent back to back arrive in one read; the reader must hand them
// out one by one, keep the bytes of the next, and pass a body larger than
// its buffer through whole, whatever was buffered before it.
TEST(FrameTest, ReadAheadStreamSplitsPipelinedFramesOfEverySize) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Sizes around kReadAheadBytes: a frame that fills the buffer exactly with its header, one just
  // over, one five times its size, and small frames on either side so that large bodies follow
  // already buffered bytes.
  const std::vector<size_t> sizes = {0,
                                     1,
                                     300,
                                     ReadAheadSocketStream::kReadAheadBytes - 16,
                                     ReadAheadSocketStream::kReadAheadBytes + 5,
                                     7,
                                     5 * ReadAheadSocketStream::kReadAheadBytes,
                                     2};
  std::string wire;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Message msg;
    msg.header.op_code = kOpQuery;
    // Each body uses its own letter, so a byte handed to the wrong frame shows up as a mismatch.
    msg.body.assign(sizes[i], static_cast<char>('a' + i));
    // The frames are encoded by WriteMessage into a sink, so the wire holds real headers back to
    // back.
    ScriptedStream sink("");
    ASSERT_TRUE(WriteMessage(sink, &msg).Ok());
    wire += sink.Written();
  }
  // The writer runs on its own thread so that a wire larger than the socket buffer cannot block
  // before the reader starts.
  std::thread writer([&] {
    SocketStream out(fds[1]);
    EXPECT_TRUE(out.WriteAll(wire, "").Ok());
    // Closing the write end lets the reader see the end of stream after the last frame.
    close(fds[1]);
  });
  ReadAheadSocketStream in(fds[0]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    Result<Message> got = ReadMessage(in);
    ASSERT_TRUE(got.Ok()) << got.GetStatus().Message();
    EXPECT_EQ(got->body, std::string(sizes[i], static_cast<char>('a' + i))) << i;
  }
  EXPECT_TRUE(ReadMessage(in).GetStatus().IsEndOfStream());
  writer.join();
  close(fds[0]);
}

TEST(RecordsTest, EncodesKeysInOrderWithNullAndBase64) {
  QueryRequest q;
  q.database = "db";
  q.collection = "c<1>";
  q.filter = "{}";
  q.sort = "";
  q.skip = -1;
  q.limit = 5;
  EXPECT_EQ(EncodeQueryRequest(q),
            "{\"Database\":\"db\",\"Collection\":\"c\\u003c1\\u003e\",\"Filter\":\"e30=\","
            "\"Sort\":\"\",\"Projection\":null,\"Skip\":-1,\"Limit\":5}");
  // "Typed" is written only when set, so that the bodies above keep their bytes.
  q.typed = true;
  const std::string typed = EncodeQueryRequest(q);
  EXPECT_TRUE(typed.ends_with(",\"Limit\":5,\"Typed\":true}")) << typed;
  EXPECT_TRUE(DecodeQueryRequest(typed)->typed);
  EXPECT_FALSE(DecodeQueryRequest("{\"Limit\":5}")->typed);
  // Fields in order: database, collection, an unset pipeline written as null, and typed.
  AggregateRequest a{"d", "c", std::nullopt, true};
  EXPECT_EQ(EncodeAggregateRequest(a),
            "{\"Database\":\"d\",\"Collection\":\"c\",\"Pipeline\":null,\"Typed\":true}");
  EXPECT_EQ(EncodeStatsRequest(StatsRequest{}), "{}");
  // ErrorReply gives a record with OK 0 and only the error text set; its unset Documents list is
  // written as null.
  EXPECT_EQ(EncodeReplyResponse(ErrorReply("boom")),
            "{\"OK\":0,\"N\":0,\"CursorID\":0,\"Documents\":null,\"ErrorMessage\":\"boom\"}");
  ReplyResponse ok;
  ok.ok = 1;
  // Each document is base64 on its own, and an empty document stays an empty string.
  ok.documents = std::vector<std::string>{"{\"a\":1}", ""};
  EXPECT_EQ(EncodeReplyResponse(ok),
            "{\"OK\":1,\"N\":0,\"CursorID\":0,\"Documents\":[\"eyJhIjoxfQ==\",\"\"],"
            "\"ErrorMessage\":\"\"}");
  CommitTxRequest c{"db", UINT64_MAX};
  // A 64-bit transaction id is written as a full integer, here UINT64_MAX with all its digits.
  EXPECT_EQ(EncodeCommitTxRequest(c), "{\"Database\":\"db\",\"TxID\":18446744073709551615}");
  UpdateRequest u{"d", "c", std::nullopt, "{\"$set\":{}}", true};
  EXPECT_EQ(EncodeUpdateRequest(u),
            "{\"Database\":\"d\",\"Collection\":\"c\",\"Filter\":null,"
            "\"Update\":\"eyIkc2V0Ijp7fX0=\",\"Multi\":true}");
}

// Documents rendered straight into wire form encode exactly as the same
// texts given as a list, and decode back to them.
TEST(RecordsTest, RenderedDocumentsEncodeLikeTheirTexts) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"{\"a\":1}", "", "{}"}, {std::string(1000, 'x'), "{\"\u00e9\":\"<>\"}"}};
  for (const std::vector<std::string>& texts : lists) {
    ReplyResponse listed;
    listed.ok = 1;
    listed.n = static_cast<int32_t>(texts.size());
    listed.documents = texts;
    ReplyResponse rendered = listed;
    rendered.documents.reset();
    // rendered takes the place of documents: the same texts are added one by one into wire form
    // instead of being held as a list.
    rendered.rendered.emplace();
    // A size guess, however wild, only makes room, and within a bound.
    rendered.rendered->Reserve(SIZE_MAX, SIZE_MAX);
    rendered.rendered->Reserve(texts.size(), 8);
    for (const std::string& text : texts) rendered.rendered->Add(text);
    EXPECT_EQ(rendered.rendered->Size(), texts.size());
    const std::string body = EncodeReplyResponse(rendered);
    // The rendered and listed forms must give the same bytes, and decoding that body fills
    // documents, not rendered.
    EXPECT_EQ(body, EncodeReplyResponse(listed));
    Result<ReplyResponse> decoded = DecodeReplyResponse(body);
    ASSERT_TRUE(decoded.Ok()) << decoded.GetStatus().Message();
    EXPECT_EQ(decoded->documents, listed.documents);
    EXPECT_FALSE(decoded->rendered.has_value());
  }
}

TEST(RecordsTest, RoundTripsEveryRecord) {
  QueryRequest q{"d", "c", "{\"x\":1}", std::nullopt, "", 2, 3};
  Result<QueryRequest> q2 = DecodeQueryRequest(EncodeQueryRequest(q));
  ASSERT_TRUE(q2.Ok()) << q2.GetStatus().Message();
  EXPECT_EQ(q2->filter, q.filter);
  // An unset sort comes back unset, while the empty projection comes back as an empty string.
  EXPECT_EQ(q2->sort, std::nullopt);
  EXPECT_EQ(q2->projection, std::string());
  EXPECT_EQ(q2->skip, 2);
  EXPECT_EQ(q2->limit, 3);

  InsertRequest ins{"d", "c", std::vector<std::string>{"{}", "{\"a\":\"\xc3\xa9\"}"}};
  EXPECT_EQ(DecodeInsertRequest(EncodeInsertRequest(ins))->documents, ins.documents);
  DeleteRequest del{"d", "c", "{}", true};
  EXPECT_TRUE(DecodeDeleteRequest(EncodeDeleteRequest(del))->just_one);
  CommandRequest cmd{"admin", "ping", "null"};
  EXPECT_EQ(DecodeCommandRequest(EncodeCommandRequest(cmd))->args, "null");
  CreateIndexRequest ci{"d", "c", "i", "{\"a\":1}", true};
  Result<CreateIndexRequest> ci2 = DecodeCreateIndexRequest(EncodeCreateIndexRequest(ci));
  EXPECT_EQ(ci2->name, "i");
  EXPECT_TRUE(ci2->unique);
  EXPECT_EQ(DecodeDropIndexRequest(EncodeDropIndexRequest({"d", "c", "i"}))->name, "i");
  EXPECT_EQ(DecodeAggregateRequest(EncodeAggregateRequest({"d", "c", "[]"}))->pipeline, "[]");
  EXPECT_EQ(DecodeBeginTxRequest(EncodeBeginTxRequest({"d"}))->database, "d");
  EXPECT_EQ(DecodeAbortTxRequest(EncodeAbortTxRequest({"d", 1ULL << 60}))->tx_id, 1ULL << 60);
  EXPECT_EQ(DecodeAuthRequest(EncodeAuthRequest({"u", "p\"w"}))->password, "p\"w");
  ReplyResponse r;
  r.ok = 1;
  r.n = -4;
  r.cursor_id = INT64_MIN;
  // An empty but set list encodes as [] and decodes as a present empty list, unlike an unset one,
  // which is null.
  r.documents = std::vector<std::string>{};
  Result<ReplyResponse> r2 = DecodeReplyResponse(EncodeReplyResponse(r));
  ASSERT_TRUE(r2.Ok());
  EXPECT_EQ(r2->n, -4);
  EXPECT_EQ(r2->cursor_id, INT64_MIN);
  ASSERT_TRUE(r2->documents.has_value());
  EXPECT_TRUE(r2->documents->empty());
}

TEST(RecordsTest, DecodeMatchesKeysIgnoringCaseAndSkipsUnknownOnes) {
  Result<QueryRequest> q = DecodeQueryRequest(
      R"({"database":"d","COLLECTION":"c","fIlTeR":null,"limit":4,"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(q.Ok()) << q.GetStatus().Message();
  EXPECT_EQ(q->database, "d");
  EXPECT_EQ(q->collection, "c");
  EXPECT_EQ(q->filter, std::nullopt);
  EXPECT_EQ(q->limit, 4);
  // Null leaves a field at its zero value; missing keys too.
  Result<ReplyResponse> r = DecodeReplyResponse(R"({"ok":1,"ErrorMessage":null})");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->ok, 1);
  EXPECT_EQ(r->error_message, "");
  EXPECT_FALSE(r->documents.has_value());
  // A null list element becomes an empty text.
  Result<InsertRequest> ins = DecodeInsertRequest(R"({"Documents":["e30=",null]})");
  ASSERT_TRUE(ins.Ok());
  EXPECT_EQ(ins->documents, (std::vector<std::string>{"{}", ""}));
}

TEST(RecordsTest, StatsBodyMustBeObjectOrNull) {
  EXPECT_TRUE(DecodeStatsRequest("{}").Ok());
  EXPECT_TRUE(DecodeStatsRequest(" null ").Ok());
  // An array body is refused with a message naming its kind; an empty body is not JSON at all.
  EXPECT_EQ(DecodeStatsRequest("[]").GetStatus().Message(),
            "invalid body: expected a JSON object, got array");
  Status empty = DecodeStatsRequest("").GetStatus();
  EXPECT_EQ(empty.Message().rfind("invalid JSON: ", 0), 0u) << empty.Message();
}

TEST(RecordsTest, NullBodyGivesZeroRecord) {
  // A null body leaves every field at its zero value: empty strings, unset optionals, zero
  // integers.
  Result<QueryRequest> q = DecodeQueryRequest("null");
  ASSERT_TRUE(q.Ok());
  EXPECT_EQ(q->database, "");
  EXPECT_EQ(q->filter, std::nullopt);
  EXPECT_EQ(q->skip, 0);
}

TEST(RecordsTest, RejectsValuesThatDoNotFit) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Integers must be written without fraction or exponent, so 1e3 is refused though its value is
  // whole; values outside 32 bits are named in the message, and a string is not read as a number.
  // An empty expected error only checks that decoding fails: bad base64, trailing text, invalid
  // UTF-8 and an unclosed object.
  const Case cases[] = {
      {R"({"Skip":1.5})",
       "field \"Skip\": expected a signed 32-bit integer, got a number with a fraction or "
       "exponent"},
      {R"({"Skip":1e3})",
       "field \"Skip\": expected a signed 32-bit integer, got a number with a fraction or "
       "exponent"},
      {R"({"Skip":2147483648})",
       "field \"Skip\": 2147483648 does not fit in a signed 32-bit integer"},
      {R"({"Limit":-2147483649})",
       "field \"Limit\": -2147483649 does not fit in a signed 32-bit integer"},
      {R"({"Skip":"5"})", "field \"Skip\": expected a signed 32-bit integer, got string"},
      {R"({"Database":5})", "field \"Database\": expected a string, got number"},
      {R"({"Filter":"e30"})", ""},  // bad padding: message from the base64 decoder
      {R"({"Filter":"@@@@"})", ""},
      {R"({"Filter":7})", "field \"Filter\": expected a base64 string, got number"},
      {R"({"Skip":0} x)", ""},
      {"{\"Database\":\"\xff\"}", ""},
      {R"({"Skip":0)", ""},
  };
  for (const Case& c : cases) {
    Status s = DecodeQueryRequest(c.body).GetStatus();
    ASSERT_FALSE(s.Ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(s.Message(), c.error) << c.body;
    }
  }
  // Multi must be a boolean, not 1; Documents must be a list of base64 strings; TxID must fit 0 to
  // UINT64_MAX; CursorID must fit a signed 64-bit integer.
  EXPECT_FALSE(DecodeUpdateRequest(R"({"Multi":1})").Ok());
  EXPECT_FALSE(DecodeInsertRequest(R"({"Documents":"e30="})").Ok());
  EXPECT_FALSE(DecodeInsertRequest(R"({"Documents":[1]})").Ok());
  EXPECT_EQ(DecodeCommitTxRequest(R"({"TxID":-1})").GetStatus().Message(),
            "field \"TxID\": -1 does not fit in an unsigned 64-bit integer");
  EXPECT_FALSE(DecodeCommitTxRequest(R"({"TxID":18446744073709551616})").Ok());
  EXPECT_FALSE(DecodeReplyResponse(R"({"CursorID":9223372036854775808})").Ok());
}

TEST(RecordsTest, ReadsExtremeIntegersExactly) {
  Result<CommitTxRequest> c = DecodeCommitTxRequest(R"({"TxID":18446744073709551615})");
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c->tx_id, UINT64_MAX);
  // This is one above 2^53, a value a double cannot hold exactly, so it reads right only if
  // integers are parsed without going through a double.
  Result<CommitTxRequest> c2 = DecodeCommitTxRequest(R"({"TxID":9007199254740993})");
  EXPECT_EQ(c2->tx_id, 9007199254740993ULL);
  Result<ReplyResponse> r =
      DecodeReplyResponse(R"({"CursorID":-9223372036854775808,"N":-2147483648,"OK":2147483647})");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->cursor_id, INT64_MIN);
  EXPECT_EQ(r->n, INT32_MIN);
  EXPECT_EQ(r->ok, INT32_MAX);
}

TEST(RecordsTest, RefusesAbsurdNesting) {
  // 100000 nested arrays under an ignored key are refused as invalid JSON, so skipping a key still
  // limits its depth.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Status s = DecodeQueryRequest(deep).GetStatus();
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.Message().rfind("invalid JSON: ", 0), 0u);
  // Moderate nesting inside an ignored key is fine.
  std::string moderate = "{\"x\":" + std::string(30, '[') + std::string(30, ']') + "}";
  EXPECT_TRUE(DecodeQueryRequest(moderate).Ok());
}

TEST(RecordsTest, LaterDuplicateKeyWins) {
  // Keys match without case, so both set the name, and the later one is kept.
  Result<DropIndexRequest> d = DecodeDropIndexRequest(R"({"Name":"a","name":"b"})");
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(d->name, "b");
}

TEST(RecordsTest, LargeBodyDecodes) {
  // 2000 documents of 1000 bytes each, about two megabytes of text before base64, must round trip
  // whole.
  InsertRequest ins{"d", "c", std::vector<std::string>(2000, std::string(1000, 'q'))};
  Result<InsertRequest> back = DecodeInsertRequest(EncodeInsertRequest(ins));
  ASSERT_TRUE(back.Ok()) << back.GetStatus().Message();
  EXPECT_EQ(back->documents, ins.documents);
}

}  // namespace
}  // namespace corvane::protocol
