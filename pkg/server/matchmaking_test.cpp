/*
 * Tests Hub quick matching against the test clock and random source. The tests cover queuing of a
 * first requester, the session a pairing makes, and the rating range that widens with waiting
 * time. They also cover the preference for the oldest entry in range, a requester's own entry, the
 * queue and session limits, the disabled switch, random-source failures and cancelling.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include "server/hub_testing.hpp"

namespace server::testing {
namespace {

using MatchmakingTest = HubTest;

TEST_F(MatchmakingTest, FirstRequesterIsQueued) {
  auto q = hub().QuickMatch(player("a"));
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->Paired);
  EXPECT_FALSE(q->View.has_value());
  EXPECT_EQ(hub().QueueLength(), 1u);
  EXPECT_EQ(hub().SessionCount(), 0u);
}

// The waiting player becomes host and first player. CreatedAt is the pairing time T0 + 3 s, the
// session is already in_game, and match players keep their ratings.
TEST_F(MatchmakingTest, PairingMakesARunningMatchmakingSession) {
  auto waiting = player("w", 1000, "Waiter");
  auto requester = player("r", 1100, "Req");
  ASSERT_TRUE(hub().QuickMatch(waiting).has_value());
  clock->Advance(3s);
  auto q = hub().QuickMatch(requester);
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->Paired);
  ASSERT_TRUE(q->View.has_value());
  const SessionSnapshot& s = q->View->Snap;
  EXPECT_EQ(s.Type, "matchmaking");
  EXPECT_EQ(s.HostID, "w");
  EXPECT_EQ(s.Rounds, 1);
  EXPECT_EQ(s.Status, "in_game");
  ASSERT_EQ(s.Players.size(), 2u);
  EXPECT_EQ(s.Players[0].Client, waiting.Client);
  EXPECT_EQ(s.Players[1].Client, requester.Client);
  EXPECT_TRUE(s.Players[0].Ready && s.Players[1].Ready);
  EXPECT_EQ(s.Summary.CreatedAt, T0 + 3s);
  EXPECT_EQ(s.Summary.MaxPlayers, 10);
  EXPECT_TRUE(s.LobbySlots.empty());
  EXPECT_EQ(s.Match.TotalRounds, 1);
  std::vector<gamecore::Player> want{{"w", "Waiter", 1000}, {"r", "Req", 1100}};
  EXPECT_EQ(s.Match.Players, want);
  EXPECT_EQ(hub().QueueLength(), 0u);
  EXPECT_EQ(hub().SessionCount(), 1u);
}

TEST_F(MatchmakingTest, RangeWidensWithWaiting) {
  struct Case {
    std::chrono::seconds waited;
    int64_t diff;
    bool paired;
  };
  // The cases imply a range of 100 that grows by 100 every full 15 s, up to 1000. At 14 s no step
  // has passed, at 134 s eight steps give 900, and at 135 s nine steps give 1000.
  std::vector<Case> cases{
      {0s, 100, true},     {0s, -100, true},    {0s, 101, false},   {14s, 101, false},
      {15s, 101, true},    {15s, 200, true},    {29s, 201, false},  {30s, 300, true},
      {134s, 1000, false}, {135s, 1000, true},  {500s, 1001, false},
  };
  for (const Case& c : cases) {
    // A new Hub per case starts with an empty queue, and the clock is reset so each wait is
    // measured from T0.
    Hub h(cfg, nullptr, clock, rnd);
    clock->Set(T0);
    ASSERT_TRUE(h.QuickMatch(player("w", 2000)).has_value());
    clock->Advance(c.waited);
    auto q = h.QuickMatch(player("r", 2000 + c.diff));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->Paired, c.paired) << c.waited.count() << "s, difference " << c.diff;
  }
}

// The queue is walked in arrival order and the first entry in range wins, even though B is closer
// to R.
TEST_F(MatchmakingTest, OlderEntryInRangeIsPreferredOverCloserOne) {
  ASSERT_FALSE(hub().QuickMatch(player("A", 1000))->Paired);
  ASSERT_FALSE(hub().QuickMatch(player("B", 1390))->Paired);  // 390 is outside A's fresh 100
  clock->Advance(60s);  // both ranges are 500 now
  auto q = hub().QuickMatch(player("R", 1400));  // 400 above A, 10 above B
  ASSERT_TRUE(q.has_value() && q->Paired);
  EXPECT_EQ(q->View->Snap.HostID, "A");
  EXPECT_EQ(hub().QueueLength(), 1u);
}

// B, queued 60 s earlier with range 500, comes first in the queue and covers R's difference of
// 100; A's fresh range of 100 would not cover 500.
TEST_F(MatchmakingTest, OnlyTheWaitingEntrysRangeCounts) {
  clock->Set(T0 - 60s);
  ASSERT_FALSE(hub().QuickMatch(player("B", 1500))->Paired);
  clock->Set(T0);
  ASSERT_FALSE(hub().QuickMatch(player("A", 900))->Paired);  // 600 outside B's 500
  auto q = hub().QuickMatch(player("R", 1400));  // 500 above fresh A, 100 below B (range 500)
  ASSERT_TRUE(q.has_value() && q->Paired);
  EXPECT_EQ(q->View->Snap.HostID, "B");
}

TEST_F(MatchmakingTest, OwnEntryStopsTheWalkWithoutRenewal) {
  ASSERT_TRUE(hub().QuickMatch(player("w", 1000)).has_value());
  clock->Advance(10s);
  auto again = hub().QuickMatch(player("w", 1000));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Paired);
  // The second request finds its own entry and returns unpaired without adding another.
  EXPECT_EQ(hub().QueueLength(), 1u);
  // Queued at T0, not renewed at T0 + 10 s: at T0 + 15 s its range is already 200.
  clock->Set(T0 + 15s);
  auto q = hub().QuickMatch(player("r", 1200));
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Paired);
}

TEST_F(MatchmakingTest, QueuedRequesterPairsWithOlderEntry) {
  ASSERT_TRUE(hub().QuickMatch(player("old", 1000)).has_value());
  ASSERT_TRUE(hub().QuickMatch(player("me", 5000)).has_value());
  // The walk reaches old first, 50 apart and within its range of 100, so me pairs before its own
  // entry is met.
  auto q = hub().QuickMatch(player("me", 1050));  // rating went down since
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Paired);
  EXPECT_EQ(hub().QueueLength(), 1u);  // its own older entry stays
  hub().CancelQuickMatch("me");
  EXPECT_EQ(hub().QueueLength(), 0u);
}

TEST_F(MatchmakingTest, QueueFullUnlessSomeoneIsInRange) {
  cfg.Server.MaxSessions = 1000;
  // Ratings 0, 1000, ..., 255000 sit 1000 apart, beyond each fresh range of 100.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(hub().QuickMatch(player(numbered("p", i), i * 1000)).has_value());
  ASSERT_EQ(hub().QueueLength(), 256u);

  // -5000 is in nobody's range and the queue is at its limit, so the request is refused and
  // nothing is added.
  auto full = hub().QuickMatch(player("late", -5000));
  ASSERT_FALSE(full.has_value());
  expectError(full.error(), "server_busy", "matchmaking queue is full");
  EXPECT_EQ(hub().QueueLength(), 256u);

  // 100050 is 50 from p100, so pairing succeeds even with the queue full: the length check comes
  // only after the walk.
  auto q = hub().QuickMatch(player("late", 100 * 1000 + 50));
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Paired);
  EXPECT_EQ(q->View->Snap.HostID, "p100");
  EXPECT_EQ(hub().QueueLength(), 255u);
}

TEST_F(MatchmakingTest, RefusalsComeInOrder) {
  cfg.Server.MaxSessions = 1;
  ASSERT_TRUE(hub().CreateSession("public", 1, player("h")).has_value());
  // With the one allowed session open, the request is refused and not queued.
  auto busy = hub().QuickMatch(player("a"));
  ASSERT_FALSE(busy.has_value());
  expectError(busy.error(), "server_busy", "too many open sessions");
  EXPECT_EQ(hub().QueueLength(), 0u);

  cfg.Matchmaking.Enabled = false;
  Hub off(cfg, nullptr, clock, rnd);
  auto disabled = off.QuickMatch(player("a"));
  ASSERT_FALSE(disabled.has_value());
  expectError(disabled.error(), "matchmaking_disabled", "matchmaking is disabled");
}

TEST_F(MatchmakingTest, RandomFailureWhilePairingChangesNothing) {
  ASSERT_TRUE(hub().QuickMatch(player("w")).has_value());
  for (int failFrom : {1, 2}) {  // the session identifier, the match identifier
    rnd->Calls = 0;
    rnd->FailFrom = failFrom;
    auto q = hub().QuickMatch(player("r"));
    ASSERT_FALSE(q.has_value());
    // The error carries an empty code, and the queue and session count stay as they were before
    // the call.
    EXPECT_EQ(q.error().Code, "");
    EXPECT_EQ(hub().QueueLength(), 1u);
    EXPECT_EQ(hub().SessionCount(), 0u);
  }
}

TEST_F(MatchmakingTest, Cancel) {
  ASSERT_TRUE(hub().QuickMatch(player("a", 0)).has_value());
  ASSERT_TRUE(hub().QuickMatch(player("b", 5000)).has_value());
  ASSERT_TRUE(hub().QuickMatch(player("c", 700)).has_value());
  // Cancelling an unknown player removes nothing.
  hub().CancelQuickMatch("nobody");
  EXPECT_EQ(hub().QueueLength(), 3u);
  hub().CancelQuickMatch("b");
  EXPECT_EQ(hub().QueueLength(), 2u);
  // a still comes before c: a requester in range of both pairs with a.
  clock->Advance(1h);  // both ranges at their maximum, 1000
  // r is 800 from a and 100 from c; a comes first in the queue and is in range, so a is chosen.
  auto q = hub().QuickMatch(player("r", 800));
  ASSERT_TRUE(q.has_value() && q->Paired);
  EXPECT_EQ(q->View->Snap.HostID, "a");
}

}  // namespace
}  // namespace server::testing
