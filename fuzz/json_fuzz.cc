// The JSON reader and the conversion of its values.
//
// Any text is read without a crash. A value read successfully must survive
// the log form of the writer unchanged (read, write, read gives an equal
// value), deep copies must equal their source, and a document must encode
// or fail with one of the encoder's errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/encode/encoder.h"
#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/json/value_text.h"
#include "fuzz_check.h"

using namespace corvane;

namespace {

void CheckLogRoundTrip(const Value& value) {
  std::string text;
  if (!AppendJSON(value, &text, JSONDateForm::kLog).Ok()) return;  // NaN, far dates
  Result<Value> again = ParseJSON(text);
  FUZZ_CHECK(again.Ok(), text.c_str());
  FUZZ_CHECK(again->Equal(value), text.c_str());

  // The text itself may change once: a double -0 is written "-0", which
  // reads back as 0 (an equal value). After that it is stable.
  std::string second;
  FUZZ_CHECK(AppendJSON(*again, &second, JSONDateForm::kLog).Ok(), text.c_str());
  Result<Value> third = ParseJSON(second);
  FUZZ_CHECK(third.Ok(), second.c_str());
  std::string third_text;
  FUZZ_CHECK(AppendJSON(*third, &third_text, JSONDateForm::kLog).Ok(), second.c_str());
  FUZZ_CHECK(third_text == second, second.c_str());
}

void CheckDocument(const DocumentValue& doc) {
  DocumentPtr copy = doc.Clone();
  FUZZ_CHECK(copy->Equals(doc), "clone differs");
  (void)doc.Size();

  Result<std::string> encoded = Encode(doc);
  if (!encoded.Ok()) {
    FUZZ_CHECK(
        encoded.GetStatus().Is(kErrTooDeeplyNested) || encoded.GetStatus().Is(kErrDocumentTooLarge),
        encoded.GetStatus().Message().c_str());
  }
  std::string reply;
  (void)AppendJSON(doc, &reply, JSONDateForm::kReply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<Value> value = ParseJSON(text);
  if (value.Ok()) {
    FUZZ_CHECK(value->Clone().Equal(*value), "clone differs");
    (void)ValueString(*value);
    CheckLogRoundTrip(*value);
  }

  Result<DocumentPtr> doc = ParseJSONDocument(text);
  if (doc.Ok()) CheckDocument(**doc);
  return 0;
}
