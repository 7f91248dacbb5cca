// The expiry sweep: nothing else bounds the age of a session or a queue entry.

#include "server/hub.hpp"

namespace server {

void Hub::CleanupExpired() {
  std::lock_guard lock(mu);
  const protocol::Time now = clock->Now();
  // Removals are silent: nothing is sent and nothing is logged.
  std::erase_if(sessions, [&](const auto& entry) {
    const Session& s = *entry.second;
    if (now - s.CreatedAt > cfg.Sessions.MaxSessionLifetime) return true;
    return s.InviteUntil.has_value() && now > *s.InviteUntil;
  });
  pruneMatchIndex();
  std::erase_if(queue, [&](const queuedPlayer& e) {
    return now - e.QueuedAt > cfg.Matchmaking.QueueTimeout;
  });
}

}  // namespace server
