/*
 * Draws 64 random tokens to check their shape and that none repeats, then checks
 * constant_time_equal on equal, differing, longer and empty strings.
 */
#include "common/token.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Token, SixtyFourLowerCaseHexCharactersFromRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = pexolan::random_token_hex();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 64u);
    for (char c : *token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *token;
    seen.insert(*token);
  }
  // The set drops duplicates, so one repeated token leaves fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Token, ConstantTimeCompare) {
  EXPECT_TRUE(pexolan::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(pexolan::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(pexolan::constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(pexolan::constant_time_equal("", ""));
}

}  // namespace
