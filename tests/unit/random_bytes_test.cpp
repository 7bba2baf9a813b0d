#include <gtest/gtest.h>
#include <pagebridge/base/random_bytes.h>

#include <array>
#include <set>

namespace pb {
namespace {

// Every byte filled, and never the same draw twice.
TEST(RandomBytes, FillsEveryByteWithFreshValues) {
  std::set<std::array<unsigned char, 32>> draws;
  for (int i = 0; i < 8; ++i) {
    std::array<unsigned char, 32> bytes{};
    ASSERT_EQ(fillRandomBytes(bytes.data(), bytes.size()), bytes.size());
    draws.insert(bytes);
  }
  EXPECT_EQ(draws.size(), 8u);
  // A large draw comes whole too (the generator may hand it out in pieces).
  std::vector<unsigned char> large(1 << 20);
  EXPECT_EQ(fillRandomBytes(large.data(), large.size()), large.size());
  EXPECT_NE(std::set<unsigned char>(large.end() - 4096, large.end()).size(), 1u);
}

}  // namespace
}  // namespace pb
