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

TEST(Base64Test, StrictDecoding) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v=", "Zh==", "Zm9=", "Zm 9", "Zm9-",
                          "Zm9_", "Zg==Zg==", "=Zm9", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane
