#include "server/broadcast.hpp"

#include <gtest/gtest.h>

#include "server/hub_testing.hpp"

namespace server {
namespace {

protocol::LobbySlot seat(int64_t index, std::string kind, std::string owner, std::string id) {
  protocol::LobbySlot s = testing::slot(index, std::move(kind), std::move(owner));
  s.PlayerID = std::move(id);
  return s;
}

// A lobby where "a" owns its human seat and two computer seats, "b" one human seat,
// and "a" also owns a cleared seat (kind none) that must never count.
SessionSnapshot lobby() {
  SessionSnapshot s;
  s.ID = "ses_1";
  s.Rounds = 3;
  s.LobbyRevision = 7;
  s.LobbyOptions.PalmCount = 2;
  s.Players = {SessionPlayer{"a", "A", 1000, false, nullptr}, SessionPlayer{"b", "B", 1000, false, nullptr}};
  s.LobbySlots = {seat(0, "human", "a", "a:slot:0"), seat(1, "human", "b", "b:slot:1"),
                  seat(2, "computer", "a", "a:slot:2"), seat(3, "none", "a", ""),
                  seat(4, "computer", "a", "a:slot:4")};
  s.Match.MatchID = "mat_1";
  return s;
}

TEST(LobbyPayloads, UpdateCarriesTheLobbyAndTheReceiversSeats) {
  SessionSnapshot s = lobby();
  protocol::LobbyUpdate a = lobbyUpdateFor(s, "a");
  EXPECT_EQ(a.SessionID, "ses_1");
  EXPECT_EQ(a.Revision, 7);
  EXPECT_EQ(a.Rounds, 3);
  EXPECT_EQ(a.Options.PalmCount, 2);
  ASSERT_TRUE(a.Slots.has_value());
  EXPECT_EQ(*a.Slots, s.LobbySlots);
  EXPECT_EQ(a.ControlledPlayerIDs, (std::vector<std::string>{"a:slot:0", "a:slot:2", "a:slot:4"}));
  EXPECT_EQ(lobbyUpdateFor(s, "b").ControlledPlayerIDs, std::vector<std::string>{"b:slot:1"});
  // Someone owning no seat gets no list, and the key is left out on the wire.
  protocol::LobbyUpdate c = lobbyUpdateFor(s, "c");
  EXPECT_TRUE(c.ControlledPlayerIDs.empty());
  auto text = protocol::EncodePayload(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("controlled_player_ids"), std::string::npos);
}

TEST(LobbyPayloads, SessionWithoutSeatsSendsNullSlotsAndNoStartSlots) {
  SessionSnapshot s = lobby();
  s.LobbySlots.clear();
  protocol::LobbyUpdate u = lobbyUpdateFor(s, "a");
  EXPECT_FALSE(u.Slots.has_value());
  auto text = protocol::EncodePayload(u);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"slots\":null"), std::string::npos) << *text;

  protocol::StateUpdate start = lobbyStartFor(s, "a");
  auto startText = protocol::EncodePayload(start);
  ASSERT_TRUE(startText.has_value());
  EXPECT_EQ(startText->find("lobby_slots"), std::string::npos) << *startText;
  EXPECT_EQ(startText->find("controlled_player_ids"), std::string::npos) << *startText;
}

TEST(LobbyPayloads, StartCarriesStateControlledSeatsAndAllSlots) {
  SessionSnapshot s = lobby();
  protocol::StateUpdate b = lobbyStartFor(s, "b");
  EXPECT_EQ(b.State.MatchID, "mat_1");
  EXPECT_EQ(b.ControlledPlayerIDs, std::vector<std::string>{"b:slot:1"});
  EXPECT_EQ(b.LobbySlots, s.LobbySlots);
}

TEST(MatchChecks, MembershipAndControl) {
  SessionSnapshot s = lobby();
  EXPECT_TRUE(sessionHasPlayer(s, "a"));
  EXPECT_FALSE(sessionHasPlayer(s, "a:slot:0"));  // seats are not members
  EXPECT_FALSE(sessionHasPlayer(s, ""));

  struct Case {
    std::string sender, claimed;
    bool want;
  };
  const Case cases[] = {
      {"a", "a", true},          // itself
      {"a", "a:slot:2", true},   // a computer seat it added
      {"a", "a:slot:0", true},   // its own human seat
      {"a", "b:slot:1", false},  // another player's seat
      {"a", "b", false},         // another player
      {"a", "", false},          // nobody named
      {"b", "a:slot:4", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sessionCanControlPlayerID(s, c.sender, c.claimed), c.want) << c.sender << " " << c.claimed;
}

TEST(MatchChecks, NormalizedRounds) {
  EXPECT_EQ(normalizedRounds(0), 1);
  EXPECT_EQ(normalizedRounds(-5), 1);
  EXPECT_EQ(normalizedRounds(7), 7);
  EXPECT_EQ(normalizedRounds(150), 99);
}

}  // namespace
}  // namespace server
