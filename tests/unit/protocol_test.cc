#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  explicit ScriptedStream(std::string data, size_t filler = 0)
      : data_(std::move(data)), filler_(filler) {}

  Result<size_t> ReadSome(char* buf, size_t n) override {
    if (pos_ < data_.size()) {
      size_t k = std::min({n, data_.size() - pos_, size_t{3}});
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    size_t k = std::min(n, filler_);
    std::memset(buf, 'x', k);
    filler_ -= k;
    return k;
  }
  Status WriteAll(std::string_view head, std::string_view body) override {
    written_.append(head).append(body);
    return Status::OK();
  }
  const std::string& written() const { return written_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t filler_;
  std::string written_;
};

std::string Header(int32_t length, int32_t request_id = 7, int32_t response_to = 0,
                   int32_t op = OpQuery) {
  char buf[MsgHeaderLen];
  EncodeHeader(MsgHeader{length, request_id, response_to, op}, buf);
  return std::string(buf, MsgHeaderLen);
}

TEST(FrameTest, HeaderIsLittleEndian) {
  std::string h = Header(0x01020304, -2, 5, OpReply);
  EXPECT_EQ(h, std::string("\x04\x03\x02\x01\xfe\xff\xff\xff\x05\0\0\0\x01\0\0\0", 16));
  MsgHeader back = DecodeHeader(h.data());
  EXPECT_EQ(back.MessageLength, 0x01020304);
  EXPECT_EQ(back.RequestID, -2);
  EXPECT_EQ(back.ResponseTo, 5);
  EXPECT_EQ(back.OpCode, OpReply);
}

// Serves its pieces one per read, a timed-out read after each.
class TimingOutStream : public ByteStream {
 public:
  explicit TimingOutStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    if (timeout_next_) {
      timeout_next_ = false;
      return TimedOut();
    }
    if (next_ == pieces_.size()) return size_t{0};
    std::string& piece = pieces_[next_];
    const size_t k = std::min(n, piece.size());
    std::memcpy(buf, piece.data(), k);
    piece.erase(0, k);
    if (piece.empty()) {
      ++next_;
      timeout_next_ = true;
    }
    return k;
  }
  Status WriteAll(std::string_view, std::string_view) override { return Status::OK(); }

 private:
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
  TimingOutStream stream({Header(16 + 7, 3, 0, OpInsert).substr(0, 3),
                          Header(16 + 7, 3, 0, OpInsert).substr(3) + "{\"a\"", ":1}",
                          Header(16 + 100, 4, 0, OpAuth) + big.substr(0, 40), big.substr(40)});
  FrameReader reader;
  int timeouts = 0;
  auto next = [&](uint32_t bound) {
    for (;;) {
      Result<Message> msg = reader.Next(stream, bound);
      if (msg.ok() || !msg.status().IsTimedOut()) return msg;
      ++timeouts;
    }
  };
  Result<Message> first = next(MaxBodySize);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->Body, "{\"a\":1}");
  EXPECT_EQ(first->SkippedBody, 0u);
  EXPECT_EQ(timeouts, 2);
  Result<Message> second = next(64);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->Header.OpCode, OpAuth);
  EXPECT_EQ(second->Body, "");
  EXPECT_EQ(second->SkippedBody, 100u);
  EXPECT_FALSE(reader.started());
  EXPECT_TRUE(next(MaxBodySize).status().IsEndOfStream());
}

TEST(FrameTest, ReadsFrameInPieces) {
  ScriptedStream stream(Header(16 + 7, 3, 0, OpInsert) + "{\"a\":1}" + Header(16, 4));
  Result<Message> first = ReadMessage(stream);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->Header.RequestID, 3);
  EXPECT_EQ(first->Header.OpCode, OpInsert);
  EXPECT_EQ(first->Body, "{\"a\":1}");
  EXPECT_TRUE(first->Database.empty());
  Result<Message> second = ReadMessage(stream);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Body, "");
  Status end = ReadMessage(stream).status();
  EXPECT_TRUE(end.IsEndOfStream()) << end.message();
}

