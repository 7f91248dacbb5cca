/*
 * Tests the hub's session event log and the lookups built on it: how RecordEvent numbers, encodes
 * and stores events, how far EventsAfter can replay, how a closed session keeps logging, how a
 * session is found by match identifier, and how one hub behaves when many threads call it at once.
 * Each test gets a fresh hub from the HubTest fixture, whose helpers (lobby, paired, player, slot)
 * set up sessions and players. The encoded helper rebuilds the exact envelope bytes, so each
 * comparison checks type, sequence, match identifier and payload together.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/hub_testing.hpp"

namespace server::testing {
namespace {

using EventsTest = HubTest;

// Uses the same encoder as RecordEvent, so the expected string also carries the trailing newline
// that the test below checks.
std::string encoded(std::string type, int64_t seq, std::string matchID, std::string data) {
  return protocol::EncodeEnvelope(protocol::Envelope{std::move(type), seq, std::move(matchID),
                                                     std::move(data)});
}

// The first event of a new session gets 1 because RecordEvent pre-increments EventSeq from 0, and
// the second gets 2.
TEST_F(EventsTest, RecordNumbersFromOneAndCopiesPlayers) {
  auto v = lobby("public", {"h", "g"});
  RecordedEvent e = hub().RecordEvent(v.Handle, "session_joined", R"({"session":{}})");
  EXPECT_EQ(e.Sequence, 1);
  ASSERT_TRUE(e.Bytes);
  EXPECT_EQ(*e.Bytes, encoded("session_joined", 1, "", R"({"session":{}})"));
  EXPECT_EQ(e.Bytes->back(), '\n');
  ASSERT_EQ(e.Players.size(), 2u);
  EXPECT_EQ(e.Players[1].Client, v.Snap.Players[1].Client);
  EXPECT_EQ(hub().RecordEvent(v.Handle, "session_updated", "{}").Sequence, 2);

  // The log entry shares the broadcast's bytes.
  auto replay = hub().EventsAfter(v.Handle, 0 + 1);
  // With the log holding 1..2, after=1 gives first = 1 - 1 + 1 = 1, so only the entry with
  // sequence 2 comes back.
  ASSERT_TRUE(replay.has_value());
  ASSERT_EQ(replay->size(), 1u);
  // Compares the shared pointers, not the strings: the log entry and the returned event point at
  // one encoded buffer.
  EXPECT_EQ(v.Handle->Events.front().Bytes, e.Bytes);
}

// A null handle takes no lock and logs nothing: sequence 0 and an empty match identifier go on the
// wire, and the player list stays empty.
TEST_F(EventsTest, NullHandleIsNotRecorded) {
  RecordedEvent e = hub().RecordEvent(nullptr, "pong", "{}");
  EXPECT_EQ(e.Sequence, 0);
  EXPECT_EQ(*e.Bytes, encoded("pong", 0, "", "{}"));
  EXPECT_TRUE(e.Players.empty());
  EXPECT_FALSE(hub().EventsAfter(nullptr, 1).has_value());
}

TEST_F(EventsTest, MatchIDIsStampedOnceAMatchExists) {
  auto v = lobby("public", {"h", "g"});
  EXPECT_EQ(*hub().RecordEvent(v.Handle, "session_updated", "{}").Bytes,
            encoded("session_updated", 1, "", "{}"));
  ASSERT_TRUE(hub().SetReady(v.Snap.ID, "h", true).has_value());
  auto started = hub().SetReady(v.Snap.ID, "g", true);
  ASSERT_TRUE(started.has_value() && started->Started);
  const std::string match = started->View.Snap.Match.MatchID;
  RecordedEvent e = hub().RecordEvent(v.Handle, "match_found", "{}");
  // Sequence 2 follows the earlier 1, so readying and starting the match put nothing into the log.
  EXPECT_EQ(*e.Bytes, encoded("match_found", 2, match, "{}"));
  EXPECT_NE(e.Bytes->find(match), std::string::npos);
  EXPECT_EQ(v.Handle->Events.back().MatchID, match);
  EXPECT_EQ(v.Handle->Events.back().Type, "match_found");
}

// The 513th push makes the size 513, which is over the limit of 512, so sequence 1 is dropped and
// the front becomes 2. EventSeq still counts all 513.
TEST_F(EventsTest, LogKeepsTheNewest512) {
  auto v = hub().CreateSession("public", 1, player("h"));
  for (int i = 0; i < 513; ++i) hub().RecordEvent(v->Handle, "e", "{}");
  ASSERT_EQ(v->Handle->Events.size(), 512u);
  EXPECT_EQ(v->Handle->Events.front().Sequence, 2);
  EXPECT_EQ(v->Handle->Events.back().Sequence, 513);
  EXPECT_EQ(v->Handle->EventSeq, 513);
}

// After 611 events the log keeps 611 - 512 + 1 = 100 through 611, and each case probes one edge of
// that window.
TEST_F(EventsTest, EventsAfter) {
  auto v = hub().CreateSession("public", 1, player("h"));
  // An empty log answers with no value, not with an empty list, even though nothing newer than 5
  // exists.
  EXPECT_FALSE(hub().EventsAfter(v->Handle, 5).has_value()) << "an empty log covers nothing";
  for (int i = 1; i <= 611; ++i)
    hub().RecordEvent(v->Handle, "e", "{\"n\":" + std::to_string(i) + "}");
  ASSERT_EQ(v->Handle->Events.front().Sequence, 100);  // the log holds 100..611

  struct Case {
    int64_t after;
    bool covered;
    size_t count;
    int64_t first;
  };
  // 98 is below oldest-1 = 99, so the gap is not covered. 99 gives index 0 and all 512 entries.
  // 611 and 700 are covered but give an empty list. 0 and -1 are refused before the log is read.
  for (auto [after, covered, count, first] : std::vector<Case>{{98, false, 0, 0},
                                                              {99, true, 512, 100},
                                                              {100, true, 511, 101},
                                                              {610, true, 1, 611},
                                                              {611, true, 0, 0},
                                                              {700, true, 0, 0},
                                                              {0, false, 0, 0},
                                                              {-1, false, 0, 0}}) {
    auto got = hub().EventsAfter(v->Handle, after);
    ASSERT_EQ(got.has_value(), covered) << after;
    if (!covered) continue;
    ASSERT_EQ(got->size(), count) << after;
    if (count > 0) {
      EXPECT_EQ(*got->front(), encoded("e", first, "", "{\"n\":" + std::to_string(first) + "}"));
    }
  }
}

// Leave unregisters the session, yet RecordEvent still writes into the handle's own record: the
// sequence continues at 2, and the event goes only to the remaining player g.
TEST_F(EventsTest, ClosedSessionRecordsInItsOwnLog) {
  auto v = lobby("public", {"h", "g"});
  hub().RecordEvent(v.Handle, "session_joined", "{}");
  auto left = hub().Leave("h");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(hub().SessionCount(), 0u);
  RecordedEvent e = hub().RecordEvent(left[0].Handle, "session_closed", "{}");
  EXPECT_EQ(e.Sequence, 2);
  ASSERT_EQ(e.Players.size(), 1u);
  EXPECT_EQ(e.Players[0].PlayerID, "g");
  EXPECT_EQ(hub().Snapshot(left[0].Handle).Status, "finished");
}

TEST_F(EventsTest, FindSessionByMatch) {
  auto running = paired("a", "b");
  auto waiting = hub().CreateSession("public", 1, player("h"));
  const std::string match = running.Snap.Match.MatchID;

  auto found = hub().FindSessionForMatchState(match);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Handle, running.Handle);
  EXPECT_EQ(found->Snap.Match, running.Snap.Match);
  EXPECT_EQ(hub().FindSessionForMatch(match), running.Snap.ID);

  EXPECT_FALSE(hub().FindSessionForMatchState("mat_none").has_value());
  EXPECT_EQ(hub().FindSessionForMatch("mat_none"), "");
  // byMatch is an exact map lookup, so a prefix of a real identifier finds nothing.
  EXPECT_EQ(hub().FindSessionForMatch(match.substr(0, 10)), "") << "compared whole";
  // An empty identifier matches a session that has no match yet.
  EXPECT_EQ(hub().FindSessionForMatch(""), waiting->Snap.ID);
}

// The accepted update raises LobbyRevision by exactly one and stores the new rounds. A null handle
// gives a default snapshot with an empty ID.
TEST_F(EventsTest, SnapshotIsAFreshCopy) {
  auto v = lobby("public", {"h", "g"});
  ASSERT_TRUE(hub().UpdateLobby(v.Snap.ID, "h", {slot(4, "human")}, 9, {}).has_value());
  SessionSnapshot s = hub().Snapshot(v.Handle);
  EXPECT_EQ(s.LobbyRevision, v.Snap.LobbyRevision + 1);
  EXPECT_EQ(s.Rounds, 9);
  EXPECT_EQ(s.LobbySlots.size(), 2u);
  EXPECT_EQ(s.Summary.PlayerCount, 2);
  EXPECT_EQ(hub().Snapshot(nullptr).ID, "");
}

// Handlers of many connections share the hub: every operation must hold the one lock,
// and broadcasts to one session must get distinct, consecutive numbers. Run under the
// thread sanitizer this also catches a missing lock.
TEST_F(EventsTest, ConcurrentOperationsShareTheHub) {
  cfg.Server.MaxSessions = 1000;
  auto v = lobby("public", {"h", "g"});
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::vector<int64_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string me = numbered("t", t);
      for (int i = 0; i < kRounds; ++i) {
        // Each thread records only its own sequence numbers, so the checks below can look at order
        // within a thread and at uniqueness across all threads.
        seqs[static_cast<size_t>(t)].push_back(hub().RecordEvent(v.Handle, "e", "{}").Sequence);
        (void)hub().JoinSession(v.Snap.ID, "", "", player(me));
        (void)hub().UpdateLobby(v.Snap.ID, me, {slot(5 + t, "computer")}, 1, {});
        (void)hub().QuickMatch(player(me, 1000 + t * 10));
        hub().CancelQuickMatch(me);
        (void)hub().PublicSessions(1000);
        (void)hub().EventsAfter(v.Handle, i);
        (void)hub().FindSessionForMatchState("");
        hub().CleanupExpired();
        hub().Leave(me);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::set<int64_t> all;
  for (const auto& list : seqs) {
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  // 800 distinct values whose smallest is 1 and largest is 800 can only be exactly 1..800, so no
  // number was skipped or given twice.
  EXPECT_EQ(all.size(), size_t{kThreads * kRounds});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kRounds);
  SessionSnapshot s = hub().Snapshot(v.Handle);
  EXPECT_EQ(s.Players.size(), 2u);  // everyone else left again
  EXPECT_TRUE(s.LobbySlots.size() == 1u);
}

}  // namespace
}  // namespace server::testing
