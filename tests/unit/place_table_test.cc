#include "corvane/engine/place_table.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace {

ObjectID IdOf(uint64_t n) {
  std::array<uint8_t, ObjectID::kSize> bytes{};
  for (int b = 0; b < 8; ++b) bytes[11 - b] = static_cast<uint8_t>(n >> (8 * b));
  return ObjectID(bytes);
}

// Random inserts, overwrites through Find, and erases over a small key
// space, so that clusters form, wrap around the array's end and are pulled
// back by erases; the table must agree with a model after every step. Key
// 0 is the all-zero identifier, which an empty slot also holds.
TEST(PlaceTableTest, AgreesWithAModel) {
  for (uint64_t keys : {20u, 300u, 5000u}) {
    SCOPED_TRACE(keys);
    PlaceTable table;
    std::unordered_map<uint64_t, uint32_t> model;
    std::mt19937_64 rng(keys);
    for (int step = 0; step < 40000; ++step) {
      const uint64_t key = rng() % keys;
      const ObjectID id = IdOf(key);
      const uint32_t place = static_cast<uint32_t>(rng() % 1000);
      switch (rng() % 3) {
        case 0: {
          auto [at, filed] = table.TryEmplace(id, place);
          auto [it, inserted] = model.try_emplace(key, place);
          ASSERT_EQ(filed, inserted);
          ASSERT_EQ(*at, it->second);
          break;
        }
        case 1:
          if (uint32_t* at = table.Find(id)) {
            *at = place;
            model[key] = place;
          }
          break;
        case 2: {
          auto it = model.find(key);
          const std::optional<uint32_t> erased = table.Erase(id);
          ASSERT_EQ(erased.has_value(), it != model.end());
          if (erased) {
            ASSERT_EQ(*erased, it->second);
            model.erase(it);
          }
          break;
        }
      }
      ASSERT_EQ(table.Size(), model.size());
    }
    for (uint64_t key = 0; key < keys; ++key) {
      const uint32_t* at = table.Find(IdOf(key));
      auto it = model.find(key);
      ASSERT_EQ(at != nullptr, it != model.end()) << key;
      if (at != nullptr) {
        EXPECT_EQ(*at, it->second) << key;
      }
    }
  }
}

TEST(PlaceTableTest, ReserveKeepsEveryEntry) {
  PlaceTable table;
  for (uint32_t i = 0; i < 100; ++i) table.TryEmplace(IdOf(i), i);
  table.Reserve(100000);
  for (uint32_t i = 0; i < 100; ++i) {
    const uint32_t* at = table.Find(IdOf(i));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(*at, i);
  }
  EXPECT_EQ(table.Find(IdOf(100)), nullptr);
  EXPECT_EQ(table.Size(), 100u);
}

}  // namespace
}  // namespace corvane
