/*
 * Checks Engine::NewMatch in three ways. Tank placement is compared bit for bit, and a fresh match
 * has its fixed fields. The five generator draws depend only on the seed, come in a fixed order
 * and stay in their ranges.
 */
#include "gamecore/match.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace gamecore {
namespace {

// The participants are p0, p1, ..., each with display name "Name pN" and rating 1000 + i.
std::vector<Player> players(int n) {
  std::vector<Player> ps;
  for (int i = 0; i < n; ++i) {
    std::string id(1, 'p');
    id.append(std::to_string(i));
    ps.push_back(Player{id, "Name " + id, 1000 + i});
  }
  return ps;
}

// Tank positions are part of what every client draws, so they are compared bit for bit.
TEST(NewMatch, PlacesTanksFrom112To912) {
  struct Case {
    int n;
    std::vector<double> xs;
  };
  // Spacing is 800 / max(1, n - 1). For 10 tanks that is 800/9 = 88.888..., so tank 1 sits at
  // 200.888.... No participants give no tanks, and a lone tank stands at 112.
  const Case cases[] = {
      {0, {}},
      {1, {112}},
      {2, {112, 912}},
      {3, {112, 512, 912}},
      {10,
       {112, 200.88888888888889, 289.77777777777777, 378.66666666666663, 467.55555555555554,
        556.4444444444445, 645.3333333333333, 734.2222222222222, 823.1111111111111, 912}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("participants: " + std::to_string(c.n));
    std::vector<Player> ps = players(c.n);
    MatchState m = NewEngine(7).NewMatch("mat_000000000000000000000001", ps);
    EXPECT_EQ(m.Players, ps);
    ASSERT_EQ(m.Tanks.size(), c.xs.size());
    for (size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_EQ(m.Tanks[i].PlayerID, ps[i].ID);
      EXPECT_EQ(m.Tanks[i].X, c.xs[i]) << "tank " << i;
      EXPECT_EQ(m.Tanks[i].Y, 560.0);
      EXPECT_EQ(m.Tanks[i].Health, 100);
      EXPECT_TRUE(m.Tanks[i].Alive);
    }
  }
}

TEST(NewMatch, StartsFromTheMatchTemplate) {
  MatchState m = NewEngine(-42).NewMatch("mat_abc", players(2));
  EXPECT_EQ(m.MatchID, "mat_abc");
  EXPECT_EQ(m.Seed, -42);
  EXPECT_EQ(m.CurrentPlayerIndex, 0);
  EXPECT_EQ(m.Round, 1);
  EXPECT_EQ(m.TotalRounds, 1);
  EXPECT_EQ(m.Status, StatusInGame);
  EXPECT_FALSE(m.Terrain.has_value());
  EXPECT_EQ(m.WinnerID, "");
}

// The five draws come from the engine's generator in a fixed order, whatever the number of
// participants: magnitude, sign, then the terrain, tank and palm seeds.
TEST(NewMatch, DrawsWindAndSeedsInOrder) {
  for (int64_t seed : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1765000000123456789}}) {
    // A generator seeded the same way and drawn in the same order predicts the values. A negative
    // seed is first converted to its unsigned bit pattern.
    std::mt19937_64 g(static_cast<uint64_t>(seed));
    std::uniform_int_distribution<int64_t> mag(0, 100), sign(0, 1),
        big(0, std::numeric_limits<int64_t>::max());
    const int64_t m = mag(g), s = sign(g);
    const int64_t terrain = big(g), tank = big(g), palm = big(g);
    // Zero, one and four participants must give the same wind and seeds, since placing tanks draws
    // nothing.
    for (int n : {0, 1, 4}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", participants " + std::to_string(n));
      MatchState st = NewEngine(seed).NewMatch("mat_x", players(n));
      EXPECT_EQ(st.Wind, s == 1 ? m : -m);
      EXPECT_EQ(st.TerrainSeed, terrain);
      EXPECT_EQ(st.TankSeed, tank);
      EXPECT_EQ(st.PalmSeed, palm);
    }
  }
}

TEST(NewMatch, SameSeedSameMatch) {
  const std::vector<Player> ps = players(3);
  EXPECT_EQ(NewEngine(99).NewMatch("mat_a", ps), NewEngine(99).NewMatch("mat_a", ps));
  // Equality covers every field, so a different seed has to change at least one drawn value.
  EXPECT_NE(NewEngine(99).NewMatch("mat_a", ps), NewEngine(100).NewMatch("mat_a", ps));
}

TEST(NewMatch, WindAndDerivedSeedsStayInRange) {
  // Over 2000 seeds the wind stays within -100..100, the derived seeds are never negative, and
  // both signs of wind occur.
  bool sawNegative = false, sawPositive = false;
  for (int64_t seed = 0; seed < 2000; ++seed) {
    MatchState m = NewEngine(seed).NewMatch("mat_x", {});
    ASSERT_GE(m.Wind, -100);
    ASSERT_LE(m.Wind, 100);
    ASSERT_GE(m.TerrainSeed, 0);
    ASSERT_GE(m.TankSeed, 0);
    ASSERT_GE(m.PalmSeed, 0);
    sawNegative |= m.Wind < 0;
    sawPositive |= m.Wind > 0;
  }
  EXPECT_TRUE(sawNegative);
  EXPECT_TRUE(sawPositive);
}

}  // namespace
}  // namespace gamecore
