/*
 * Checks that a document's stored form decodes back to the same document, both whole and as a
 * chosen subset of fields. ExpectSameValue and ExpectSameDocument call each other to walk
 * documents and arrays, so a mismatch is reported at the exact value. The first test covers random
 * documents, some with a NaN added. The second covers long and deeply nested containers. The third
 * decodes selected names into one DocumentValue reused across decodes.
 */
#include "corvane/engine/stored_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "corvane/json/value_text.h"
#include "random_document.h"

namespace corvane {
namespace {

// Equal in kind and content, with doubles compared by bit pattern (Equal
// takes -0 for 0 and never NaN for NaN).
void ExpectSameValue(const Value& a, const Value& b);

// Names and values are compared by position, so a reordering counts as a difference. The field
// count is ASSERTed first so that indexing b stays in range.
void ExpectSameDocument(const DocumentValue& a, const DocumentValue& b) {
  ASSERT_EQ(a.FieldCount(), b.FieldCount());
  for (size_t i = 0; i < a.FieldCount(); ++i) {
    EXPECT_EQ(a.Fields()[i].first, b.Fields()[i].first);
    ExpectSameValue(a.Fields()[i].second, b.Fields()[i].second);
  }
}

void ExpectSameValue(const Value& a, const Value& b) {
  ASSERT_EQ(a.Type(), b.Type());
  // memcmp keeps -0.0 apart from 0.0 and lets a NaN match a NaN with the same bits, which Equal
  // cannot do.
  if (a.IsDouble()) {
    const double x = a.AsDouble(), y = b.AsDouble();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << x << " vs " << y;
  } else if (a.IsDocument()) {
    ExpectSameDocument(*a.AsDocument(), *b.AsDocument());
  } else if (a.IsArray()) {
    ASSERT_EQ(a.AsArray()->Len(), b.AsArray()->Len());
    for (size_t i = 0; i < a.AsArray()->Len(); ++i) {
      ExpectSameValue(a.AsArray()->Elements()[i], b.AsArray()->Elements()[i]);
    }
  } else {
    EXPECT_TRUE(a.Equal(b)) << ValueString(a) << " vs " << ValueString(b);
  }
}

TEST(StoredFormTest, RoundTripsEveryKindOfValue) {
  test::RandomDocuments random(7);
  for (int round = 0; round < 3000; ++round) {
    DocumentPtr doc = random.Document();
    // Every tenth round adds a NaN, a value that only the bitwise double check can match.
    if (round % 10 == 0) doc->Put("nan", Value::Double(std::nan("")));
    const StoredDocument stored(*doc);
    ExpectSameDocument(*doc, *stored.Decode());
    // An ASSERT failing inside a helper returns only from that helper, so this check stops the
    // loop at the first fatal failure.
    if (HasFatalFailure()) return;
  }
}

TEST(StoredFormTest, LongContainersAndDeepNesting) {
  // Sizes past one varint byte move a container's body; nesting as deep as
  // a document may go.
  auto doc = DocumentValue::Make();
  auto big = ArrayValue::Make();
  // Three hundred elements with string lengths 0 to 299 push the lengths and the count past one
  // varint byte.
  for (int i = 0; i < 300; ++i)
    big->MutableElements().push_back(Value::String(std::string(i, 'x')));
  doc->Put("big", Value::Array(big));
  DocumentPtr inner = DocumentValue::Make();
  inner->Put("leaf", Value::Int64(-1));
  // Each pass wraps the previous document, giving kMaxNestingDepth levels above the leaf document;
  // the 200-byte string at each level keeps enclosing bodies growing.
  for (int depth = 0; depth < kMaxNestingDepth; ++depth) {
    auto outer = DocumentValue::Make();
    outer->Put("d", Value::Document(inner));
    outer->Put("s", Value::String(std::string(200, 's')));
    inner = outer;
  }
  doc->Put("deep", Value::Document(inner));
  doc->Put("empty", Value::Document(DocumentValue::Make()));
  doc->Put("none", Value::Array(ArrayValue::Make()));
  ExpectSameDocument(*doc, *StoredDocument(*doc).Decode());
  ExpectSameDocument(DocumentValue(), *StoredDocument(DocumentValue()).Decode());
}

TEST(StoredFormTest, DecodesOnlyTheNamedFields) {
  test::RandomDocuments random(11);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> names;
    for (const char* name : {"", "a", "c", "d", "h", "zz"}) {
      if (random.Below(2)) names.push_back(name);
    }
    // expected is built fresh on every pass, so any field a previous decode left in part would
    // make the comparison fail.
    DocumentValue part;  // reused, as a scan reuses it
    for (int doc_index = 0; doc_index < 20; ++doc_index) {
      DocumentPtr doc = random.Document();
      std::string stored;
      AppendStoredForm(*doc, &stored);
      DecodeStoredFields(stored, names, &part);
      DocumentValue expected;
      for (const std::string& name : names) {
        // Names absent from doc are skipped, so expected holds only the found fields, in the order
        // of names, and the comparison is order-sensitive.
        if (const Value* v = doc->Find(name)) expected.Put(name, *v);
      }
      ExpectSameDocument(expected, part);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace corvane
