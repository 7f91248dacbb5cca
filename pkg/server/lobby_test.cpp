/*
 * Tests the lobby seat and option rules, both directly on a bare Session and through the Hub with
 * the HubTest fixture. The tests cover the default palette, seat assignment for joiners, the merge
 * of a player's seat update, host-only and clamped rounds and options, the revision bump,
 * refusals, and the order of match players and controlled IDs. The helper stored builds a seat
 * exactly as the server stores it, so expectations can be compared whole.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include "server/hub_testing.hpp"

namespace server::testing {
namespace {

using LobbyTest = HubTest;

// The stored seat as the server makes it.
protocol::LobbySlot stored(int64_t index, std::string kind, std::string owner, std::string name = "",
                           protocol::RGBA color = {}) {
  // Adds the derived "owner:slot:index" PlayerID and the colour to the slot helper's result; for
  // example, stored(2, "human", "j") gets "j:slot:2".
  protocol::LobbySlot s = slot(index, std::move(kind), owner, std::move(name));
  s.PlayerID = owner + ":slot:" + std::to_string(index);
  s.Color = color;
  return s;
}

TEST(LobbyRulesTest, DefaultPalette) {
  struct Case {
    int64_t index;
    protocol::RGBA want;
  };
  // Indexes 10 and 13 check the wrap: they expect the entries of indexes 0 and 3.
  for (auto [index, want] : std::vector<Case>{{0, {230, 34, 45, 255}},
                                              {2, {20, 150, 62, 255}},
                                              {9, {40, 40, 40, 255}},
                                              {10, {230, 34, 45, 255}},
                                              {13, {255, 132, 0, 255}}}) {
    EXPECT_EQ(defaultLobbyColor(index), want) << index;
  }
}

// The host's update fills indexes 0 and 1, so the joiner gets index 2. That seat is appended
// third, named from the display name and coloured with palette entry 2.
TEST_F(LobbyTest, JoinerGetsLowestFreeHumanSeat) {
  auto v = hub().CreateSession("public", 1, player("h"));
  ASSERT_TRUE(hub()
                  .UpdateLobby(v->Snap.ID, "h",
                               {slot(0, "human", "", "H"), slot(1, "computer", "", "Bot")}, 1, {})
                  .has_value());
  auto j = hub().JoinSession(v->Snap.ID, "", "", player("j", 1000, "Jo"));
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->Snap.LobbySlots.size(), 3u);
  EXPECT_EQ(j->Snap.LobbySlots[2], stored(2, "human", "j", "Jo", {20, 150, 62, 255}));
}

TEST(LobbyRulesTest, EnsureSeat) {
  Session s;
  s.MaxPlayers = 3;
  EXPECT_FALSE(ensureLobbySlotForPlayer(nullptr, player("a")));
  EXPECT_FALSE(ensureLobbySlotForPlayer(&s, player("")));
  // Computer seats do not count as the player's own seat.
  s.LobbySlots = {stored(0, "computer", "a")};
  // Index 0 is occupied by a's computer seat, so a's new human seat lands at index 1.
  EXPECT_TRUE(ensureLobbySlotForPlayer(&s, player("a")));
  ASSERT_EQ(s.LobbySlots.size(), 2u);
  EXPECT_EQ(s.LobbySlots[1].Index, 1);
  EXPECT_EQ(s.LobbySlots[1].Kind, "human");
  // A human seat already held: nothing added.
  EXPECT_TRUE(ensureLobbySlotForPlayer(&s, player("a")));
  EXPECT_EQ(s.LobbySlots.size(), 2u);
  // b takes index 2, the last free one for MaxPlayers 3.
  EXPECT_TRUE(ensureLobbySlotForPlayer(&s, player("b")));
  EXPECT_FALSE(ensureLobbySlotForPlayer(&s, player("c")));  // indexes 0..2 all taken
  EXPECT_EQ(s.LobbySlots.size(), 3u);
}

// The joiner takes index 0 first, so the host's request for 0 is ignored as held by another owner.
// Only index 1 is added, after j's seat.
TEST_F(LobbyTest, HostWithoutSeatLosesIndexZeroToEarlyJoiner) {
  auto v = hub().CreateSession("public", 1, player("h"));
  ASSERT_TRUE(hub().JoinSession(v->Snap.ID, "", "", player("j")).has_value());
  auto u = hub().UpdateLobby(v->Snap.ID, "h", {slot(0, "human"), slot(1, "human")}, 1, {});
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->Snap.LobbySlots.size(), 2u);
  EXPECT_EQ(u->Snap.LobbySlots[0].OwnerID, "j");
  EXPECT_EQ(u->Snap.LobbySlots[1], stored(1, "human", "h"));
}

// Traced: seat 0 is replaced by P2 with PlayerID p:slot:0, o's seat 1 stays, seat 2 is released by
// none, and seat 3 is dropped for lack of a request. The later index 4 request is appended, and
// every other request is filtered out.
TEST(LobbyRulesTest, Merge) {
  Session s;
  s.MaxPlayers = 10;
  s.LobbySlots = {stored(0, "human", "p", "P"), stored(1, "human", "o", "O"),
                  stored(2, "computer", "p", "Bot"), stored(3, "computer", "p", "Bot2")};
  auto withPlayerID = [](protocol::LobbySlot s, std::string id) {
    s.PlayerID = std::move(id);
    return s;
  };
  std::vector<protocol::LobbySlot> req{
      slot(-1, "human"),                                      // out of range
      slot(10, "computer"),                                   // index == MaxPlayers
      slot(5, "Human"),                                       // kind letter case counts
      slot(6, "robot"),                                       // unknown kind
      slot(7, "computer", "o"),                               // someone else's owner_id
      slot(1, "computer", "", "steal"),                       // index held by o
      withPlayerID(slot(0, "human", "p", "P2"), "o:slot:1"),  // own seat, player_id replaced
      slot(2, "none"),                                        // releases own seat 2
      slot(8, "none"),                                        // none at a free index: nothing
      slot(4, "computer", "", "first"),
      slot(4, "computer", "", "later"),  // the later request for an index wins
      // seat 3 is left out, so it is released
  };
  std::vector<protocol::LobbySlot> got = mergePlayerLobbySlots(s, "p", req);
  std::vector<protocol::LobbySlot> want{stored(0, "human", "p", "P2"), stored(1, "human", "o", "O"),
                                        stored(4, "computer", "p", "later")};
  EXPECT_EQ(got, want);

  // An update without seats releases all of the sender's seats, the human one too.
  EXPECT_EQ(mergePlayerLobbySlots(s, "p", {}), (std::vector<protocol::LobbySlot>{s.LobbySlots[1]}));
}

TEST_F(LobbyTest, HostRoundsAndOptionsAreClamped) {
  struct Case {
    int64_t rounds;
    protocol::LobbyOptions in, want;
    int64_t wantRounds;
  };
  std::vector<Case> cases{
      {5, {1, 0, 50, true}, {1, 0, 50, true}, 5},
      {0, {5, -3, 150, false}, {2, -1, 100, false}, 1},
      {200, {-1, 7, -1, true}, {0, 2, 0, true}, 99},
      {-4, {2, -1, 0, false}, {2, -1, 0, false}, 1},
  };
  auto v = lobby("public", {"h", "g"});
  int64_t rev = v.Snap.LobbyRevision;
  for (const Case& c : cases) {
    auto u = hub().UpdateLobby(v.Snap.ID, "h", {}, c.rounds, c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Snap.Rounds, c.wantRounds) << c.rounds;
    EXPECT_EQ(u->Snap.LobbyOptions, c.want) << c.rounds;
    // Each update raises the revision by exactly one.
    EXPECT_EQ(u->Snap.LobbyRevision, ++rev);
  }
}

// g is not the host, so rounds keep their earlier value 3 and options stay default, yet g's seats
// are still merged.
TEST_F(LobbyTest, NonHostRoundsIgnoredSeatsMergedRevisionRaised) {
  auto v = lobby("public", {"h", "g"});
  auto u = hub().UpdateLobby(v.Snap.ID, "g", {slot(0, "human"), slot(5, "computer")}, 5,
                             {2, 2, 100, true});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Snap.Rounds, 3);
  EXPECT_EQ(u->Snap.LobbyOptions, protocol::LobbyOptions{});
  EXPECT_EQ(u->Snap.LobbySlots.size(), 2u);
  EXPECT_EQ(u->Snap.LobbyRevision, v.Snap.LobbyRevision + 1);
  // Nothing changes, the revision still rises.
  auto same = hub().UpdateLobby(v.Snap.ID, "g", u->Snap.LobbySlots, 0, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Snap.LobbySlots, u->Snap.LobbySlots);
  EXPECT_EQ(same->Snap.LobbyRevision, v.Snap.LobbyRevision + 2);
}

// An unseated player and an unknown session get the same error. The checks at the end show that
// neither attempt changed seats, revision or rounds.
TEST_F(LobbyTest, UpdateRefusedForUnseatedPlayerOrUnknownSession) {
  auto v = lobby("public", {"h", "g"});
  for (auto [id, who] : std::vector<std::pair<std::string, std::string>>{{v.Snap.ID, "x"},
                                                                          {"ses_none", "h"}}) {
    auto u = hub().UpdateLobby(id, who, {slot(3, "human")}, 9, {1, 1, 1, true});
    ASSERT_FALSE(u.has_value());
    expectError(u.error(), "session_not_found", "session not found");
  }
  SessionSnapshot after = hub().Snapshot(v.Handle);
  EXPECT_EQ(after.LobbySlots, v.Snap.LobbySlots);
  EXPECT_EQ(after.LobbyRevision, v.Snap.LobbyRevision);
  EXPECT_EQ(after.Rounds, 3);
}

// UpdateLobby does not look at the session status, so an update during a match is merged.
TEST_F(LobbyTest, UpdateAllowedDuringMatch) {
  auto v = paired();
  auto u = hub().UpdateLobby(v.Snap.ID, "b", {slot(1, "human")}, 1, {});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Snap.Status, "in_game");
  EXPECT_EQ(u->Snap.LobbySlots.size(), 1u);
}

// Stored order is 3, 0, 7. The result follows index order, the empty name becomes "Player" and
// every rating is 0.
TEST(LobbyRulesTest, GamePlayersInIndexOrder) {
  Session s;
  s.LobbySlots = {stored(3, "computer", "a", "Bot"), stored(0, "human", "a", ""),
                  stored(7, "human", "b", "Bee")};
  std::vector<gamecore::Player> want{{"a:slot:0", "Player", 0}, {"a:slot:3", "Bot", 0},
                                     {"b:slot:7", "Bee", 0}};
  EXPECT_EQ(lobbyGamePlayers(s), want);
}

// The result keeps the input order 2, 0, 3; the none seat and the empty kind are skipped too.
TEST(LobbyRulesTest, ControlledPlayerIDs) {
  std::vector<protocol::LobbySlot> slots{
      stored(2, "computer", "a"), stored(0, "human", "a"), stored(1, "human", "b"),
      stored(3, "computer", "a"), slot(4, "none", "a"), stored(5, "", "a"),
      slot(6, "computer", "a")};  // no PlayerID: does not count
  EXPECT_EQ(controlledLobbyPlayerIDs(slots, "a"),
            (std::vector<std::string>{"a:slot:2", "a:slot:0", "a:slot:3"}));
  // An owner with no seats gets an empty list.
  EXPECT_TRUE(controlledLobbyPlayerIDs(slots, "c").empty());
}

}  // namespace
}  // namespace server::testing