TEST(FrameTest, RejectsOutOfRangeLengths) {
  for (int32_t length : {15, 0, -1, -16, INT32_MIN, 50331649, INT32_MAX}) {
    ScriptedStream stream(Header(length), /*filler=*/100);
    Status s = ReadMessage(stream).status();
    EXPECT_EQ(s.message(), "invalid message length: " + std::to_string(length));
  }
}

TEST(FrameTest, AcceptsLargestFrame) {
  ScriptedStream stream(Header(MaxMessageSize), MaxBodySize);
  Result<Message> msg = ReadMessage(stream);
  ASSERT_TRUE(msg.ok()) << msg.status().message();
  EXPECT_EQ(msg->Body.size(), MaxBodySize);
}

// The stream may end cleanly before a header or right after a whole header
// whose body is not empty; the error is recognised by its code, also after
// wrapping, and never by its text.
TEST(FrameTest, EndBeforeHeaderOrBodyIsTheEndOfStream) {
  for (const std::string& input : {std::string(), Header(20), Header(16 + 7)}) {
    ScriptedStream stream(input);
    Status s = ReadMessage(stream).status();
    EXPECT_TRUE(s.IsEndOfStream()) << s.message();
    EXPECT_TRUE(s.Wrap("read error").IsEndOfStream());
  }
  EXPECT_FALSE(Status::Error("end of stream").IsEndOfStream());
  EXPECT_FALSE(Status::OK().IsEndOfStream());
}

TEST(FrameTest, EndInsideFrameIsUnexpected) {
  for (const std::string& input : {Header(20).substr(0, 5), Header(20) + "ab",
                                    Header(16 + 70000) + std::string(65536, 'x')}) {
    ScriptedStream stream(input);
    Status s = ReadMessage(stream).status();
    EXPECT_EQ(s.message(), "unexpected end of stream");
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_FALSE(s.IsEndOfStream());
  }
}

TEST(FrameTest, WriteSetsLengthAndRefusesOversizedFrames) {
  ScriptedStream stream("");
  Message msg;
  msg.Header = MsgHeader{0, 1, 0, OpStats};
  msg.Database = "ignored";
  msg.Body = "{}";
  ASSERT_TRUE(WriteMessage(stream, &msg).ok());
  EXPECT_EQ(msg.Header.MessageLength, 18);
  EXPECT_EQ(stream.written(), Header(18, 1, 0, OpStats) + "{}");

  msg.Body.assign(MaxBodySize + 1, 'x');
  Status s = WriteMessage(stream, &msg);
  EXPECT_EQ(s.message(), "message too large: 50331649");
  EXPECT_EQ(stream.written().size(), 18u);  // nothing more sent
  EXPECT_EQ(msg.Header.MessageLength, 18);

  msg.Body.pop_back();
  EXPECT_TRUE(WriteMessage(stream, &msg).ok());
  EXPECT_EQ(msg.Header.MessageLength, static_cast<int32_t>(MaxMessageSize));
}

TEST(FrameTest, SocketStreamRoundTripAndClosedPeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketStream a(fds[0]), b(fds[1]);
  Message msg;
  msg.Header.OpCode = OpAuth;
  msg.Body = "{\"Username\":\"u\"}";
  ASSERT_TRUE(WriteMessage(a, &msg).ok());
  Result<Message> got = ReadMessage(b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Body, msg.Body);
  EXPECT_EQ(got->Header.MessageLength, msg.Header.MessageLength);

  close(fds[1]);
  EXPECT_TRUE(ReadMessage(a).status().IsEndOfStream());
  Status write = WriteMessage(a, &msg);  // must not raise SIGPIPE
  EXPECT_FALSE(write.ok());
  EXPECT_EQ(write.message().rfind("write: ", 0), 0u) << write.message();
  close(fds[0]);
}

// Frames sent back to back arrive in one read; the reader must hand them
// out one by one, keep the bytes of the next, and pass a body larger than
// its buffer through whole, whatever was buffered before it.
TEST(FrameTest, ReadAheadStreamSplitsPipelinedFramesOfEverySize) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::vector<size_t> sizes = {0, 1, 300, ReadAheadSocketStream::kReadAheadBytes - 16,
                                     ReadAheadSocketStream::kReadAheadBytes + 5, 7,
                                     5 * ReadAheadSocketStream::kReadAheadBytes, 2};
  std::string wire;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Message msg;
    msg.Header.OpCode = OpQuery;
    msg.Body.assign(sizes[i], static_cast<char>('a' + i));
    ScriptedStream sink("");
    ASSERT_TRUE(WriteMessage(sink, &msg).ok());
    wire += sink.written();
  }
  std::thread writer([&] {
    SocketStream out(fds[1]);
    EXPECT_TRUE(out.WriteAll(wire, "").ok());
    close(fds[1]);
  });
  ReadAheadSocketStream in(fds[0]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    Result<Message> got = ReadMessage(in);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->Body, std::string(sizes[i], static_cast<char>('a' + i))) << i;
  }
  EXPECT_TRUE(ReadMessage(in).status().IsEndOfStream());
  writer.join();
  close(fds[0]);
}

TEST(RecordsTest, EncodesKeysInOrderWithNullAndBase64) {
  QueryRequest q;
  q.Database = "db";
  q.Collection = "c<1>";
  q.Filter = "{}";
  q.Sort = "";
  q.Skip = -1;
  q.Limit = 5;
  EXPECT_EQ(EncodeQueryRequest(q),
            "{\"Database\":\"db\",\"Collection\":\"c\\u003c1\\u003e\",\"Filter\":\"e30=\","
            "\"Sort\":\"\",\"Projection\":null,\"Skip\":-1,\"Limit\":5}");
  // "Typed" is written only when set, so that the bodies above keep their bytes.
  q.Typed = true;
  const std::string typed = EncodeQueryRequest(q);
  EXPECT_TRUE(typed.ends_with(",\"Limit\":5,\"Typed\":true}")) << typed;
  EXPECT_TRUE(DecodeQueryRequest(typed)->Typed);
  EXPECT_FALSE(DecodeQueryRequest("{\"Limit\":5}")->Typed);
  AggregateRequest a{"d", "c", std::nullopt, true};
  EXPECT_EQ(EncodeAggregateRequest(a),
            "{\"Database\":\"d\",\"Collection\":\"c\",\"Pipeline\":null,\"Typed\":true}");
  EXPECT_EQ(EncodeStatsRequest(StatsRequest{}), "{}");
  EXPECT_EQ(EncodeReplyResponse(ErrorReply("boom")),
            "{\"OK\":0,\"N\":0,\"CursorID\":0,\"Documents\":null,\"ErrorMessage\":\"boom\"}");
  ReplyResponse ok;
  ok.OK = 1;
  ok.Documents = std::vector<std::string>{"{\"a\":1}", ""};
  EXPECT_EQ(EncodeReplyResponse(ok),
            "{\"OK\":1,\"N\":0,\"CursorID\":0,\"Documents\":[\"eyJhIjoxfQ==\",\"\"],"
            "\"ErrorMessage\":\"\"}");
  CommitTxRequest c{"db", UINT64_MAX};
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
    listed.OK = 1;
    listed.N = static_cast<int32_t>(texts.size());
    listed.Documents = texts;
    ReplyResponse rendered = listed;
    rendered.Documents.reset();
    rendered.Rendered.emplace();
    // A size guess, however wild, only makes room, and within a bound.
    rendered.Rendered->Reserve(SIZE_MAX, SIZE_MAX);
    rendered.Rendered->Reserve(texts.size(), 8);
    for (const std::string& text : texts) rendered.Rendered->Add(text);
    EXPECT_EQ(rendered.Rendered->size(), texts.size());
    const std::string body = EncodeReplyResponse(rendered);
    EXPECT_EQ(body, EncodeReplyResponse(listed));
    Result<ReplyResponse> decoded = DecodeReplyResponse(body);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    EXPECT_EQ(decoded->Documents, listed.Documents);
    EXPECT_FALSE(decoded->Rendered.has_value());
  }
}

