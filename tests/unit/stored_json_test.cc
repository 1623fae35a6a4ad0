/*
 * Checks that writing JSON straight from the stored form gives the same result as decoding to a
 * tree and writing that. FromTree decodes and calls AppendJSON. FromStored calls the direct
 * writers, with the reply form going through its own entry point. Both append to a buffer that
 * already holds "prefix". ExpectSameRendering runs the reply, log and record forms and compares
 * either the text or, on failure, the message. The tests cover edge values and names, multi-byte
 * varints, random documents, refused values, nesting depth and the exact typed output of two
 * forms.
 */
#include "corvane/engine/stored_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvane/engine/stored_form.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "random_document.h"

namespace corvane {
namespace {

using namespace std::string_literals;

// What the two writers leave in a buffer that already holds a prefix.
struct Rendered {
  Status status;
  // It starts as "prefix", so a writer that overwrites the buffer instead of appending shows up in
  // the comparison.
  std::string text;
};

Rendered FromTree(const std::string& stored, JSONDateForm form) {
  Rendered r{Status::OK(), "prefix"};
  r.status = AppendJSON(*DecodeStoredForm(stored), &r.text, form);
  return r;
}

Rendered FromStored(const std::string& stored, JSONDateForm form) {
  Rendered r{Status::OK(), "prefix"};
  // kReply has a separate entry point; the other forms pass form through unchanged.
  r.status = form == JSONDateForm::kReply ? AppendReplyJSONFromStored(stored, &r.text)
                                          : AppendJSONFromStored(stored, form, &r.text);
  return r;
}

std::string Store(const DocumentValue& doc) {
  std::string stored;
  AppendStoredForm(doc, &stored);
  return stored;
}

// Both writers agree on success and failure, and on the text when they succeed.
void ExpectSameRendering(const DocumentValue& doc) {
  // Both writers read one stored string, so any difference comes from the writers and not from
  // encoding.
  const std::string stored = Store(doc);
  for (const JSONDateForm form :
       {JSONDateForm::kReply, JSONDateForm::kLog, JSONDateForm::kRecord}) {
    const Rendered tree = FromTree(stored, form);
    const Rendered walk = FromStored(stored, form);
    // The text is compared only when the status agrees; on a mismatch the tree text is printed.
    ASSERT_EQ(walk.status.Ok(), tree.status.Ok()) << tree.text;
    if (tree.status.Ok()) {
      EXPECT_EQ(walk.text, tree.text);
    } else {
      // On failure only the messages must match, not whatever partial text each writer left.
      EXPECT_EQ(walk.status.Message(), tree.status.Message());
    }
  }
}

// These are the first and last millisecond inside the writable date range; the refused values use
// one past each of them.
constexpr int64_t kFirstMillisOfYear0 = -62167219200000;
constexpr int64_t kLastMillisOfYear9999 = 253402300799999;

// Values chosen for the forms the writer treats specially.
std::vector<Value> EdgeValues() {
  const double dmax = std::numeric_limits<double>::max();
  const double dmin = std::numeric_limits<double>::denorm_min();
  std::array<uint8_t, ObjectID::kSize> id_bytes;
  // A fixed byte pattern, used alongside the default-constructed identifier.
  for (size_t i = 0; i < id_bytes.size(); ++i) id_bytes[i] = static_cast<uint8_t>(0xF7 - 17 * i);
  // The doubles sit on either side of 1e21 and 1e-6, with signed zero, the extremes, the smallest
  // subnormals and an inexact sum. The strings hold quotes, escapes, an embedded NUL, control
  // bytes, markup characters and malformed UTF-8. The dates cover the epoch, one millisecond
  // before it and both ends of the range.
  return {
      Value::Double(0.0),
      Value::Double(-0.0),
      Value::Double(12.5),
      Value::Double(-1e21),
      Value::Double(1e21),
      Value::Double(9.99e20),
      Value::Double(1e-6),
      Value::Double(9.9e-7),
      Value::Double(dmax),
      Value::Double(dmin),
      Value::Double(-dmin),
      Value::Double(0.1 + 0.2),
      Value::Int32(0),
      Value::Int32(std::numeric_limits<int32_t>::min()),
      Value::Int32(std::numeric_limits<int32_t>::max()),
      Value::Int64(std::numeric_limits<int64_t>::min()),
      Value::Int64(std::numeric_limits<int64_t>::max()),
      Value::Int64(-1),
      Value::String(""),
      Value::String("plain"),
      Value::String("q\"b\\s/\b\f\n\r\t"),
      Value::String("nul\0mid"s),
      Value::String("\x01\x1f\x7f"),
      Value::String("<a&b>"),
      Value::String("line\xE2\x80\xA8para\xE2\x80\xA9"),
      Value::String("caf\xC3\xA9 \xF0\x9F\x98\x80"),
      Value::String("bad\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80 tail\xE2\x80"),
      Value::Boolean(true),
      Value::Boolean(false),
      Value::Null(),
      Value::DateTime(0),
      Value::DateTime(-1),
      Value::DateTime(1714558830500),
      Value::DateTime(kFirstMillisOfYear0),
      Value::DateTime(kLastMillisOfYear9999),
      Value::ObjectId(ObjectID()),
      Value::ObjectId(ObjectID(id_bytes)),
      Value::Binary(0, ""),
      Value::Binary(0, "a"),
      Value::Binary(4, "ab"),
      Value::Binary(0x80, "\0\xff\x10z"s),
      Value::Regex("^a.*\0b"s, "imx"),
      Value::Regex("", ""),
      Value::Timestamp(0, 0),
      Value::Timestamp(UINT32_MAX, 7),
      Value::Document(DocumentValue::Make()),
      Value::Array(ArrayValue::Make()),
  };
}

std::vector<std::string> EdgeNames() {
  // The names include an empty one, names with NUL bytes, a dotted name, an invalid byte, and
  // $-prefixed names equal to or close to the typed markers, down to the bare prefix "$oi".
  return {"",     "_id",    "a",     "a.b",          "$x",   "q\"b\\s",
          "\0"s,  "n\0ul"s, "<&>",   "\xE2\x80\xA8", "\xFF", "caf\xC3\xA9",
          "\t\n", "$oid",   "$date", "$binary",      "$doc", "$oi"};
}

// The typed reply form tells apart what the plain form renders alike: an
// identifier, date or binary value from an ordinary document or string of
// the same shape; and it reads back as the same values.
TEST(StoredJSONTest, TypedFormTellsLookAlikesFromTypedValues) {
  const std::string hex = "65a1f0c2e4b0a1b2c3d4e5f6";
  // Wraps a single field in a document so that it has the same shape as a typed wrapper.
  auto look_alike = [](std::string_view name, Value value) {
    auto doc = DocumentValue::Make();
    doc->Put(std::string(name), std::move(value));
    return Value::Document(doc);
  };
  auto escape_inside = DocumentValue::Make();
  escape_inside->Put("q", Value::Int32(1));
  DocumentValue doc;
  doc.Put("_id", Value::ObjectId(*ObjectID::FromHex(hex)));
  doc.Put("at", Value::DateTime(1714558830500));
  doc.Put("bin", Value::Binary(0, "\0\xff"s));
  doc.Put("s", Value::String("2024-05-01T10:20:30.5Z"));
  doc.Put("oid", look_alike("$oid", Value::String(hex)));
  doc.Put("bytes", look_alike("$binary", Value::String("AP8=")));
  doc.Put("doc", look_alike("$doc", Value::Document(escape_inside)));
  doc.Put("list", Value::Array(ArrayValue::Make({look_alike("$date", Value::String("x"))})));
  // A second field breaks the one-field wrapper shape, so both forms print this document
  // unwrapped.
  auto two_fields = DocumentValue::Make();
  two_fields->Put("$oid", Value::String(hex));
  two_fields->Put("b", Value::Int32(2));
  doc.Put("two", Value::Document(two_fields));

  struct Case {
    JSONDateForm form;
    std::string text;
  };
  // Fields come out in name order, not insertion order ("s" was put before "oid"). In reply form,
  // dates and binary print as bare strings, like their look-alikes. Record form wraps dates and
  // binary, and puts every one-field $-named look-alike inside "$doc".
  const std::vector<Case> cases = {
      {JSONDateForm::kReply,
       R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"at":"2024-05-01T10:20:30.5Z","bin":"AP8=",)"
       R"("bytes":{"$binary":"AP8="},"doc":{"$doc":{"q":1}},"list":[{"$date":"x"}],)"
       R"("oid":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"s":"2024-05-01T10:20:30.5Z",)"
       R"("two":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6","b":2}})"},
      {JSONDateForm::kRecord,
       R"({"_id":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"},"at":{"$date":"2024-05-01T10:20:30.5Z"},)"
       R"("bin":{"$binary":"AP8="},"bytes":{"$doc":{"$binary":"AP8="}},)"
       R"("doc":{"$doc":{"$doc":{"q":1}}},"list":[{"$doc":{"$date":"x"}}],)"
       R"("oid":{"$doc":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"}},"s":"2024-05-01T10:20:30.5Z",)"
       R"("two":{"$oid":"65a1f0c2e4b0a1b2c3d4e5f6","b":2}})"},
  };
  const std::string stored = Store(doc);
  for (const Case& c : cases) {
    EXPECT_EQ(FromTree(stored, c.form).text, "prefix" + c.text);
    EXPECT_EQ(FromStored(stored, c.form).text, "prefix" + c.text);
  }
  // Only the record text is parsed back; the parser must remove the $doc wrappers and restore the
  // typed values so that writing again gives identical text.
  Result<DocumentPtr> back = ParseLogJSONDocument(cases[1].text);
  ASSERT_TRUE(back.Ok()) << back.GetStatus().Message();
  EXPECT_EQ(*ToJSON(**back, JSONDateForm::kRecord), cases[1].text);  // numbers read back as doubles
}

TEST(StoredJSONTest, EveryEdgeValueAndNameAlone) {
  for (const Value& value : EdgeValues()) {
    DocumentValue doc;
    doc.Put("v", value.Clone());
    ExpectSameRendering(doc);
  }
  for (const std::string& name : EdgeNames()) {
    DocumentValue doc;
    // Each name is paired with a trivial value, so a failure points at how that name is escaped.
    doc.Put(name, Value::Int32(1));
    ExpectSameRendering(doc);
  }
  ExpectSameRendering(DocumentValue());

  // All of them together, in a document and in an array inside it.
  DocumentValue together;
  auto array = ArrayValue::Make();
  const std::vector<Value> values = EdgeValues();
  const std::vector<std::string> names = EdgeNames();
  for (size_t i = 0; i < values.size(); ++i) {
    // There are more values than names, so names repeat; the index suffix keeps every field name
    // distinct.
    together.Put(names[i % names.size()] + std::to_string(i), values[i].Clone());
    array->MutableElements().push_back(values[i].Clone());
  }
  together.Put("array", Value::Array(array));
  ExpectSameRendering(together);
}

// Lengths and counts whose varints take two to four bytes.
TEST(StoredJSONTest, LongValuesAndManyFields) {
  DocumentValue doc;
  auto array = ArrayValue::Make();
  auto wide = DocumentValue::Make();
  for (int i = 0; i < 300; ++i) {
    array->MutableElements().push_back(Value::Int32(i));
    wide->Put(std::to_string(i) + "f", Value::String(std::string(i, 'w')));
  }
  doc.Put("array", Value::Array(array));
  doc.Put("wide", Value::Document(wide));
  // With 7 bits per varint byte, 70000 needs three bytes and 1 << 21 is the first length that
  // needs four.
  doc.Put("s3", Value::String(std::string(70000, 'x')));
  doc.Put("s4", Value::String(std::string(1 << 21, 'y')));
  std::string escaped;
  while (escaped.size() < 50000) escaped += "<\xe2\x80\xa8\xc3\xa9\n\xff";
  doc.Put("s5", Value::String(escaped));
  // A 200-byte name and a 20000-byte binary give multi-byte lengths to a name and to binary data.
  doc.Put(std::string(200, 'n'), Value::Binary(0, std::string(20000, 'b')));
  ExpectSameRendering(doc);
}

