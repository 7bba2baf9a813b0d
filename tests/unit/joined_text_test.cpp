/*
 * Checks that kJoinedText joins its string_view arguments in the order given, empty ones included.
 */
#include "process/joined_text.h"

#include <gtest/gtest.h>

#include "front/http/status.h"

namespace pb {
namespace {

constexpr std::string_view kLeft = "400 ";
constexpr std::string_view kEmpty = "";
constexpr std::string_view kRight = "Bad Request";

TEST(JoinedText, PutsThePiecesInOrder) {
  EXPECT_EQ((kJoinedText<kLeft, kEmpty, kRight>), "400 Bad Request");
  EXPECT_EQ((kJoinedText<kRight, kLeft>), "Bad Request400 ");
  EXPECT_EQ((kJoinedText<kEmpty>), "");
  // Compiles only if both texts are constants, so the join happens at compile time.
  static_assert(kJoinedText<kLeft, kRight> == http::kStatusText<400>);
}

}  // namespace
}  // namespace pb
