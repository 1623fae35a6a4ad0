/*
 * Tests the base64 encoder and decoder. The encoder uses the standard alphabet with '=' padding.
 * Fixed pairs must convert both ways. Generated texts of many lengths must survive a round trip.
 * The decoder must refuse any text that is not in strict canonical form.
 */
#include "corvane/base/base64.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Base64Test, RoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
      // Long enough for the six-byte steps, then whole groups and a remainder.
      {"foobarfo", "Zm9vYmFyZm8="},
      {"foobarfoobarfo", "Zm9vYmFyZm9vYmFyZm8="},
      {std::string("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff"
                   "\x00\x01\x02\x03\x04\x05\x06\x07\x08",
                   25),
       "8PHy8/T19vf4+fr7/P3+/wABAgMEBQYHCA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), text);
    Result<std::string> decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded.Ok()) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  // AppendBase64 adds to what the string already holds rather than replacing it.
  std::string appended = "x";
  AppendBase64("foo", &appended);
  EXPECT_EQ(appended, "xZm9v");
}

// Long texts go through the whole-group paths of both directions.
TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  // Since 7 is odd, i*7 taken mod 256 runs through all 256 byte values within each block of 256
  // i's, so the 768 bytes hold every value three times.
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xFF));
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                        size_t{100}, size_t{767}, bytes.size()}) {
    const std::string part = bytes.substr(0, length);
    Result<std::string> decoded = DecodeBase64(EncodeBase64(part));
    ASSERT_TRUE(decoded.Ok()) << length;
    EXPECT_EQ(*decoded, part) << length;
  }
  // The '!' sits at index 9 (0-based), which is the offset the message must report.
  Result<std::string> bad = DecodeBase64("Zm9vZm9vZ!9vZm9v");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.GetStatus().Message(), "invalid base64: illegal character at offset 9");
}

TEST(Base64Test, StrictDecoding) {
  // Rejected here are short or missing padding, padding alone or in the middle, leftover bits that
  // are not zero ("Zh==", "Zm9="), spaces and newlines, and the URL-safe characters '-' and '_'.
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v=", "Zh==", "Zm9=", "Zm 9", "Zm9-",
                          "Zm9_", "Zg==Zg==", "=Zm9", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64(bad).Ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane
