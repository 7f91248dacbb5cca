/*
 * Exercises the random helpers against the real kernel source. The tests check token length and
 * alphabet, the shape of prefixed identifiers, that tokens differ, and that randomIndex stays in
 * range while covering every value.
 */
#include "server/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace server {
namespace {

TEST(Random, TokenLengthAndAlphabet) {
  struct Case {
    int64_t n;
    size_t len;
  };
  // The cases with 0 and -5 take the 16-byte default, which gives 32 digits.
  for (Case c : {Case{1, 2}, Case{12, 24}, Case{32, 64}, Case{0, 32}, Case{-5, 32}}) {
    auto tok = randomToken(c.n);
    ASSERT_TRUE(tok) << tok.error().Message;
    EXPECT_EQ(tok->size(), c.len) << c.n;
    EXPECT_TRUE(std::regex_match(*tok, std::regex("[0-9a-f]*"))) << *tok;
  }
}

TEST(Random, IdentifiersHaveTheirPrefix) {
  struct Case {
    const char* prefix;
    int64_t n;
    const char* pattern;
  };
  for (Case c : {Case{"ses", 12, "ses_[0-9a-f]{24}"}, Case{"mat", 12, "mat_[0-9a-f]{24}"},
                 Case{"plr", 18, "plr_[0-9a-f]{36}"}}) {
    auto id = randomID(c.prefix, c.n);
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex(c.pattern))) << *id;
  }
}

TEST(Random, TokensDiffer) {
  std::set<std::string> seen;
  // Each 8-byte token carries 64 random bits, so a repeat among 100 tokens would be far too
  // unlikely to happen by chance.
  for (int i = 0; i < 100; ++i) seen.insert(*randomToken(8));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, IndexStaysInRangeAndCoversIt) {
  EXPECT_EQ(*randomIndex(1), 0);
  EXPECT_EQ(*randomIndex(0), 0);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = *randomIndex(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    seen.insert(v);
  }
  // With 2000 draws over 5 values, the chance of any value never appearing is about 5·(4/5)^2000,
  // which is negligible.
  EXPECT_EQ(seen.size(), 5u);
  // A range that is not a power of two near the top of uint64 still stays inside.
  const int64_t big = INT64_MAX - 7;
  // Here big is 2^63 - 8, and UINT64_MAX equals 2·big + 15. So limit is 2·big, only 15 values are
  // ever rejected, and v % big always falls below big.
  for (int i = 0; i < 100; ++i) {
    int64_t v = *randomIndex(big);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, big);
  }
}

}  // namespace
}  // namespace server
