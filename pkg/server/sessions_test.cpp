/*
 * Exercises the session part of the hub: creating public and private sessions, joining them by
 * identifier, join code or invite token, the refusals, and the public listing. Most tests go
 * through the HubTest fixture, which supplies the config, a settable clock and a scriptable random
 * source, plus the player, lobby and paired helpers. The fixture's config, clock and random source
 * are changed before the hub call they should affect. SessionRulesTest covers the free helpers and
 * Session methods that build summaries and compare codes and secrets.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "server/hub_testing.hpp"
#include "server/invite_page.hpp"

namespace server::testing {
namespace {

using SessionsTest = HubTest;

TEST_F(SessionsTest, CreatePublicSession) {
  auto host = player("h", 1200, "Hosty");
  auto v = hub().CreateSession("public", 3, host);
  ASSERT_TRUE(v.has_value());
  const SessionSnapshot& s = v->Snap;
  EXPECT_TRUE(std::regex_match(s.ID, std::regex("ses_[0-9a-f]{24}"))) << s.ID;
  EXPECT_EQ(s.Type, "public");
  EXPECT_EQ(s.HostID, "h");
  EXPECT_EQ(s.Rounds, 3);
  EXPECT_EQ(s.Status, "waiting");
  ASSERT_EQ(s.Players.size(), 1u);
  EXPECT_EQ(s.Players[0].Client, host.Client);
  EXPECT_TRUE(s.LobbySlots.empty());  // the host's seats come from its own updates
  EXPECT_EQ(s.LobbyRevision, 0);
  EXPECT_EQ(s.JoinCode, "");
  EXPECT_EQ(s.InviteURL, "");
  EXPECT_FALSE(s.InviteUntil.has_value());
  // Player count 1 and average rating 1200 come from the host alone, since a new session seats
  // only its creator.
  EXPECT_EQ(s.Summary, (protocol::SessionSummary{s.ID, "public", "Hosty", 3, 1, 10, 1200,
                                                 "waiting", T0}));
  EXPECT_EQ(v->Handle->EventSeq, 0);
  EXPECT_EQ(hub().SessionCount(), 1u);
}

TEST_F(SessionsTest, RoundsAreClamped) {
  // Rounds are clamped into 1..99: 0 and -5 become 1, and 100 and 1000 become 99, while values
  // inside the range pass unchanged.
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 1}, {-5, 1}, {1, 1}, {42, 42}, {99, 99}, {100, 99}, {1000, 99}}) {
    auto v = hub().CreateSession("public", in, player("h"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Snap.Rounds, want) << in;
  }
}

TEST_F(SessionsTest, CreatePrivateSessionMakesInvite) {
  // The trailing slashes are trimmed, so the invite URL below has exactly one slash before
  // "join/".
  cfg.Server.PublicURL = "https://play.example///";
  auto v = hub().CreateSession("private", 1, player("h"));
  ASSERT_TRUE(v.has_value());
  const SessionSnapshot& s = v->Snap;
  EXPECT_TRUE(std::regex_match(s.InviteToken, std::regex("[0-9a-f]{64}"))) << s.InviteToken;
  // Eight characters from the base32 alphabet, letters A to Z and digits 2 to 7.
  EXPECT_TRUE(std::regex_match(s.JoinCode, std::regex("[A-Z2-7]{8}"))) << s.JoinCode;
  ASSERT_TRUE(s.InviteUntil.has_value());
  // With the fixture's config the invite deadline falls 24 hours after creation at T0.
  EXPECT_EQ(*s.InviteUntil, T0 + 24h);
  EXPECT_EQ(s.InviteURL, "https://play.example/join/" + s.InviteToken);
}

TEST_F(SessionsTest, JoinCodeIsBase32OfTheSourceBytes) {
  // Only the first five bytes feed the code: 5 bytes are 40 bits, which make eight 5-bit
  // characters, so the trailing "rAB" never shows.
  rnd->Fixed = "foobarAB";  // RFC 4648: "fooba" is "MZXW6YTB"
  auto v = hub().CreateSession("private", 1, player("h"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Snap.JoinCode, "MZXW6YTB");
}

TEST_F(SessionsTest, SessionLimitCountsFinishedSessions) {
  // The limit counts every registered session, whatever its status, so marking one finished below
  // frees no room for a third.
  cfg.Server.MaxSessions = 2;
  auto a = hub().CreateSession("public", 1, player("a"));
  ASSERT_TRUE(hub().CreateSession("private", 1, player("b")).has_value());
  a->Handle->Status = "finished";  // finished but still registered
  auto c = hub().CreateSession("public", 1, player("c"));
  ASSERT_FALSE(c.has_value());
  expectError(c.error(), "server_busy", "too many open sessions");
  EXPECT_EQ(hub().SessionCount(), 2u);
}

TEST_F(SessionsTest, RandomSourceFailureLeavesHubUnchanged) {
  for (int failFrom : {1, 2, 3}) {  // the identifier, the invite token, the join code
    rnd->Calls = 0;
    rnd->FailFrom = failFrom;
    auto v = hub().CreateSession("private", 1, player("h"));
    ASSERT_FALSE(v.has_value()) << failFrom;
    EXPECT_EQ(v.error().Code, "") << "an internal fault, not a client error";
    // Whichever of the three draws fails, no partly built session stays registered.
    EXPECT_EQ(hub().SessionCount(), 0u);
  }
  rnd->FailFrom = 0;
  EXPECT_TRUE(hub().CreateSession("private", 1, player("h")).has_value());  // lock was released
}

// Unreserved characters and the kept delimiters pass through; space, slash, question mark, hash
// and percent are percent-encoded, and so is each byte of a multibyte UTF-8 character, in
// upper-case hex.
TEST(SessionRulesTest, EscapePathSegment) {
  EXPECT_EQ(escapePathSegment("0af9"), "0af9");
  EXPECT_EQ(escapePathSegment("aZ-._~$&+:=@"), "aZ-._~$&+:=@");
  EXPECT_EQ(escapePathSegment("a b/c?d#%\xC3\xA9"), "a%20b%2Fc%3Fd%23%25%C3%A9");
}

TEST(SessionRulesTest, JoinCodeComparisonFoldsCase) {
  struct Case {
    std::string_view given;
    bool match;
  };
  for (auto [given, match] : std::vector<Case>{
           {"ABCK2S7Z", true},
           {"abck2s7z", true},
           {"AbCk2S7z", true},
           {"ABC\xE2\x84\xAA" "2S7Z", true},  // KELVIN SIGN folds to k
           {"ABCK2\xC5\xBF" "7Z", true},      // LONG S folds to s
           {"ABCK2S7", false},
           {"ABCK2S7ZZ", false},
           {"ABCK2S7\xC3\x9A", false},
           {"", false}}) {
    // Lengths must agree after folding, so a missing or extra character fails, and so does another
    // non-ASCII character in the last place, and the empty string.
    EXPECT_EQ(equalFoldJoinCode(given, "ABCK2S7Z"), match) << given;
  }
}

TEST(SessionRulesTest, EqualSecret) {
  // Comparison is exact and case-sensitive over the bytes; two empty strings are equal, and any
  // length difference is unequal.
  EXPECT_TRUE(equalSecret("", ""));
  EXPECT_TRUE(equalSecret("0a1b", "0a1b"));
  EXPECT_FALSE(equalSecret("0a1b", "0a1c"));
  EXPECT_FALSE(equalSecret("0a1b", "0A1B"));
  EXPECT_FALSE(equalSecret("0a1b", "0a1"));
  EXPECT_FALSE(equalSecret("", "0"));
}

TEST(SessionRulesTest, SummaryHostNameAndAverage) {
  Session s;
  s.HostID = "h";
  s.Rounds = 0;  // shown clamped
  // With no players the average is 0, and the host name is empty because the host is not seated.
  EXPECT_EQ(s.averageRating(), 0);
  EXPECT_EQ(s.hostName(), "");
  s.Players = {player("x", 1000, "X"), player("h", 1001, "Hosty")};
  // (1000 + 1001) / 2 = 1000 in integer division.
  EXPECT_EQ(s.averageRating(), 1000);
  EXPECT_EQ(s.hostName(), "Hosty");
  s.Players = {player("x", -5), player("y", 0)};
  // (-5 + 0) / 2 = -2.5, which truncates to -2.
  EXPECT_EQ(s.averageRating(), -2);  // truncated toward zero
  EXPECT_EQ(s.hostName(), "");
  // Rounds of 0 on the session read as 1 in the summary, the same lower clamp as at creation.
  EXPECT_EQ(sessionSummary(s).Rounds, 1);
}

TEST_F(SessionsTest, JoinByIdentifierCodeOrInvite) {
  auto pub = hub().CreateSession("public", 1, player("h1"));
  auto priv = hub().CreateSession("private", 1, player("h2"));
  auto mm = paired("q1", "q2");
  // A paired matchmaking session marked "ready" is expected to stay joinable by its identifier.
  mm.Handle->Status = "ready";
  std::string lowerCode = priv->Snap.JoinCode;
  for (char& c : lowerCode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string otherToken = priv->Snap.InviteToken;
  // The near-miss token differs only in its first hex digit and must still be refused.
  otherToken[0] = otherToken[0] == '0' ? '1' : '0';

  struct Case {
    std::string name, id, code, token, want;
  };
  std::vector<Case> cases{
      {"public by id", pub->Snap.ID, "", "", pub->Snap.ID},
      {"private by id", priv->Snap.ID, "", "", priv->Snap.ID},
      {"matchmaking by id", mm.Snap.ID, "", "", mm.Snap.ID},
      {"code in lower case", "", lowerCode, "", priv->Snap.ID},
      {"invite token", "", "", priv->Snap.InviteToken, priv->Snap.ID},
      {"unknown id wins over a valid code", "ses_unknown", priv->Snap.JoinCode, "", ""},
      {"unknown code", "", "AAAAAAAA", "", ""},
      {"other token", "", "", otherToken, ""},
      {"nothing given", "", "", "", ""},
  };
  // An identifier, when given, decides the lookup alone: an unknown one fails even beside a valid
  // code, and giving nothing fails the same way as any miss.
  for (const Case& c : cases) {
    auto j = hub().JoinSession(c.id, c.code, c.token, player("joiner " + c.name));
    if (c.want.empty()) {
      ASSERT_FALSE(j.has_value()) << c.name;
      expectError(j.error(), "session_not_found", "session not found");
    } else {
      ASSERT_TRUE(j.has_value()) << c.name << ": " << j.error().Message;
      EXPECT_EQ(j->Snap.ID, c.want) << c.name;
    }
  }
}

TEST_F(SessionsTest, InviteExpiresAtItsDeadlineButCodeStillWorks) {
  auto priv = hub().CreateSession("private", 1, player("h"));
  // One nanosecond before the deadline the token still works; at the deadline itself it is
  // refused, while the join code, with no deadline of its own, still seats a player.
  clock->Set(*priv->Snap.InviteUntil - 1ns);
  EXPECT_TRUE(hub().JoinSession("", "", priv->Snap.InviteToken, player("a")).has_value());
  clock->Set(*priv->Snap.InviteUntil);
  auto late = hub().JoinSession("", "", priv->Snap.InviteToken, player("b"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Code, "session_not_found");
  EXPECT_TRUE(hub().JoinSession("", priv->Snap.JoinCode, "", player("b")).has_value());
}

TEST_F(SessionsTest, JoinSeatsAndRaisesRevision) {
  auto v = hub().CreateSession("public", 1, player("h"));
  auto joiner = player("j", 1100, "Jo");
  auto j = hub().JoinSession(v->Snap.ID, "", "", joiner);
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->Snap.Players.size(), 2u);
  EXPECT_EQ(j->Snap.Players[1].PlayerID, "j");
  EXPECT_FALSE(j->Snap.Players[1].Ready);
  EXPECT_EQ(j->Snap.Players[1].Client, joiner.Client);
  // The join raises the revision from 0 to 1 and adds one lobby seat for the joiner, while the
  // host's seats stay absent.
  EXPECT_EQ(j->Snap.LobbyRevision, 1);
  ASSERT_EQ(j->Snap.LobbySlots.size(), 1u);
  EXPECT_EQ(j->Snap.LobbySlots[0].PlayerID, "j:slot:0");
  EXPECT_EQ(j->Snap.Summary.PlayerCount, 2);
  // The average is taken over both seated players.
  EXPECT_EQ(j->Snap.Summary.AverageRating, 1050);
}

TEST_F(SessionsTest, RejoinOnlyRebindsTheConnectionEvenWhenFull) {
  // The lobby is full at two, yet the returning player gets in: a known player ID only rebinds the
  // Client, keeps the stored name and adds no seat or revision.
  cfg.Sessions.MaxPlayers = 2;
  auto v = lobby("public", {"h", "j"});
  auto again = player("j", 1, "other name");
  auto j = hub().JoinSession(v.Snap.ID, "", "", again);
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->Snap.Players.size(), 2u);
  EXPECT_EQ(j->Snap.Players[1].Client, again.Client);
  EXPECT_EQ(j->Snap.Players[1].DisplayName, "name-j");
  EXPECT_EQ(j->Snap.LobbyRevision, v.Snap.LobbyRevision);
  EXPECT_EQ(j->Snap.LobbySlots.size(), 1u);
}

TEST_F(SessionsTest, JoinRefusals) {
  cfg.Sessions.MaxPlayers = 2;
  auto full = lobby("public", {"h", "j"});
  auto running = paired("a", "b");  // in_game
  auto finished = hub().CreateSession("public", 1, player("f"));
  finished->Handle->Status = "finished";

  // A full waiting session answers session_full; a running or finished one answers session_closed
  // before any capacity check.
  auto r = hub().JoinSession(full.Snap.ID, "", "", player("x"));
  ASSERT_FALSE(r.has_value());
  expectError(r.error(), "session_full", "session is full");
  for (const std::string& id : {running.Snap.ID, finished->Snap.ID}) {
    auto c = hub().JoinSession(id, "", "", player("x"));
    ASSERT_FALSE(c.has_value());
    expectError(c.error(), "session_closed", "session is not joinable");
  }
  // A seated player joining again during the match is refused too.
  auto again = hub().JoinSession(running.Snap.ID, "", "", player("b"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code, "session_closed");
}

TEST_F(SessionsTest, NoFreeLobbySeat) {
  auto v = lobby("public", {"h", "a", "b"});  // a at 0, b at 1
  std::vector<protocol::LobbySlot> seats{slot(2, "human")};
  for (int i = 3; i < 10; ++i) seats.push_back(slot(i, "computer"));
  // Slot 2 goes to a human and slots 3 to 9 to computers, so together with a and b all ten seats
  // are taken.
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "h", seats, 1, {}).has_value());

  // A join that fails for lack of a seat leaves players, seats and revision untouched.
  auto r = hub().JoinSession(v.Snap.ID, "", "", player("c"));
  ASSERT_FALSE(r.has_value());
  expectError(r.error(), "session_full", "no free player slots");
  SessionSnapshot after = hub().Snapshot(v.Handle);
  EXPECT_EQ(after.Players.size(), 3u);
  EXPECT_EQ(after.LobbySlots.size(), 10u);
  EXPECT_EQ(after.LobbyRevision, v.Snap.LobbyRevision + 1);  // only the update raised it
}

TEST_F(SessionsTest, PublicSessionsListing) {
  EXPECT_TRUE(hub().PublicSessions(1000).empty());

  auto above = hub().CreateSession("public", 1, player("a", 1100));
  clock->Advance(1s);
  auto below = hub().CreateSession("public", 1, player("b", 900));
  clock->Advance(1s);
  auto near = hub().CreateSession("public", 1, player("c", 1010));
  clock->Advance(1s);
  auto ready = hub().CreateSession("public", 1, player("d", 2000));
  ready->Handle->Status = "ready";
  auto started = hub().CreateSession("public", 1, player("e", 1000));
  started->Handle->Status = "in_game";
  ASSERT_TRUE(hub().CreateSession("private", 1, player("f", 1000)).has_value());
  paired("g", "k");  // matchmaking

  std::vector<std::string> ids;
  for (const auto& s : hub().PublicSessions(1000)) ids.push_back(s.ID);
  // Only public sessions that are waiting or ready are listed; the in-game, private and
  // matchmaking ones are left out. The expected order follows distance from the rating 1000: near
  // is 10 away, above and below are both 100 away with the earlier-created first, and ready is
  // 1000 away.
  EXPECT_EQ(ids, (std::vector<std::string>{near->Snap.ID, above->Snap.ID, below->Snap.ID,
                                           ready->Snap.ID}));
}

}  // namespace
}  // namespace server::testing
