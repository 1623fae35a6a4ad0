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
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), text);
    Result<std::string> decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  std::string appended = "x";
  AppendBase64("foo", &appended);
  EXPECT_EQ(appended, "xZm9v");
}

// Long texts go through the whole-group paths of both directions.
TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xFF));
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                        size_t{100}, size_t{767}, bytes.size()}) {
    const std::string part = bytes.substr(0, length);
    Result<std::string> decoded = DecodeBase64(EncodeBase64(part));
    ASSERT_TRUE(decoded.ok()) << length;
    EXPECT_EQ(*decoded, part) << length;
  }
  Result<std::string> bad = DecodeBase64("Zm9vZm9vZ!9vZm9v");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "invalid base64: illegal character at offset 9");
}

TEST(Base64Test, StrictDecoding) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v=", "Zh==", "Zm9=", "Zm 9", "Zm9-",
                          "Zm9_", "Zg==Zg==", "=Zm9", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane
