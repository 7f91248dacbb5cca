// Quick match: pair a requester with the oldest waiting player whose rating range
// covers the difference, or queue the requester.

#include "server/hub.hpp"

#include <algorithm>

namespace server {

int64_t Hub::ratingRange(protocol::Time now, const queuedPlayer& e) const {
  const auto& mm = cfg.Matchmaking;
  const auto waited = now - e.QueuedAt;  // negative if the wall clock was set back
  int64_t steps = 0;
  if (mm.RatingRangeExpandInterval.count() > 0)
    steps = std::chrono::duration_cast<std::chrono::nanoseconds>(waited) /
            mm.RatingRangeExpandInterval;  // truncated toward zero
  return std::min(mm.InitialRatingRange + steps * mm.RatingRangeStep, mm.MaximumRatingRange);
}

errors::Result<Quick> Hub::QuickMatch(SessionPlayer player) {
  std::lock_guard lock(mu);
  if (!cfg.Matchmaking.Enabled) return std::unexpected(protocol::ErrMatchmakingDisabled.Err());
  if (static_cast<int64_t>(sessions.size()) >= cfg.Server.MaxSessions)
    return std::unexpected(protocol::ErrTooManySessions.Err());
  const protocol::Time now = clock->Now();

  for (auto e = queue.begin(); e != queue.end(); ++e) {
    // The requester's own entry ends the walk: it keeps its place and its time.
    if (e->Player.PlayerID == player.PlayerID) return Quick{std::nullopt, false};
    const int64_t range = ratingRange(now, *e);
    const int64_t a = e->Player.Rating, b = player.Rating;
    const uint64_t diff = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    if (range < 0 || diff > static_cast<uint64_t>(range)) continue;

    // Build and start the session before touching the queue, so a failing random
    // source leaves the hub as it was.
    auto s = std::make_shared<Session>();
    auto id = randomID("ses", 12);
    if (!id) return std::unexpected(id.error());
    s->ID = std::move(*id);
    s->Type = std::string(SessionMatchmaking);
    s->HostID = e->Player.PlayerID;
    s->Rounds = 1;
    s->Players.push_back(e->Player);
    s->Players.push_back(std::move(player));
    s->MaxPlayers = cfg.Sessions.MaxPlayers;
    s->CreatedAt = now;
    s->Status = std::string(StatusWaiting);
    if (auto r = startMatchLocked(*s); !r) return std::unexpected(r.error());

    queue.erase(e);
    sessions.emplace(s->ID, s);
    indexMatch(s);
    return Quick{SessionView{s, snapshotOf(*s)}, true};
  }

  if (static_cast<int64_t>(queue.size()) >= cfg.Server.MaxQueueLength)
    return std::unexpected(protocol::ErrQueueFull.Err());
  queue.push_back(queuedPlayer{std::move(player), now});
  return Quick{std::nullopt, false};
}

void Hub::CancelQuickMatch(std::string_view playerID) {
  std::lock_guard lock(mu);
  std::erase_if(queue, [&](const queuedPlayer& e) { return e.Player.PlayerID == playerID; });
}

}  // namespace server