// Random documents of every kind, nested in documents and arrays, some with
// dates the writer refuses.
TEST(StoredJSONTest, RandomDocumentsMatchTheTreeWriter) {
  test::RandomDocuments random(20261215);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    DocumentPtr doc = random.Document();
    std::string ignored;
    // Counts documents the tree writer refuses. The bounds below require some refusals but under
    // half, so both the success path and the failure path get compared.
    refused += AppendJSON(*doc, &ignored).Ok() ? 0 : 1;
    SCOPED_TRACE(i);
    ExpectSameRendering(*doc);
    // Stops at the first mismatch; SCOPED_TRACE tags it with the round number.
    if (HasFailure()) break;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 3000 / 2);
}

// A value JSON cannot express fails both writers with the same message,
// wherever it lies: at the top, after other fields, deep in arrays.
TEST(StoredJSONTest, FailsWhereTheTreeWriterFails) {
  // NaNs of either sign, both infinities, dates one millisecond outside each end, and the int64
  // extremes as dates.
  const std::vector<Value> refused = {
      Value::Double(std::nan("")),
      Value::Double(-std::numeric_limits<double>::quiet_NaN()),
      Value::Double(std::numeric_limits<double>::infinity()),
      Value::Double(-std::numeric_limits<double>::infinity()),
      Value::DateTime(kFirstMillisOfYear0 - 1),
      Value::DateTime(kLastMillisOfYear9999 + 1),
      Value::DateTime(std::numeric_limits<int64_t>::min()),
      Value::DateTime(std::numeric_limits<int64_t>::max()),
  };
  for (const Value& bad : refused) {
    DocumentValue top;
    top.Put("a", Value::String("before"));
    top.Put("b", bad.Clone());
    top.Put("c", Value::Int32(1));

    auto inner = DocumentValue::Make();
    inner->Put("x", Value::Array(ArrayValue::Make({Value::Int32(1), bad.Clone()})));
    DocumentValue nested;
    nested.Put("z", Value::Array(ArrayValue::Make({Value::Document(inner)})));

    // top puts the bad value between good fields; nested puts it second in an array, inside a
    // document, inside an array.
    for (const DocumentValue* doc : {&top, &nested}) {
      const Rendered walk = FromStored(Store(*doc), JSONDateForm::kReply);
      // ExpectSameRendering alone would also pass if both writers wrongly succeeded, so the stored
      // writer's failure is checked directly.
      EXPECT_FALSE(walk.status.Ok()) << walk.text;
      ExpectSameRendering(*doc);
    }
  }
}

// Nesting past the writer's limit is refused by both, at the same depth,
// whether documents or arrays nest.
TEST(StoredJSONTest, DepthLimitMatchesTheTreeWriter) {
  for (int levels : {511, 512, 513}) {
    for (bool arrays : {false, true}) {
      Value inner = Value::Int32(7);
      // The loop wraps levels - 1 times and top adds one more container, so 512 gives 512 nested
      // containers, which must pass, and 513 must fail.
      for (int i = 1; i < levels; ++i) {
        if (arrays) {
          inner = Value::Array(ArrayValue::Make({std::move(inner)}));
        } else {
          auto doc = DocumentValue::Make();
          doc->Put("d", std::move(inner));
          inner = Value::Document(doc);
        }
      }
      DocumentValue top;
      top.Put("d", std::move(inner));
      SCOPED_TRACE(::testing::Message() << levels << (arrays ? " arrays" : " documents"));
      EXPECT_EQ(FromStored(Store(top), JSONDateForm::kReply).status.Ok(), levels <= 512);
      ExpectSameRendering(top);
    }
  }
}

}  // namespace
}  // namespace corvane
