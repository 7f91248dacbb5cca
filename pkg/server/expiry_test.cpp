/*
 * Tests CleanupExpired with a settable clock. Session lifetime, invite expiry and queue timeout
 * are each checked at their limit and one nanosecond past it, because the sweep removes only when
 * the age is strictly greater. It also checks that a removal is silent: players get no message and
 * are simply no longer found.
 */
#include "server/hub.hpp"

#include <gtest/gtest.h>

#include "server/hub_testing.hpp"

namespace server::testing {
namespace {

using ExpiryTest = HubTest;

// At exactly two hours, now - CreatedAt equals the lifetime and is not greater, so the session
// stays. One nanosecond more removes it.
TEST_F(ExpiryTest, SessionLifetimeIsInclusive) {
  auto v = hub().CreateSession("public", 1, player("h"));
  clock->Set(T0 + 2h);
  hub().CleanupExpired();
  EXPECT_EQ(hub().SessionCount(), 1u);
  clock->Set(T0 + 2h + 1ns);
  hub().CleanupExpired();
  EXPECT_EQ(hub().SessionCount(), 0u);
  // The sweep erases the registry entry but never touches the record, so a handle still held
  // elsewhere keeps its old status.
  EXPECT_EQ(v->Handle->Status, "waiting");  // removed silently, status left as it was
}

// Only the private session has an InviteUntil. The public one and the matchmade pair are untouched
// at the same moment, and a private match already running is removed anyway.
TEST_F(ExpiryTest, InviteExpiryRemovesOnlyPrivateSessions) {
  cfg.Sessions.InviteTTL = 1h;
  auto priv = hub().CreateSession("private", 1, player("p"));
  auto pub = hub().CreateSession("public", 1, player("q"));
  auto mm = paired("a", "b");
  ASSERT_TRUE(hub().JoinSession(priv->Snap.ID, "", "", player("j")).has_value());
  ASSERT_TRUE(hub().SetReady(priv->Snap.ID, "p", true).has_value());
  ASSERT_TRUE(hub().SetReady(priv->Snap.ID, "j", true)->Started);  // even while in a match

  clock->Set(T0 + 1h);
  hub().CleanupExpired();
  // The three sessions here are the private one, the public one and the matchmade pair.
  EXPECT_EQ(hub().SessionCount(), 3u);
  clock->Set(T0 + 1h + 1ns);
  hub().CleanupExpired();
  EXPECT_EQ(hub().SessionCount(), 2u);

  // Its former players find nothing, and were told nothing.
  EXPECT_EQ(hub().SetReady(priv->Snap.ID, "p", true).error().Code, "session_not_found");
  EXPECT_EQ(hub().UpdateLobby(priv->Snap.ID, "p", {}, 1, {}).error().Code, "session_not_found");
  EXPECT_EQ(hub().Reconnect(priv->Handle->Match.MatchID, player("p")).error().Code,
            "match_not_found");
  EXPECT_TRUE(hub().AttachClient("j", fakeClient()).empty());
  // EventSeq is still 0 because the sweep records no event, so not even a closing announcement
  // exists to replay.
  EXPECT_EQ(priv->Handle->EventSeq, 0);
}

// "old" is queued at T0 and the other two one second later. At T0+10min+1ns only "old" is past the
// ten-minute timeout.
TEST_F(ExpiryTest, QueueTimeoutIsInclusiveAndKeepsOrder) {
  ASSERT_TRUE(hub().QuickMatch(player("old", 0)).has_value());
  clock->Advance(1s);
  ASSERT_TRUE(hub().QuickMatch(player("a", 5000)).has_value());
  ASSERT_TRUE(hub().QuickMatch(player("b", 5150)).has_value());

  clock->Set(T0 + 10min);
  hub().CleanupExpired();
  EXPECT_EQ(hub().QueueLength(), 3u);
  clock->Set(T0 + 10min + 1ns);
  hub().CleanupExpired();
  EXPECT_EQ(hub().QueueLength(), 2u);

  // Both kept entries are in range (1000 by now); the older one, a, still comes first.
  auto q = hub().QuickMatch(player("r", 5100));
  ASSERT_TRUE(q.has_value() && q->Paired);
  // r at 5100 is in range of both a and b, and a wins because the sweep kept the queue's order.
  EXPECT_EQ(q->View->Snap.HostID, "a");
  auto old = hub().QuickMatch(player("old", 0));  // dropped before: queued afresh
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->Paired);
  // Both b and the re-queued "old" are waiting now.
  EXPECT_EQ(hub().QueueLength(), 2u);
}

}  // namespace
}  // namespace server::testing