TEST(RecordsTest, RoundTripsEveryRecord) {
  QueryRequest q{"d", "c", "{\"x\":1}", std::nullopt, "", 2, 3};
  Result<QueryRequest> q2 = DecodeQueryRequest(EncodeQueryRequest(q));
  ASSERT_TRUE(q2.ok()) << q2.status().message();
  EXPECT_EQ(q2->Filter, q.Filter);
  EXPECT_EQ(q2->Sort, std::nullopt);
  EXPECT_EQ(q2->Projection, std::string());
  EXPECT_EQ(q2->Skip, 2);
  EXPECT_EQ(q2->Limit, 3);

  InsertRequest ins{"d", "c", std::vector<std::string>{"{}", "{\"a\":\"\xc3\xa9\"}"}};
  EXPECT_EQ(DecodeInsertRequest(EncodeInsertRequest(ins))->Documents, ins.Documents);
  DeleteRequest del{"d", "c", "{}", true};
  EXPECT_TRUE(DecodeDeleteRequest(EncodeDeleteRequest(del))->JustOne);
  CommandRequest cmd{"admin", "ping", "null"};
  EXPECT_EQ(DecodeCommandRequest(EncodeCommandRequest(cmd))->Args, "null");
  CreateIndexRequest ci{"d", "c", "i", "{\"a\":1}", true};
  Result<CreateIndexRequest> ci2 = DecodeCreateIndexRequest(EncodeCreateIndexRequest(ci));
  EXPECT_EQ(ci2->Name, "i");
  EXPECT_TRUE(ci2->Unique);
  EXPECT_EQ(DecodeDropIndexRequest(EncodeDropIndexRequest({"d", "c", "i"}))->Name, "i");
  EXPECT_EQ(DecodeAggregateRequest(EncodeAggregateRequest({"d", "c", "[]"}))->Pipeline, "[]");
  EXPECT_EQ(DecodeBeginTxRequest(EncodeBeginTxRequest({"d"}))->Database, "d");
  EXPECT_EQ(DecodeAbortTxRequest(EncodeAbortTxRequest({"d", 1ULL << 60}))->TxID, 1ULL << 60);
  EXPECT_EQ(DecodeAuthRequest(EncodeAuthRequest({"u", "p\"w"}))->Password, "p\"w");
  ReplyResponse r;
  r.OK = 1;
  r.N = -4;
  r.CursorID = INT64_MIN;
  r.Documents = std::vector<std::string>{};
  Result<ReplyResponse> r2 = DecodeReplyResponse(EncodeReplyResponse(r));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->N, -4);
  EXPECT_EQ(r2->CursorID, INT64_MIN);
  ASSERT_TRUE(r2->Documents.has_value());
  EXPECT_TRUE(r2->Documents->empty());
}

