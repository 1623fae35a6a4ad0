/*
 * Checks ObjectID's 12-byte layout and its text forms. The first four bytes hold creation seconds
 * big-endian, and the last three hold a 24-bit counter that New advances by one per call,
 * including across threads. FromHex and UnmarshalJSON are run on accepted input and on each kind
 * of refused input. Hex, String and MarshalJSON are checked for their exact output.
 */
#include "corvane/types/object_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "corvane/base/clock.h"

namespace corvane {
namespace {

// Reads bytes 9 to 11 as one big-endian 24-bit number; bytes 0x01, 0x02, 0x03 give 0x010203.
uint32_t CounterOf(const ObjectID& id) {
  const auto& b = id.Bytes();
  return (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
}

TEST(ObjectIDTest, LayoutOfConsecutiveIdentifiers) {
  const int64_t before = NowSeconds();
  ObjectID first = ObjectID::New();
  ObjectID second = ObjectID::New();
  const int64_t after = NowSeconds();

  const auto& b = first.Bytes();
  const uint32_t seconds =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  // The seconds are bracketed by clock reads taken before and after, so the check holds even if a
  // second boundary falls between the calls.
  EXPECT_GE(seconds, static_cast<uint32_t>(before));
  EXPECT_LE(seconds, static_cast<uint32_t>(after));
  // The mask wraps the counter at 24 bits: a first counter of 0xFFFFFF must be followed by 0.
  EXPECT_EQ(CounterOf(second), (CounterOf(first) + 1) & 0xFFFFFF);
  EXPECT_FALSE(
      std::equal(first.Bytes().begin() + 4, first.Bytes().begin() + 9, second.Bytes().begin() + 4));
  EXPECT_FALSE(first.IsZero());
}

TEST(ObjectIDTest, TimeIsBigEndianSeconds) {
  ObjectID id = ObjectID::NewAt(1704067200);  // 2024-01-01T00:00:00Z
  EXPECT_EQ(id.Bytes()[0], 0x65);
  EXPECT_EQ(id.Bytes()[1], 0x92);
  EXPECT_EQ(id.Bytes()[2], 0x00);
  EXPECT_EQ(id.Bytes()[3], 0x80);
}

TEST(ObjectIDTest, ConcurrentIdentifiersAreDistinct) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<ObjectID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(ObjectID::New());
    });
  }
  for (auto& thread : threads) thread.join();
  // Only the counters are collected; 8000 identifiers stay far inside the 24-bit range, so a
  // duplicate can come only from two threads taking the same counter value.
  std::set<uint32_t> counters;
  for (const auto& ids : made) {
    for (const auto& id : ids) counters.insert(CounterOf(id));
  }
  EXPECT_EQ(counters.size(), size_t{kThreads * kEach});
}

TEST(ObjectIDTest, FromHex) {
  Result<ObjectID> upper = ObjectID::FromHex("65A1F0C2E4B0A1B2C3D4E5F6");
  ASSERT_TRUE(upper.Ok());
  EXPECT_EQ(upper->Hex(), "65a1f0c2e4b0a1b2c3d4e5f6");
  EXPECT_EQ(upper->String(), "ObjectID(\"65a1f0c2e4b0a1b2c3d4e5f6\")");
  EXPECT_EQ(upper->MarshalJSON(), R"({"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"})");

  // Length is checked before characters, so 23, 25 and 0 report the length; a bad printable
  // character is quoted, while a newline is reported by its byte value.
  const std::pair<std::string, std::string> errors[] = {
      {"65a1f0c2e4b0a1b2c3d4e5f", "invalid ObjectID hex length: 23"},
      {"65a1f0c2e4b0a1b2c3d4e5f60", "invalid ObjectID hex length: 25"},
      {"", "invalid ObjectID hex length: 0"},
      {"65a1f0c2e4b0a1b2c3d4e5fg", "invalid ObjectID hex character: 'g'"},
      {"65a1f0c2e4b0a1b2c3d4e5f\n", "invalid ObjectID hex character: byte 0x0a"},
  };
  for (const auto& [hex, message] : errors) {
    Result<ObjectID> got = ObjectID::FromHex(hex);
    ASSERT_FALSE(got.Ok()) << hex;
    EXPECT_EQ(got.GetStatus().Message(), message);
  }
}

TEST(ObjectIDTest, ZeroAndOrder) {
  EXPECT_TRUE(ObjectID().IsZero());
  EXPECT_EQ(ObjectID().Hex(), "000000000000000000000000");
  ObjectID small = *ObjectID::FromHex("000000000000000000000001");
  ObjectID big = *ObjectID::FromHex("800000000000000000000000");
  // Order compares from the first byte: a 1 in the last byte sorts below 0x80 in the first.
  EXPECT_LT(small, big);
  EXPECT_NE(ObjectIDHash()(small), ObjectIDHash()(big));
}

TEST(ObjectIDTest, UnmarshalJSON) {
  const char* hex = "65a1f0c2e4b0a1b2c3d4e5f6";
  // Accepted forms: the compact object, the same with spaces and upper-case hex, and a bare JSON
  // string.
  for (const std::string& json : {std::string(R"({"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"})"),
                                  std::string(R"( { "$oid" : "65A1F0C2E4B0A1B2C3D4E5F6" } )"),
                                  std::string(R"("65a1f0c2e4b0a1b2c3d4e5f6")")}) {
    Result<ObjectID> got = ObjectID::UnmarshalJSON(json);
    ASSERT_TRUE(got.Ok()) << json << ": " << got.GetStatus().Message();
    EXPECT_EQ(got->Hex(), hex);
  }
  // A wrapped hex of the wrong length passes FromHex's own message through; empty hex, a number, a
  // cut-off object and a wrong key are all refused.
  EXPECT_EQ(ObjectID::UnmarshalJSON(R"({"$oid":"abc"})").GetStatus().Message(),
            "invalid ObjectID hex length: 3");
  EXPECT_FALSE(ObjectID::UnmarshalJSON(R"({"$oid":""})").Ok());
  EXPECT_FALSE(ObjectID::UnmarshalJSON("12").Ok());
  EXPECT_FALSE(ObjectID::UnmarshalJSON("{").Ok());
  EXPECT_FALSE(ObjectID::UnmarshalJSON(R"({"x":"65a1f0c2e4b0a1b2c3d4e5f6"})").Ok());
}

}  // namespace
}  // namespace corvane
