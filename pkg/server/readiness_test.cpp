/*
 * Tests the Hub's readiness, match start, leave, client rebinding and reconnect paths through the
 * HubTest fixture. Sessions come from the fixture's lobby and paired helpers, each returning a
 * snapshot and a handle, and some tests steer the fixture's clock and rnd. Each test drives hub()
 * calls in sequence and inspects the returned SessionView snapshots, the live handle, or lookups
 * by match identifier.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "server/hub_testing.hpp"

namespace server::testing {
namespace {

using ReadinessTest = HubTest;

// randomID("mat", 12) yields "mat_" followed by 24 hex digits, which is what this pattern accepts.
bool isMatchID(const std::string& id) { return std::regex_match(id, std::regex("mat_[0-9a-f]{24}")); }

// The first call leaves g unready, so the session stays waiting. The second call makes both seats
// ready, and since there are at least two, it starts a match. The match lists the seats in join
// order with their ratings, takes 3 rounds from the lobby's setting, and is seeded with the
// fixture clock's T0 in nanoseconds.
TEST_F(ReadinessTest, AllReadyStartsAMatch) {
  auto v = lobby("public", {"h", "g"});
  auto first = hub().SetReady(v.Snap.ID, "h", true);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->Started);
  EXPECT_EQ(first->View.Snap.Status, "waiting");

  auto second = hub().SetReady(v.Snap.ID, "g", true);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Started);
  const SessionSnapshot& s = second->View.Snap;
  EXPECT_EQ(s.Status, "in_game");
  EXPECT_TRUE(s.Players[0].Ready && s.Players[1].Ready);
  EXPECT_TRUE(isMatchID(s.Match.MatchID)) << s.Match.MatchID;
  EXPECT_EQ(s.Match.TotalRounds, 3);
  EXPECT_EQ(s.Match.Status, "in_game");
  std::vector<gamecore::Player> want{{"h", "name-h", 1000}, {"g", "name-g", 1000}};
  EXPECT_EQ(s.Match.Players, want);
  EXPECT_EQ(s.Match.Seed, std::chrono::duration_cast<std::chrono::nanoseconds>(T0.time_since_epoch()).count());
}

// A lone ready seat never starts a match, because all-ready needs at least two seats. Turning a
// flag off leaves the match identifier empty.
TEST_F(ReadinessTest, NoStartWithoutAllReady) {
  auto single = hub().CreateSession("public", 1, player("solo"));
  auto r = hub().SetReady(single->Snap.ID, "solo", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Started);
  EXPECT_EQ(r->View.Snap.Status, "waiting");

  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "h", true).has_value());
  auto no = hub().SetReady(v.Snap.ID, "g", false);
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(no->Started);
  EXPECT_EQ(no->View.Snap.Match.MatchID, "");
}

// An unseated player and an unknown session both come back as session_not_found. The flags are all
// set, yet the status stays waiting, because these failing calls start nothing.
TEST_F(ReadinessTest, UnseatedOrUnknownIsNotFound) {
  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "h", true).has_value());
  v.Handle->Players[1].Ready = true;  // everyone seated is ready
  for (auto [id, who] : std::vector<std::pair<std::string, std::string>>{{v.Snap.ID, "x"},
                                                                          {"ses_none", "h"}}) {
    auto r = hub().SetReady(id, who, true);
    ASSERT_FALSE(r.has_value());
    expectError(r.error(), "session_not_found", "session not found");
  }
  EXPECT_EQ(hub().Snapshot(v.Handle).Status, "waiting");
}

// A paired session is already in game. The first ready call only moves its status to "ready" and
// keeps the old match. The second sees a status other than in_game and starts a new match with a
// new identifier.
TEST_F(ReadinessTest, ReadyDuringMatchReopensThenRestarts) {
  auto v = paired("a", "b");
  const std::string firstMatch = v.Snap.Match.MatchID;
  auto one = hub().SetReady(v.Snap.ID, "a", true);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->Started);
  EXPECT_EQ(one->View.Snap.Status, "ready");
  EXPECT_EQ(one->View.Snap.Match.MatchID, firstMatch);

  auto two = hub().SetReady(v.Snap.ID, "b", true);
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->Started);
  EXPECT_EQ(two->View.Snap.Status, "in_game");
  EXPECT_NE(two->View.Snap.Match.MatchID, firstMatch);
  EXPECT_TRUE(isMatchID(two->View.Snap.Match.MatchID));
}

// The earlier start marked every seat ready, so on a finished session a single ready request
// already finds all seats ready and starts a new match.
TEST_F(ReadinessTest, FinishedSessionRestartsOnOneReady) {
  auto v = paired("a", "b");
  v.Handle->Status = "finished";
  auto r = hub().SetReady(v.Snap.ID, "b", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Started);
  EXPECT_NE(r->View.Snap.Match.MatchID, v.Snap.Match.MatchID);
}

// The fixture's rnd is set with FailFrom = 1 after resetting Calls, and the second ready call is
// expected to fail. Afterwards the session must look exactly as it did before that call: still
// waiting, g's flag back to false, and no match.
TEST_F(ReadinessTest, StartFailureChangesNothing) {
  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "h", true).has_value());
  rnd->FailFrom = 1;
  rnd->Calls = 0;
  auto r = hub().SetReady(v.Snap.ID, "g", true);
  ASSERT_FALSE(r.has_value());
  // The failure comes from the random source, not from the protocol error table, so it carries no
  // error code.
  EXPECT_EQ(r.error().Code, "");
  SessionSnapshot s = hub().Snapshot(v.Handle);
  EXPECT_EQ(s.Status, "waiting");
  EXPECT_TRUE(s.Players[0].Ready);
  EXPECT_FALSE(s.Players[1].Ready);
  EXPECT_EQ(s.Match.MatchID, "");
}

// Players come from the lobby seats rather than the session's players. Their identifiers have the
// form "<owner>:slot:<index>", and their rating is 0. The 7 rounds set through UpdateLobby are
// kept, the first mover is one of the two seats, and the Ready flags are left untouched.
TEST_F(ReadinessTest, StartLobbyGameFromSeats) {
  auto v = lobby("public", {"h", "g"});  // g holds index 0
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "h", {slot(1, "computer", "", "Bot")}, 7, {}).has_value());
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "g", true).has_value());

  auto r = hub().StartLobbyGame(v.Snap.ID, "h");
  ASSERT_TRUE(r.has_value());
  const SessionSnapshot& s = r->Snap;
  EXPECT_EQ(s.Status, "in_game");
  std::vector<gamecore::Player> want{{"g:slot:0", "name-g", 0}, {"h:slot:1", "Bot", 0}};
  EXPECT_EQ(s.Match.Players, want);
  EXPECT_EQ(s.Match.TotalRounds, 7);
  EXPECT_TRUE(isMatchID(s.Match.MatchID));
  EXPECT_GE(s.Match.CurrentPlayerIndex, 0);
  EXPECT_LT(s.Match.CurrentPlayerIndex, 2);
  EXPECT_FALSE(s.Players[0].Ready);  // flags left as they were
  EXPECT_TRUE(s.Players[1].Ready);
}

// With rnd->FailIndex set, the test expects the first mover to follow the clock's nanoseconds: an
// even offset from T0 gives seat 0 and an odd one gives seat 1.
TEST_F(ReadinessTest, StartLobbyGameFirstMoverFallsBackToClock) {
  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "h", {slot(1, "human")}, 1, {}).has_value());
  rnd->FailIndex = true;
  for (auto [offset, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}}) {
    clock->Set(T0 + std::chrono::nanoseconds(offset));  // T0 is a whole second: even
    auto r = hub().StartLobbyGame(v.Snap.ID, "h");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Snap.Match.CurrentPlayerIndex, want);
  }
}

// The host check comes before the player count, so g is refused as not_host even though no seats
// exist. An unknown session gives session_not_found.
TEST_F(ReadinessTest, StartLobbyGameChecksInOrder) {
  auto empty = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().UpdateLobby(empty.Snap.ID, "g", {}, 1, {}).has_value());  // no seats at all

  auto notHost = hub().StartLobbyGame(empty.Snap.ID, "g");
  ASSERT_FALSE(notHost.has_value());
  expectError(notHost.error(), "not_host", "only the session host can start the game");

  auto tooFew = hub().StartLobbyGame(empty.Snap.ID, "h");
  ASSERT_FALSE(tooFew.has_value());
  expectError(tooFew.error(), "not_enough_players", "at least two players are required");

  auto missing = hub().StartLobbyGame("ses_none", "h");
  ASSERT_FALSE(missing.has_value());
  expectError(missing.error(), "session_not_found", "session not found");
}

// A second host start replaces the match, but the event log is kept. After two recorded events,
// the next one gets sequence 3.
TEST_F(ReadinessTest, HostStartReplacesRunningMatchAndLogGoesOn) {
  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "h", {slot(1, "human")}, 1, {}).has_value());
  auto first = hub().StartLobbyGame(v.Snap.ID, "h");
  ASSERT_TRUE(first.has_value());
  hub().RecordEvent(v.Handle, "match_found", "{}");
  hub().RecordEvent(v.Handle, "game_start", "{}");
  auto second = hub().StartLobbyGame(v.Snap.ID, "h");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->Snap.Match.MatchID, first->Snap.Match.MatchID);
  EXPECT_EQ(hub().RecordEvent(v.Handle, "match_found", "{}").Sequence, 3);
}

// A match is found by its identifier exactly while its session lives and holds it:
// not once a restart replaced it, nor after the session closed or expired.
TEST_F(ReadinessTest, MatchLookupFollowsTheSession) {
  // A match is looked up through its session. The old identifier stops resolving once a restart
  // replaces it, and Reconnect then gives match_not_found. The new one stops resolving when the
  // host leaves, and a quick-match identifier is gone after CleanupExpired runs at T0 plus three
  // hours.
  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "h", {slot(1, "human")}, 1, {}).has_value());
  auto first = hub().StartLobbyGame(v.Snap.ID, "h");
  ASSERT_TRUE(first.has_value());
  const std::string oldMatch = first->Snap.Match.MatchID;
  EXPECT_EQ(hub().FindSessionForMatch(oldMatch), v.Snap.ID);
  auto second = hub().StartLobbyGame(v.Snap.ID, "h");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(hub().FindSessionForMatch(oldMatch), "");
  EXPECT_EQ(hub().Reconnect(oldMatch, player("g")).error(), protocol::ErrMatchNotFound.Err());
  const std::string newMatch = second->Snap.Match.MatchID;
  EXPECT_EQ(hub().FindSessionForMatch(newMatch), v.Snap.ID);
  ASSERT_EQ(hub().Leave("h").size(), 1u);
  EXPECT_EQ(hub().FindSessionForMatch(newMatch), "");

  auto quick = paired("a", "b");
  const std::string quickMatch = quick.Snap.Match.MatchID;
  EXPECT_TRUE(hub().Reconnect(quickMatch, player("b")).has_value());
  clock->Set(T0 + 3h);
  hub().CleanupExpired();
  EXPECT_FALSE(hub().FindSessionForMatchState(quickMatch).has_value());
}

// When the host leaves, the session closes even though others remain. The returned snapshot is
// finished, still lists a and b, shows the revision bumped once, and carries the same handle, yet
// the hub no longer counts the session.
TEST_F(ReadinessTest, HostLeavingClosesSession) {
  auto v = lobby("public", {"h", "a", "b"});
  auto left = hub().Leave("h");
  ASSERT_EQ(left.size(), 1u);
  const SessionSnapshot& s = left[0].Snap;
  EXPECT_EQ(s.Status, "finished");
  EXPECT_EQ(s.Summary.Status, "finished");
  ASSERT_EQ(s.Players.size(), 2u);
  EXPECT_EQ(s.Players[0].PlayerID, "a");
  EXPECT_EQ(s.Players[1].PlayerID, "b");
  EXPECT_EQ(s.LobbyRevision, v.Snap.LobbyRevision + 1);
  EXPECT_EQ(left[0].Handle, v.Handle);
  EXPECT_EQ(hub().SessionCount(), 0u);
}

// The last seat leaving closes the session just as a host leaving would.
TEST_F(ReadinessTest, LastPlayerLeavingClosesSession) {
  auto v = hub().CreateSession("public", 1, player("h"));
  auto left = hub().Leave("h");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Snap.Status, "finished");
  EXPECT_TRUE(left[0].Snap.Players.empty());
  EXPECT_EQ(hub().SessionCount(), 0u);
}

// A non-host leaving mid-match removes that player's seat and both of the lobby slots they owned,
// 0 and 5. The match and the in_game status stay as they were, and the lobby revision goes up by
// one.
TEST_F(ReadinessTest, NonHostLeavingDuringMatch) {
  auto v = lobby("public", {"h", "a", "b"});
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "a", {slot(0, "human"), slot(5, "computer")}, 1, {})
                  .has_value());
  auto started = hub().StartLobbyGame(v.Snap.ID, "h");
  ASSERT_TRUE(started.has_value());
  auto left = hub().Leave("a");
  ASSERT_EQ(left.size(), 1u);
  const SessionSnapshot& s = left[0].Snap;
  EXPECT_EQ(s.Status, "in_game");
  EXPECT_EQ(s.Players.size(), 2u);
  ASSERT_EQ(s.LobbySlots.size(), 1u);  // only b's seat stays
  EXPECT_EQ(s.LobbySlots[0].OwnerID, "b");
  EXPECT_EQ(s.LobbyRevision, started->Snap.LobbyRevision + 1);
  EXPECT_EQ(s.Match, started->Snap.Match);
  EXPECT_EQ(hub().SessionCount(), 1u);
}

// p sits in two sessions, and both lose p's seat while staying open and waiting, because their
// hosts stayed. A third session without p is neither reported nor changed. Leaving as an unknown
// player returns nothing.
TEST_F(ReadinessTest, LeaveEverySessionOrNone) {
  auto one = lobby("public", {"h1", "p"});
  auto two = lobby("private", {"h2", "p"});
  auto other = lobby("public", {"h3", "q"});
  auto left = hub().Leave("p");
  ASSERT_EQ(left.size(), 2u);
  for (const SessionView& v : left) {
    EXPECT_TRUE(v.Snap.ID == one.Snap.ID || v.Snap.ID == two.Snap.ID);
    EXPECT_EQ(v.Snap.Status, "waiting");
    EXPECT_EQ(v.Snap.Players.size(), 1u);
  }
  EXPECT_TRUE(hub().Leave("nobody").empty());
  EXPECT_EQ(hub().Snapshot(other.Handle).LobbyRevision, other.Snap.LobbyRevision);
  EXPECT_EQ(hub().SessionCount(), 3u);
}

// p sits at index 1 in one session and index 0 in another, and both seats get the new client. Each
// affected session is reported once, the session without p is not reported, and an unknown player
// gets an empty result.
TEST_F(ReadinessTest, AttachClientRebindsEverySeat) {
  auto one = lobby("public", {"h1", "p"});
  auto two = lobby("public", {"p", "x"});
  lobby("public", {"h3", "q"});
  auto c = fakeClient();
  auto got = hub().AttachClient("p", c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hub().Snapshot(one.Handle).Players[1].Client, c);
  EXPECT_EQ(hub().Snapshot(two.Handle).Players[0].Client, c);
  EXPECT_TRUE(hub().AttachClient("nobody", c).empty());
}

// Reconnect changes only the client. The renamed display name and the false Ready flag sent with
// the reconnect are ignored. A finished session whose match is still registered accepts the
// reconnect, a stranger gets not_in_match, and an unknown identifier gets match_not_found.
TEST_F(ReadinessTest, Reconnect) {
  auto v = paired("a", "b");
  const std::string match = v.Snap.Match.MatchID;
  v.Handle->Status = "finished";  // finished but registered still works

  auto back = player("b", 5, "renamed");
  back.Ready = false;
  auto r = hub().Reconnect(match, back);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Snap.Players[1].Client, back.Client);
  EXPECT_EQ(r->Snap.Players[1].DisplayName, "name-b");
  EXPECT_TRUE(r->Snap.Players[1].Ready);

  auto stranger = hub().Reconnect(match, player("z"));
  ASSERT_FALSE(stranger.has_value());
  expectError(stranger.error(), "not_in_match", "player is not in that match");

  auto unknown = hub().Reconnect("mat_none", player("a"));
  ASSERT_FALSE(unknown.has_value());
  expectError(unknown.error(), "match_not_found", "match not found");
}

// A player who left can no longer reconnect, which gives not_in_match. Once the host leaves, the
// session closes and the match itself is no longer found.
TEST_F(ReadinessTest, ReconnectAfterLeaving) {
  auto v = lobby("public", {"h", "a", "b"});
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "h", true).has_value());
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "a", true).has_value());
  auto started = hub().SetReady(v.Snap.ID, "b", true);
  ASSERT_TRUE(started.has_value() && started->Started);
  const std::string match = started->View.Snap.Match.MatchID;

  hub().Leave("b");
  auto r = hub().Reconnect(match, player("b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, "not_in_match");

  hub().Leave("h");
  auto gone = hub().Reconnect(match, player("a"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Code, "match_not_found");
}

}  // namespace
}  // namespace server::testing