TEST(RecordsTest, DecodeMatchesKeysIgnoringCaseAndSkipsUnknownOnes) {
  Result<QueryRequest> q = DecodeQueryRequest(
      R"({"database":"d","COLLECTION":"c","fIlTeR":null,"limit":4,"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(q.ok()) << q.status().message();
  EXPECT_EQ(q->Database, "d");
  EXPECT_EQ(q->Collection, "c");
  EXPECT_EQ(q->Filter, std::nullopt);
  EXPECT_EQ(q->Limit, 4);
  // Null leaves a field at its zero value; missing keys too.
  Result<ReplyResponse> r = DecodeReplyResponse(R"({"ok":1,"ErrorMessage":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->OK, 1);
  EXPECT_EQ(r->ErrorMessage, "");
  EXPECT_FALSE(r->Documents.has_value());
  // A null list element becomes an empty text.
  Result<InsertRequest> ins = DecodeInsertRequest(R"({"Documents":["e30=",null]})");
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(ins->Documents, (std::vector<std::string>{"{}", ""}));
}

TEST(RecordsTest, StatsBodyMustBeObjectOrNull) {
  EXPECT_TRUE(DecodeStatsRequest("{}").ok());
  EXPECT_TRUE(DecodeStatsRequest(" null ").ok());
  EXPECT_EQ(DecodeStatsRequest("[]").status().message(),
            "invalid body: expected a JSON object, got array");
  Status empty = DecodeStatsRequest("").status();
  EXPECT_EQ(empty.message().rfind("invalid JSON: ", 0), 0u) << empty.message();
}

TEST(RecordsTest, NullBodyGivesZeroRecord) {
  Result<QueryRequest> q = DecodeQueryRequest("null");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Database, "");
  EXPECT_EQ(q->Filter, std::nullopt);
  EXPECT_EQ(q->Skip, 0);
}

TEST(RecordsTest, RejectsValuesThatDoNotFit) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Skip":1.5})", "field \"Skip\": expected a signed 32-bit integer, got a number with a fraction or exponent"},
      {R"({"Skip":1e3})", "field \"Skip\": expected a signed 32-bit integer, got a number with a fraction or exponent"},
      {R"({"Skip":2147483648})", "field \"Skip\": 2147483648 does not fit in a signed 32-bit integer"},
      {R"({"Limit":-2147483649})", "field \"Limit\": -2147483649 does not fit in a signed 32-bit integer"},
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
    Status s = DecodeQueryRequest(c.body).status();
    ASSERT_FALSE(s.ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error) << c.body;
    }
  }
  EXPECT_FALSE(DecodeUpdateRequest(R"({"Multi":1})").ok());
  EXPECT_FALSE(DecodeInsertRequest(R"({"Documents":"e30="})").ok());
  EXPECT_FALSE(DecodeInsertRequest(R"({"Documents":[1]})").ok());
  EXPECT_EQ(DecodeCommitTxRequest(R"({"TxID":-1})").status().message(),
            "field \"TxID\": -1 does not fit in an unsigned 64-bit integer");
  EXPECT_FALSE(DecodeCommitTxRequest(R"({"TxID":18446744073709551616})").ok());
  EXPECT_FALSE(DecodeReplyResponse(R"({"CursorID":9223372036854775808})").ok());
}

TEST(RecordsTest, ReadsExtremeIntegersExactly) {
  Result<CommitTxRequest> c = DecodeCommitTxRequest(R"({"TxID":18446744073709551615})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->TxID, UINT64_MAX);
  Result<CommitTxRequest> c2 = DecodeCommitTxRequest(R"({"TxID":9007199254740993})");
  EXPECT_EQ(c2->TxID, 9007199254740993ULL);
  Result<ReplyResponse> r = DecodeReplyResponse(
      R"({"CursorID":-9223372036854775808,"N":-2147483648,"OK":2147483647})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->CursorID, INT64_MIN);
  EXPECT_EQ(r->N, INT32_MIN);
  EXPECT_EQ(r->OK, INT32_MAX);
}

TEST(RecordsTest, RefusesAbsurdNesting) {
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Status s = DecodeQueryRequest(deep).status();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("invalid JSON: ", 0), 0u);
  // Moderate nesting inside an ignored key is fine.
  std::string moderate = "{\"x\":" + std::string(30, '[') + std::string(30, ']') + "}";
  EXPECT_TRUE(DecodeQueryRequest(moderate).ok());
}

TEST(RecordsTest, LaterDuplicateKeyWins) {
  Result<DropIndexRequest> d = DecodeDropIndexRequest(R"({"Name":"a","name":"b"})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Name, "b");
}

TEST(RecordsTest, LargeBodyDecodes) {
  InsertRequest ins{"d", "c", std::vector<std::string>(2000, std::string(1000, 'q'))};
  Result<InsertRequest> back = DecodeInsertRequest(EncodeInsertRequest(ins));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Documents, ins.Documents);
}

}  // namespace
}  // namespace corvane::protocol
