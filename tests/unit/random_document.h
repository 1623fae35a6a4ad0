// Random documents over every kind of value, for tests that compare two
// ways of doing the same thing on many documents.
#pragma once

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "corvane/types/document_value.h"

namespace corvane::test {

// Draws every choice from one mt19937 seeded in the constructor, so a given seed repeats the same
// shapes and values. ObjectId values come from ObjectID::New, not from the seed.
class RandomDocuments {
 public:
  explicit RandomDocuments(uint32_t seed) : rng_(seed) {}

  DocumentPtr Document(int depth = 0) {
    auto doc = DocumentValue::Make();
    // A top-level document gets 0 to 11 fields and a nested one 0 to 4. A name can be drawn twice,
    // so Put may see the same name again.
    const int fields = Below(depth == 0 ? 12 : 5);
    for (int i = 0; i < fields; ++i) doc->Put(Name(), Any(depth));
    return doc;
  }

  Value Any(int depth) {
    // Below depth 3 there are 15 choices, including documents (13) and arrays (default). From
    // depth 3 on only 13 remain, which ends the recursion. Cases 3 and 4 double the weight of
    // strings, and case 12 gives small int32 values 0 to 9 that often repeat.
    switch (Below(depth < 3 ? 15 : 13)) {
      case 0:
        return Value::Double(Double());
      case 1:
        return Value::Int32(static_cast<int32_t>(Bits()));
      case 2:
        return Value::Int64(static_cast<int64_t>(Bits()) << Below(40));
      case 3:
      case 4:
        return Value::String(Text(Below(3) == 0 ? 40 : 10));
      case 5:
        return Value::Boolean(Below(2) == 1);
      case 6:
        return Value::DateTime(static_cast<int64_t>(Bits() % 400'000'000'000'000) -
                               100'000'000'000'000);
      case 7:
        return Value::Null();
      case 8:
        return Value::ObjectId(ObjectID::New());
      case 9:
        return Value::Binary(static_cast<uint8_t>(Below(256)), Text(Below(20)));
      case 10:
        return Value::Regex(Text(6), Below(2) ? "i" : "");
      case 11:
        return Value::Timestamp(static_cast<uint32_t>(Bits()), static_cast<uint32_t>(Bits()));
      case 12:
        return Value::Int32(Below(10));
      case 13:
        return Value::Document(Document(depth + 1));
      default: {
        auto array = ArrayValue::Make();
        const int n = Below(5);
        for (int i = 0; i < n; ++i) array->MutableElements().push_back(Any(depth + 1));
        return Value::Array(array);
      }
    }
  }

  double Double() {
    switch (Below(6)) {
      case 0:
        return -0.0;
      case 1:
        // Scales a 32-bit draw by a power of two from 2^-100 to 2^99.
        return std::ldexp(static_cast<double>(Bits()), Below(200) - 100);
      case 2:
        return -1.5e300;
      case 3:
        return 1e21;
      case 4:
        return static_cast<double>(Below(1000)) / 8;
      default:
        return 1e-7 * Below(100);
    }
  }

  // Names and texts with the bytes that need care: NUL, quotes,
  // backslashes, control characters, multi-byte and invalid UTF-8.
  std::string Text(int max_length) {
    static const char* const kPieces[] = {"a",
                                          "b",
                                          "_id",
                                          "x.y",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\x01",
                                          std::string_view("\0", 1).data(),
                                          "\xc3\xa9",
                                          "\xe2\x80\xa8",
                                          "\xff",
                                          "<&>",
                                          "$",
                                          "zz"};
    std::string text;
    // Draws up to max_length pieces, and a piece can be several bytes, so the byte length can
    // exceed max_length.
    const int n = Below(max_length + 1);
    for (int i = 0; i < n; ++i) {
      const int piece = Below(15);
      // The NUL piece is pushed by hand because appending its C string with += stops at the NUL
      // and adds nothing.
      if (piece == 8) {
        text.push_back('\0');
      } else {
        text += kPieces[piece];
      }
    }
    return text;
  }

  std::string Name() {
    // Three names in four are one letter from a to h, so fields often collide. The rest come from
    // Text with up to 4 pieces and may be empty or hold dots or "$".
    return Below(4) == 0 ? Text(4) : std::string(1, static_cast<char>('a' + Below(8)));
  }

  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  uint32_t Bits() { return static_cast<uint32_t>(rng_()); }

 private:
  std::mt19937 rng_;
};

}  // namespace corvane::test
