/*
 * Exercises ApplyFire on small hand-built matches: the closed-form impact point, damage by weapon
 * and distance, crater recording, turn passing, the finishing shot and refused shots. The helpers
 * running and tank build a match whose players mirror its tanks, so a tank's index is also its
 * owner's turn index. Each case fires one shot and compares the returned ShotResult and the
 * changed state with numbers worked out by hand.
 */
#include "gamecore/match.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace gamecore {
namespace {

// A running match with one player per tank, in tank order; "a" is to move.
MatchState running(std::vector<TankState> tanks, int64_t wind = 0) {
  MatchState m;
  m.MatchID = "mat_test";
  m.Seed = 5;
  // Each player takes its tank's ID as display name, in tank order, so CurrentPlayerIndex, left at
  // 0, points at the first tank's owner.
  for (const TankState& t : tanks) m.Players.push_back(Player{t.PlayerID, t.PlayerID, 1200});
  m.Tanks = std::move(tanks);
  m.Round = 1;
  m.TotalRounds = 3;
  m.Wind = wind;
  m.Status = std::string(StatusInGame);
  return m;
}

TankState tank(std::string id, double x, double y = 560, int64_t health = 100) {
  // A tank is alive exactly when its health is above zero, so health 0 builds a dead tank.
  return TankState{std::move(id), x, y, health, health > 0};
}

TEST(ApplyFire, ImpactPoint) {
  struct Case {
    double angle, power;
    int64_t wind;
    double x, y;
    bool exact;
  };
  // For angle 0, power 100 and wind 0 from (112, 560), cos 0 gives 100, times 7 is 700, so X is
  // 812. Sin 0 gives no rise and 1.7 * 100 adds 170, so Y is 730. Only the 45-degree row is
  // inexact, because its cos and sin are irrational.
  const Case cases[] = {
      {45, 50, 0, 359.4874, 546.0051, false},
      // cos of 90 degrees in doubles is not exactly 0.
      {90, 100, 30, 136.00000000000006, 450, true},
      {0, 100, 0, 812, 730, true},
      {180, 100, 0, -588, 730, true},
      {90, 0, -100, 32, 560, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("angle " + std::to_string(c.angle) + " power " + std::to_string(c.power));
    // The other tank sits far away so that nothing is hit and the turn simply passes.
    MatchState m = running({tank("a", 112), tank("b", 5000, 5000)}, c.wind);
    auto r = ApplyFire(m, "a", "missile", c.angle, c.power);
    ASSERT_TRUE(r.has_value()) << r.error().Message;
    // Exact rows compare with ==, because ApplyFire fixes its order of operations. The 90-degree
    // row carries the tiny nonzero cos through to the last digit of X.
    if (c.exact) {
      EXPECT_EQ(r->ImpactX, c.x);
      EXPECT_EQ(r->ImpactY, c.y);
    } else {
      EXPECT_NEAR(r->ImpactX, c.x, 1e-4);
      EXPECT_NEAR(r->ImpactY, c.y, 1e-4);
    }
    EXPECT_TRUE(r->Damage.empty());
  }
}

// The shot at angle 0, power 100 from (112, 560) lands at (812, 730); the target is placed
// relative to that point.
TEST(ApplyFire, DamageByWeaponAndDistance) {
  struct Case {
    const char* name;
    std::string weapon;
    double dx, dy;
    int64_t health;
    bool hit;
    int64_t damage, healthAfter;
  };
  // Damage is round((1 - d/radius) * peak), and at least 1. An atom bomb at 32 gives (108/140)*75
  // = 57.86, so 58; at exactly 140 the raw 0 is lifted to 1. A default shell at 10 gives
  // (54/64)*40 = 33.75, so 34. The 3-4-5 offset makes d = 50, which gives 8.75, so 9.
  const Case cases[] = {
      {"atom bomb at 32", "atom_bomb", 0, 32, 100, true, 58, 42},
      {"atom bomb exactly at its radius", "atom_bomb", 0, 140, 100, true, 1, 99},
      {"atom bomb just outside", "atom_bomb", 140.001, 0, 100, false, 0, 100},
      {"large grenade direct", "large_grenade", 0, 0, 100, true, 55, 45},
      {"default shell at 10", "missile", -10, 0, 100, true, 34, 66},
      {"empty weapon is the default", "", 0, -10, 100, true, 34, 66},
      {"weapon names are case-sensitive", "Atom_Bomb", 10, 0, 100, true, 34, 66},
      {"diagonal distance 3-4-5", "", 30, 40, 100, true, 9, 91},
      {"half rounds away from zero", "", 60, 0, 100, true, 3, 97},  // raw exactly 2.5
      {"overkill is reported whole", "", 0, 0, 10, true, 40, 0},
      {"edge hit on a weak tank", "", 0, 64, 2, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offsets are added to the impact point (812, 730), so dx and dy are the target's distance
    // from the blast.
    MatchState m = running({tank("a", 112), tank("b", 812 + c.dx, 730 + c.dy, c.health)});
    auto r = ApplyFire(m, "a", c.weapon, 0, 100);
    ASSERT_TRUE(r.has_value()) << r.error().Message;
    EXPECT_EQ(r->Weapon, c.weapon);
    if (c.hit) {
      ASSERT_EQ(r->Damage.size(), 1u);
      EXPECT_EQ(r->Damage.at("b"), c.damage);
    } else {
      EXPECT_TRUE(r->Damage.empty());
    }
    EXPECT_EQ(m.Tanks[1].Health, c.healthAfter);
    EXPECT_EQ(m.Tanks[1].Alive, c.healthAfter > 0);
    EXPECT_EQ(m.Tanks[0], tank("a", 112));
  }
}

TEST(ApplyFire, ShooterIsNeverHit) {
  // Power 0 straight up lands on the shooter's own tank.
  MatchState m = running({tank("a", 112), tank("b", 150), tank("c", 900)});
  // Straight up with no power, the atom bomb lands on the shooter's own position. Here b is 38
  // away, inside radius 140, and c is 788 away, outside it.
  auto r = ApplyFire(m, "a", "atom_bomb", 90, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ImpactX, 112);
  EXPECT_EQ(r->ImpactY, 560);
  EXPECT_EQ(m.Tanks[0].Health, 100);
  EXPECT_FALSE(r->Damage.contains("a"));
  EXPECT_EQ(r->Damage.at("b"), 55);  // (1 - 38/140) * 75 = 54.64...
  EXPECT_FALSE(r->Damage.contains("c"));
}

TEST(ApplyFire, RecordsCraterAndResult) {
  MatchState m = running({tank("a", 112), tank("b", 912)});
  m.CurrentPlayerIndex = 1;
  // The second player fires at angle 180, power 100 from 912, so X is 912 - 700 = 212 and Y is 560
  // + 170 = 730. The crater takes the large grenade's radius of 96.
  auto first = ApplyFire(m, "b", "large_grenade", 180, 100);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(m.Terrain.has_value());
  ASSERT_EQ(m.Terrain->size(), 1u);
  const TerrainCrater c1{212, 730, 96};
  EXPECT_EQ(m.Terrain->front(), c1);
  EXPECT_EQ(first->TerrainDelta, std::vector<TerrainCrater>{c1});
  EXPECT_EQ(first->PlayerID, "b");
  EXPECT_EQ(first->Angle, 180);
  EXPECT_EQ(first->Power, 100);
  EXPECT_EQ(first->NextPlayerIndex, 0);
  EXPECT_EQ(m.CurrentPlayerIndex, 0);
  EXPECT_FALSE(first->MatchFinished);
  EXPECT_EQ(first->WinnerID, "");

  // A power-0 shot by a lands on a itself, 800 from b, so nothing is hit. The crater is still
  // appended to Terrain, and the delta holds only the new crater.
  auto second = ApplyFire(m, "a", "", 0, 0);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(m.Terrain->size(), 2u);
  EXPECT_EQ(m.Terrain->front(), c1);  // older craters never change
  EXPECT_EQ(second->TerrainDelta, std::vector<TerrainCrater>{m.Terrain->back()});
  EXPECT_EQ(m.Round, 1);
  EXPECT_EQ(m.TotalRounds, 3);
  EXPECT_EQ(m.Status, StatusInGame);
}

TEST(ApplyFire, TurnPassesToTheNextLivingTank) {
  struct Case {
    int64_t current;
    std::vector<bool> alive;
    int64_t next;
  };
  // The search starts after the current index and wraps around. From 1 in {alive, alive, dead,
  // dead}, it skips 2 and 3 and reaches 0. At least two tanks live in every case, so no match
  // finishes.
  const Case cases[] = {
      {0, {true, false, true}, 2},
      {2, {false, true, true, true}, 3},
      {3, {false, true, true, true}, 1},  // wraps around, skipping the dead first tank
      {1, {true, true, false, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("current " + std::to_string(c.current));
    std::vector<TankState> tanks;
    for (size_t i = 0; i < c.alive.size(); ++i) {
      // Far apart: the shot (power 0, landing on the shooter) hits nobody.
      tanks.push_back(tank(std::string(1, char('a' + i)), 1000.0 * i, 560, c.alive[i] ? 100 : 0));
    }
    MatchState m = running(tanks);
    m.CurrentPlayerIndex = c.current;
    auto r = ApplyFire(m, m.Players[c.current].ID, "", 90, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message;
    EXPECT_EQ(r->NextPlayerIndex, c.next);
    EXPECT_EQ(m.CurrentPlayerIndex, c.next);
    EXPECT_FALSE(r->MatchFinished);
  }
}

TEST(ApplyFire, FinishingShot) {
  // The shooter is the last in turn order; the shot kills both others at once.
  MatchState m = running({tank("x", 812, 730, 30), tank("y", 820, 730, 5), tank("z", 112)});
  m.CurrentPlayerIndex = 2;
  auto r = ApplyFire(m, "z", "atom_bomb", 0, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Damage, (std::map<std::string, int64_t>{{"x", 75}, {"y", 71}}));
  EXPECT_TRUE(r->MatchFinished);
  EXPECT_EQ(r->WinnerID, "z");
  // With x and y dead, the search from 2 passes 0 and 1 and comes back to the shooter at 2.
  EXPECT_EQ(r->NextPlayerIndex, 2);
  EXPECT_EQ(m.Status, StatusFinished);
  EXPECT_EQ(m.WinnerID, "z");
  EXPECT_EQ(m.CurrentPlayerIndex, 2);
  EXPECT_EQ(m.Round, 1);

  // Nothing more is accepted on the finished match.
  EXPECT_EQ(ApplyFire(m, "z", "", 0, 100).error().Message, "match is not active");
}

TEST(ApplyFire, TwoSurvivorsKeepPlaying) {
  // b stands at the impact point, takes the default 40 and dies. c at (600, 560) is outside radius
  // 64, so two tanks live and the turn passes over dead b to 2.
  MatchState m = running({tank("a", 112), tank("b", 812, 730, 5), tank("c", 600)});
  auto r = ApplyFire(m, "a", "", 0, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(m.Tanks[1].Alive);
  EXPECT_FALSE(r->MatchFinished);
  EXPECT_EQ(m.Status, StatusInGame);
  EXPECT_EQ(r->NextPlayerIndex, 2);
}

TEST(ApplyFire, ParameterBoundsAreAccepted) {
  for (double power : {0.0, 100.0}) {
    for (double angle : {0.0, 180.0}) {
      MatchState m = running({tank("a", 112), tank("b", 5000, 5000)});
      EXPECT_TRUE(ApplyFire(m, "a", "", angle, power).has_value())
          << "angle " << angle << " power " << power;
    }
  }
}

// A refused shot returns the rule's message as a plain error and leaves every field as it was.
TEST(ApplyFire, RefusedShotsChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    void (*prepare)(MatchState&);
    std::string shooter;
    double angle, power;
    std::string message;
  };
  // The checks run in a fixed order: status, current index, turn, parameters, then the shooter's
  // tank. The paired cases also break a later rule, so only the earlier rule's message may come
  // back.
  const Case cases[] = {
      {"finished match", [](MatchState& m) { m.Status = std::string(StatusFinished); }, "a", 45,
       50, "match is not active"},
      {"never started", [](MatchState& m) { m = MatchState{}; }, "a", 45, 50,
       "match is not active"},
      {"status compared exactly", [](MatchState& m) { m.Status = "IN_GAME"; }, "a", 45, 50,
       "match is not active"},
      {"status before turn", [](MatchState& m) { m.Status = std::string(StatusFinished); }, "b",
       45, 500, "match is not active"},
      {"negative index", [](MatchState& m) { m.CurrentPlayerIndex = -1; }, "a", 45, 50,
       "invalid current player"},
      {"index past players", [](MatchState& m) { m.CurrentPlayerIndex = 3; }, "a", 45, 50,
       "invalid current player"},
      {"not the shooter's turn", [](MatchState&) {}, "b", 45, 50, "not this player's turn"},
      {"turn before parameters", [](MatchState&) {}, "b", -1, 500, "not this player's turn"},
      {"power above 100", [](MatchState&) {}, "a", 45, 100.5, "invalid shot parameters"},
      {"power below 0", [](MatchState&) {}, "a", 45, -0.5, "invalid shot parameters"},
      {"angle below 0", [](MatchState&) {}, "a", -0.5, 50, "invalid shot parameters"},
      {"angle above 180", [](MatchState&) {}, "a", 180.5, 50, "invalid shot parameters"},
      {"parameters before tank", [](MatchState& m) { m.Tanks[0].Alive = false; }, "a", 45, 101,
       "invalid shot parameters"},
      {"shooter's tank dead",
       [](MatchState& m) {
         m.Tanks[0].Alive = false;
         m.Tanks[0].Health = 0;
       },
       "a", 45, 50, "shooter is not alive"},
      {"shooter has no tank", [](MatchState& m) { m.Tanks[0].PlayerID = "someone"; }, "a", 45, 50,
       "shooter is not alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeded crater and wind 12 fill fields that a shot would write, so the whole-state
    // comparison catches any partial change.
    MatchState m = running({tank("a", 112), tank("b", 359, 546), tank("c", 900)}, 12);
    m.Terrain = std::vector<TerrainCrater>{{400, 500, 64}};
    c.prepare(m);
    // The snapshot is taken after prepare, so it includes each case's own changes.
    const MatchState before = m;
    auto r = ApplyFire(m, c.shooter, "atom_bomb", c.angle, c.power);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, c.message);
    EXPECT_EQ(r.error().Code, "");
    EXPECT_EQ(m, before);
  }
  // A NaN cannot come off the wire, but if one ever gets here it is refused all the same.
  for (auto [angle, power] : {std::pair{nan, 50.0}, std::pair{45.0, nan}}) {
    MatchState m = running({tank("a", 112), tank("b", 900)});
    const MatchState before = m;
    auto r = ApplyFire(m, "a", "", angle, power);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, "invalid shot parameters");
    EXPECT_EQ(m, before);
  }
}

TEST(ApplyFire, PlaysOnAFreshMatch) {
  // Seed 3 with two players puts p1 at 112 and p2 at 912, both at Y 560. The shot lands at Y 730,
  // 170 away from p2 and beyond the default radius, so only the wind moves X off 812, and the turn
  // passes to 1.
  MatchState m = NewEngine(3).NewMatch("mat_y", {{"p1", "One", 1000}, {"p2", "Two", 1000}});
  const int64_t wind = m.Wind;
  auto r = ApplyFire(m, "p1", "", 0, 100);
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_EQ(r->ImpactX, 812 + 0.8 * static_cast<double>(wind));
  EXPECT_EQ(m.Wind, wind);
  EXPECT_EQ(m.CurrentPlayerIndex, 1);
  ASSERT_TRUE(m.Terrain.has_value());
  EXPECT_EQ(m.Terrain->size(), 1u);
}

}  // namespace
}  // namespace gamecore
