/*
 * Tests the hub's play path: Fire, which applies a shot to a session's match through the game
 * rules, and CompleteMatch, which accepts a client's score report for a two-player match. Cases
 * build sessions with the HubTest helpers, set the match state directly through the session handle
 * before calling the hub, and then check error codes and messages, the turn passing, the finished
 * status, and that a report after a finish records nothing.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include "server/hub_testing.hpp"

namespace server::testing {
namespace {

using PlayTest = HubTest;

// Builds a fire command with an empty first field; the weapon defaults to "shell".
protocol::FireCommand shot(double angle, double power, std::string weapon = "shell") {
  return protocol::FireCommand{"", std::move(weapon), angle, power};
}

TEST_F(PlayTest, FireRefusals) {
  auto waiting = hub().CreateSession("public", 1, player("h"));
  auto v = paired("a", "b");
  // Gives "a" the turn, so "b" is refused on the turn and a's power of 120 reaches the parameter
  // check.
  v.Handle->Match.CurrentPlayerIndex = 0;
  struct Case {
    std::string session, shooter;
    protocol::FireCommand cmd;
    std::string code, message;
  };
  std::vector<Case> cases{
      {"ses_gone", "a", shot(45, 50), "session_not_found", "session not found"},
      {waiting->Snap.ID, "h", shot(45, 50), "invalid_fire", "match is not active"},
      {v.Snap.ID, "b", shot(45, 50), "invalid_fire", "not this player's turn"},
      {v.Snap.ID, "a", shot(45, 120), "invalid_fire", "invalid shot parameters"},
  };
  for (const Case& c : cases) {
    auto r = hub().Fire(c.session, c.shooter, c.cmd);
    ASSERT_FALSE(r.has_value()) << c.message;
    expectError(r.error(), c.code, c.message);
  }
  // Refused shots leave the match state exactly as it was.
  EXPECT_EQ(hub().Snapshot(v.Handle).Match, v.Snap.Match);
}

TEST_F(PlayTest, ShotThatMissesPassesTheTurn) {
  auto v = paired("a", "b");
  v.Handle->Match.CurrentPlayerIndex = 0;
  auto r = hub().Fire(v.Snap.ID, "a", shot(90, 0));  // lands at the shooter's own feet
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Result.MatchFinished);
  EXPECT_EQ(r->Result.NextPlayerIndex, 1);
  EXPECT_EQ(r->View.Snap.Status, "in_game");
  EXPECT_EQ(r->View.Snap.Match.CurrentPlayerIndex, 1);
  ASSERT_TRUE(r->View.Snap.Match.Terrain.has_value());
  EXPECT_EQ(r->View.Snap.Match.Terrain->size(), 1u);
}

TEST_F(PlayTest, FinishingShotFinishesSessionAndLaterReportRecordsNothing) {
  auto v = paired("a", "b");
  gamecore::MatchState& m = v.Handle->Match;
  m.CurrentPlayerIndex = 0;
  // A shot of power 0 lands at the shooter's x shifted by the wind: put b there.
  m.Tanks[1].X = m.Tanks[0].X + 0.8 * static_cast<double>(m.Wind);
  m.Tanks[1].Y = m.Tanks[0].Y;
  // One health point, so the hit ends the match at once.
  m.Tanks[1].Health = 1;

  auto r = hub().Fire(v.Snap.ID, "a", shot(0, 0));
  ASSERT_TRUE(r.has_value()) << r.error().Message;
  EXPECT_TRUE(r->Result.MatchFinished);
  EXPECT_EQ(r->Result.WinnerID, "a");
  EXPECT_EQ(r->View.Snap.Status, "finished");
  EXPECT_EQ(r->View.Snap.Match.Status, "finished");

  // A later report favouring "b" succeeds but names no winner or loser and zero scores, and the
  // match keeps "a" as its winner.
  auto again = hub().CompleteMatch(r->View.Snap.Match.MatchID, "b", {{"a", 1}, {"b", 9}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Winner, "");
  EXPECT_EQ(again->Loser, "");
  EXPECT_EQ(again->WinnerScore, 0);
  EXPECT_EQ(again->LoserScore, 0);
  EXPECT_EQ(again->View.Snap.Match.WinnerID, "a");
}

TEST_F(PlayTest, CompleteMatchChecksInOrder) {
  auto two = paired("a", "b");
  auto three = lobby("public", {"x", "y", "z"});
  // Readying all three members starts a match, so threeMatch names a real match.
  for (const char* p : {"x", "y", "z"}) ASSERT_TRUE(hub().SetReady(three.Snap.ID, p, true).has_value());
  const std::string threeMatch = hub().Snapshot(three.Handle).Match.MatchID;
  const std::string m = two.Snap.Match.MatchID;

  struct Case {
    std::string name, match, reporter;
    std::map<std::string, int64_t> scores;
    std::string code, message;
  };
  // Each case fails at the first check it trips: "one score" lacks b's score, and a stranger
  // counts as not the winner.
  std::vector<Case> cases{
      {"unknown match", "mat_none", "a", {{"a", 2}, {"b", 1}}, "match_not_found", "match not found"},
      {"three members", threeMatch, "x", {{"x", 3}, {"y", 1}, {"z", 0}}, "unsupported_match",
       "only two-player matches can be rated"},
      {"one score", m, "a", {{"a", 2}, {"c", 1}}, "bad_message", "match scores are incomplete"},
      {"draw", m, "a", {{"a", 5}, {"b", 5}}, "draw", "draws are not rated"},
      {"loser reports", m, "b", {{"a", 5}, {"b", 4}}, "not_winner",
       "only the winner can report the match result"},
      {"stranger reports", m, "c", {{"a", 5}, {"b", 4}}, "not_winner",
       "only the winner can report the match result"},
  };
  for (const Case& c : cases) {
    auto r = hub().CompleteMatch(c.match, c.reporter, c.scores);
    ASSERT_FALSE(r.has_value()) << c.name;
    expectError(r.error(), c.code, c.message);
  }
  // Failed reports leave both the session and its match in play.
  EXPECT_EQ(hub().Snapshot(two.Handle).Status, "in_game");
  EXPECT_EQ(hub().Snapshot(two.Handle).Match.Status, "in_game");

  // Finished comes first: the three-member session reports success with nothing to record.
  three.Handle->Status = "finished";
  auto done = hub().CompleteMatch(threeMatch, "x", {});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Winner, "");
}

TEST_F(PlayTest, AcceptedReport) {
  auto v = paired("a", "b");
  // Scores of non-members are ignored; b's 7 beats a's 3, so reporter "b" is the winner.
  auto r = hub().CompleteMatch(v.Snap.Match.MatchID, "b", {{"a", 3}, {"b", 7}, {"extra", 99}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Winner, "b");
  EXPECT_EQ(r->Loser, "a");
  EXPECT_EQ(r->WinnerScore, 7);
  EXPECT_EQ(r->LoserScore, 3);
  EXPECT_EQ(r->View.Snap.Status, "finished");
  EXPECT_EQ(r->View.Snap.Match.Status, "finished");
  EXPECT_EQ(r->View.Snap.Match.WinnerID, "b");
}

}  // namespace
}  // namespace server::testing
