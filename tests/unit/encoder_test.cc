/*
 * Tests Encode, the binary encoder, checked byte by byte against hand-built buffers. Each document
 * is a little-endian 4-byte total length, then typed named fields in sorted order, then a zero
 * byte; arrays are encoded as documents named by position. Encode refuses documents over
 * kMaxDocumentSize or nested too deeply. EncodedSize must report the length Encode would write
 * even past both limits, and CheckEncodable must fail exactly as Encode does. Encoders come from a
 * pool through GetEncoder and PutEncoder, and each one handed out is empty.
 */
#include "corvane/encode/encoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvane/json/json_reader.h"
#include "corvane/json/value_text.h"
#include "random_document.h"

namespace corvane {
namespace {

// Turns byte values into a string; values above 127 wrap into char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string MustEncode(const DocumentValue& doc) {
  Result<std::string> encoded = Encode(doc);
  EXPECT_TRUE(encoded.Ok()) << encoded.GetStatus().Message();
  return encoded.Ok() ? *encoded : std::string();
}

// The encoding of a document with the single field "v".
std::string EncodeField(const Value& v) {
  DocumentValue doc;
  doc.Put("v", v);
  return MustEncode(doc);
}

// The bytes after the type byte and the name "v\0", without the terminator.
std::string ValueBytes(const Value& v) {
  std::string all = EncodeField(v);
  // Skips the 4-byte length, the type byte and "v\0", and drops the final terminator.
  return all.substr(4 + 1 + 2, all.size() - 4 - 1 - 2 - 1);
}

TEST(EncoderTest, ExampleDocument) {
  DocumentValue doc;
  doc.Put("b", Value::Boolean(true));
  doc.Put("a", Value::Int32(1));
  // Fields come out sorted even though "b" was put first. The length 0x10 is 4 + 7 for the int32
  // field + 4 for the boolean field + 1 terminator = 16.
  EXPECT_EQ(MustEncode(doc), Bytes({0x10, 0x00, 0x00, 0x00, 0x10, 0x61, 0x00, 0x01, 0x00, 0x00,
                                    0x00, 0x08, 0x62, 0x00, 0x01, 0x00}));
  EXPECT_EQ(MustEncode(DocumentValue()), Bytes({0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST(EncoderTest, ValueLayouts) {
  ObjectID id = *ObjectID::FromHex("000102030405060708090a0b");
  // The string length counts the trailing zero, 3 for "ab". A binary length counts only the
  // payload, and the subtype comes after it. Timestamp(1, 2) writes its second argument first.
  const std::tuple<Value, int, std::string> cases[] = {
      {Value::Double(1.0), 0x01, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {Value::Double(-0.0), 0x01, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {Value::String("ab"), 0x02, Bytes({0x03, 0, 0, 0, 0x61, 0x62, 0})},
      {Value::Binary(0x80, "xy"), 0x05, Bytes({0x02, 0, 0, 0, 0x80, 'x', 'y'})},
      {Value::ObjectId(id), 0x07, Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
      {Value::Boolean(false), 0x08, Bytes({0})},
      {Value::DateTime(-2), 0x09, Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Value::Null(), 0x0A, ""},
      {Value::Regex("a.b", "mi"), 0x0B, Bytes({'a', '.', 'b', 0, 'm', 'i', 0})},
      {Value::Int32(-1), 0x10, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {Value::Timestamp(1, 2), 0x11, Bytes({2, 0, 0, 0, 1, 0, 0, 0})},
      {Value::Int64(0x0102030405060708), 0x12, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
  };
  for (const auto& [value, type, bytes] : cases) {
    std::string all = EncodeField(value);
    EXPECT_EQ(static_cast<uint8_t>(all[4]), type) << ValueString(value);
    EXPECT_EQ(ValueBytes(value), bytes) << ValueString(value);
    // Only the two low length bytes are read, which is enough because every case here is under 256
    // bytes.
    EXPECT_EQ(static_cast<int64_t>(all.size()), all[0] | (all[1] << 8)) << ValueString(value);
  }
}

TEST(EncoderTest, FieldOrderDoesNotMatter) {
  Result<DocumentPtr> one = ParseJSONDocument(R"({"x":1,"a":{"q":2,"b":"s"},"m":[3]})");
  Result<DocumentPtr> two = ParseJSONDocument(R"({"m":[3],"a":{"b":"s","q":2},"x":1})");
  ASSERT_TRUE(one.Ok() && two.Ok());
  // Both parses end up with the same sorted fields at every level, so the bytes match.
  EXPECT_EQ(MustEncode(**one), MustEncode(**two));
}

TEST(EncoderTest, ArraysAreNamedByPosition) {
  auto letters = ArrayValue::Make({Value::String("x"), Value::String("y"), Value::String("z")});
  // Each entry is 1 type byte + 2 name bytes + 4 length bytes + 2 text bytes = 9, so 4 + 3 × 9 + 1
  // = 32.
  EXPECT_EQ(ValueBytes(Value::Array(letters)),
            Bytes({0x20, 0,   0, 0,                         // 32 bytes
                   0x02, '0', 0, 2, 0, 0, 0, 'x', 0,        // "0": "x"
                   0x02, '1', 0, 2, 0, 0, 0, 'y', 0,        // "1": "y"
                   0x02, '2', 0, 2, 0, 0, 0, 'z', 0, 0}));  // "2": "z", end
  auto eleven = ArrayValue::Make(std::vector<Value>(11, Value::Null()));
  std::string bytes = ValueBytes(Value::Array(eleven));
  EXPECT_EQ(bytes.substr(bytes.size() - 5), Bytes({0x0A, '1', '0', 0, 0}));
  // Indices 0 to 9 cost 3 bytes per null entry, and "10" costs 4, giving 4 + 30 + 4 + 1 = 39.
  EXPECT_EQ(bytes.size(), 4u + 10 * 3 + 4 + 1);
}

TEST(EncoderTest, EmbeddedDocumentLength) {
  DocumentValue doc;
  doc.Set("d.i", Value::Int32(7));
  // The inner length 0x0C is 4 + 7 + 1 = 12, and the outer 0x14 is 4 + 3 + 12 + 1 = 20.
  EXPECT_EQ(MustEncode(doc), Bytes({0x14, 0,   0, 0,                 //
                                    0x03, 'd', 0, 0x0C, 0, 0, 0,     //
                                    0x10, 'i', 0, 7,    0, 0, 0, 0,  //
                                    0}));
}

TEST(EncoderTest, SizeLimit) {
  // 4 (length) + 1 (type) + 2 ("s\0") + 4 (string length) + text + 1 + 1 (end).
  const size_t overhead = 13;
  DocumentValue doc;
  doc.Put("s", Value::String(std::string(kMaxDocumentSize - overhead, 'x')));
  Result<std::string> exact = Encode(doc);
  ASSERT_TRUE(exact.Ok());
  EXPECT_EQ(static_cast<int64_t>(exact->size()), kMaxDocumentSize);

  // One more character passes the limit by a single byte, and the document is refused.
  doc.Put("s", Value::String(std::string(kMaxDocumentSize - overhead + 1, 'x')));
  Result<std::string> over = Encode(doc);
  ASSERT_FALSE(over.Ok());
  EXPECT_TRUE(over.GetStatus().Is(kErrDocumentTooLarge));
  EXPECT_EQ(over.GetStatus().Message(), "document too large, max 16MB");

  // Many fields that are small each: refused too.
  DocumentValue wide;
  for (int i = 0; i < 20; ++i) {
    // Each string is 1 MiB, so twenty of them total more than the limit's 16MB.
    wide.Put(std::to_string(i), Value::String(std::string(1 << 20, 'y')));
  }
  EXPECT_TRUE(Encode(wide).GetStatus().Is(kErrDocumentTooLarge));
  // The pooled encoder carries nothing over from the failure.
  EXPECT_EQ(MustEncode(DocumentValue()), Bytes({0x05, 0x00, 0x00, 0x00, 0x00}));
}

// `levels` - 1 documents below the top, each the field "a" of the one
// around it, then the int32 1.
DocumentValue NestedDocuments(int levels) {
  Value inner = Value::Int32(1);
  for (int i = 1; i < levels; ++i) {
    DocumentPtr doc = DocumentValue::Make();
    doc->Put("a", std::move(inner));
    inner = Value::Document(std::move(doc));
  }
  DocumentValue top;
  top.Put("a", std::move(inner));
  return top;
}

TEST(EncoderTest, NestingLimit) {
  // 100 documents below the top level are written completely.
  DocumentValue deepest = NestedDocuments(101);
  Result<std::string> ok = Encode(deepest);
  ASSERT_TRUE(ok.Ok()) << ok.GetStatus().Message();
  // Each nested level adds 1 type byte + 2 for "a\0" + 4 length + 1 terminator = 8, and the
  // innermost int32 field adds 7.
  EXPECT_EQ(ok->size(), 5u + 100 * 8 + 7);

  Result<std::string> too_deep = Encode(NestedDocuments(102));
  ASSERT_FALSE(too_deep.Ok());
  EXPECT_TRUE(too_deep.GetStatus().Is(kErrTooDeeplyNested));

  // Arrays count as levels too.
  Value nested = Value::Int32(1);
  for (int i = 0; i < 101; ++i) nested = Value::Array(ArrayValue::Make({nested}));
  DocumentValue with_arrays;
  with_arrays.Put("l", nested);
  EXPECT_TRUE(Encode(with_arrays).GetStatus().Is(kErrTooDeeplyNested));
  // Unwrapping one array leaves 100 levels, which is within the limit.
  with_arrays.Put("l", nested.AsArray()->Elements()[0]);
  EXPECT_TRUE(Encode(with_arrays).Ok());
  EXPECT_TRUE(Encode(deepest).Ok());  // no level carried over from the failures
}

// EncodedSize is the length Encode writes: for every kind of value at any
// position, past the size limit, and past the nesting limit.
TEST(EncoderTest, EncodedSizeIsTheEncodedLength) {
  test::RandomDocuments random(7);
  // The generator is seeded, so the 2000 documents are the same on every run.
  for (int i = 0; i < 2000; ++i) {
    DocumentPtr doc = random.Document();
    Result<std::string> encoded = Encode(*doc);
    ASSERT_TRUE(encoded.Ok()) << encoded.GetStatus().Message();
    ASSERT_EQ(EncodedSize(*doc), static_cast<int64_t>(encoded->size())) << DocumentString(*doc);
  }
  // 1234 entries give index names of 1, 2, 3 and 4 digits.
  std::vector<Value> many(1234, Value::Null());  // array indices of one to four digits
  DocumentValue listed;
  listed.Put("l", Value::Array(ArrayValue::Make(many)));
  EXPECT_EQ(EncodedSize(listed), static_cast<int64_t>(MustEncode(listed).size()));

  DocumentValue large;
  large.Put("s", Value::String(std::string(kMaxDocumentSize - 13, 'x')));
  EXPECT_EQ(EncodedSize(large), kMaxDocumentSize);
  large.Put("t", Value::Int32(1));
  // Past the limit it keeps counting instead of failing, adding 7 for the int32 field "t".
  EXPECT_EQ(EncodedSize(large), kMaxDocumentSize + 7);
  // 300 levels are far past the nesting limit and are still measured, as 5 + 299 × 8 + 7.
  EXPECT_EQ(EncodedSize(NestedDocuments(300)), 5 + 299 * 8 + 7);
}

// CheckEncodable fails exactly where Encode does, with Encode's error.
TEST(EncoderTest, CheckEncodableAgreesWithEncode) {
  const DocumentValue documents_at_limit = NestedDocuments(101);
  const DocumentValue documents_past_limit = NestedDocuments(102);
  Value arrays = Value::Int32(1);
  // 100 wrappings sit at the limit, and the extra wrap at 576 makes 101.
  for (int i = 0; i < 100; ++i) arrays = Value::Array(ArrayValue::Make({arrays}));
  DocumentValue arrays_at_limit;
  arrays_at_limit.Put("l", arrays);
  DocumentValue arrays_past_limit;
  arrays_past_limit.Put("l", Value::Array(ArrayValue::Make({arrays})));
  DocumentValue at_size_limit;
  at_size_limit.Put("s", Value::String(std::string(kMaxDocumentSize - 13, 'x')));
  DocumentValue past_size_limit;
  past_size_limit.Put("s", Value::String(std::string(kMaxDocumentSize - 13, 'x')));
  past_size_limit.Put("t", Value::Int32(1));
  const std::vector<std::pair<std::string, const DocumentValue*>> cases = {
      {"100 documents deep", &documents_at_limit},
      {"101 documents deep", &documents_past_limit},
      {"100 arrays deep", &arrays_at_limit},
      {"101 arrays deep", &arrays_past_limit},
      {"exactly the size limit", &at_size_limit},
      {"7 bytes over the size limit", &past_size_limit},
  };
  for (const auto& [name, doc] : cases) {
    const Status encoded = Encode(*doc).GetStatus();
    const Status checked = CheckEncodable(*doc);
    EXPECT_EQ(checked.Ok(), encoded.Ok()) << name;
    // The messages must match as well, not only success or failure.
    EXPECT_EQ(checked.Message(), encoded.Message()) << name;
  }
  test::RandomDocuments random(11);
  for (int i = 0; i < 500; ++i) {
    DocumentPtr doc = random.Document();
    ASSERT_EQ(CheckEncodable(*doc).Ok(), Encode(*doc).Ok()) << DocumentString(*doc);
  }
}

TEST(EncoderTest, ConcurrentEncodesAgree) {
  Result<DocumentPtr> doc = ParseJSONDocument(R"({"name":"x","n":[1,2,{"k":true}]})");
  ASSERT_TRUE(doc.Ok());
  const std::string want = MustEncode(**doc);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Four threads each encode the shared document 2000 times, and any result that differs from the
  // single-threaded bytes is counted.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Result<std::string> got = Encode(**doc);
        if (!got.Ok() || *got != want) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(EncoderTest, PoolHandsOutResetEncoders) {
  std::unique_ptr<Encoder> encoder = GetEncoder();
  ASSERT_TRUE(encoder->EncodeValue("x", Value::Int32(1)).Ok());
  // A lone int32 field takes 1 type byte + 2 for "x\0" + 4 value bytes = 7, with no document
  // framing.
  EXPECT_EQ(encoder->Bytes().size(), 7u);
  PutEncoder(std::move(encoder));
  std::unique_ptr<Encoder> again = GetEncoder();
  // The encoder returned to the pool holds 7 bytes, yet the next one handed out is empty.
  EXPECT_TRUE(again->Bytes().empty());
  PutEncoder(std::move(again));
}

}  // namespace
}  // namespace corvane
