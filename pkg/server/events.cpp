// The hub side of the session event log, and the lookups the broadcast layer needs.
// Each runs under mu for a short time; the sending happens after, outside the lock.

#include "server/hub.hpp"

#include <algorithm>

namespace server {

Session& Hub::eventTarget(const std::shared_ptr<Session>& handle) {
  // A session that Leave just closed is no longer registered; its own record still
  // takes the event that announces the closing.
  auto it = sessions.find(handle->ID);
  return it == sessions.end() ? *handle : *it->second;
}

RecordedEvent Hub::RecordEvent(const std::shared_ptr<Session>& handle, std::string_view type,
                               std::string_view dataJSON) {
  if (!handle) {
    protocol::Envelope env{std::string(type), 0, "", std::string(dataJSON)};
    return RecordedEvent{std::make_shared<const std::string>(protocol::EncodeEnvelope(env)), 0, {}};
  }
  std::lock_guard lock(mu);
  Session& s = eventTarget(handle);
  const int64_t seq = ++s.EventSeq;
  // Encoded once: the broadcast and every later replay share these bytes.
  protocol::Envelope env{std::string(type), seq, s.Match.MatchID, std::string(dataJSON)};
  auto bytes = std::make_shared<const std::string>(protocol::EncodeEnvelope(env));
  s.Events.push_back(SessionEvent{seq, s.Match.MatchID, std::string(type), bytes});
  while (s.Events.size() > MaxSessionEvents) s.Events.pop_front();
  return RecordedEvent{std::move(bytes), seq, s.Players};
}

std::optional<std::vector<std::shared_ptr<const std::string>>> Hub::EventsAfter(
    const std::shared_ptr<Session>& handle, int64_t after) {
  if (!handle || after <= 0) return std::nullopt;
  std::lock_guard lock(mu);
  const Session& s = eventTarget(handle);
  if (s.Events.empty()) return std::nullopt;
  const int64_t oldest = s.Events.front().Sequence;
  if (after < oldest - 1) return std::nullopt;  // missed events are no longer kept
  // Sequence numbers in the log are consecutive, so the first newer entry is found
  // by arithmetic.
  std::vector<std::shared_ptr<const std::string>> out;
  const int64_t first = after - oldest + 1;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(first, 0)); i < s.Events.size(); ++i)
    out.push_back(s.Events[i].Bytes);
  return out;
}

std::optional<SessionView> Hub::FindSessionForMatchState(std::string_view matchID) {
  std::lock_guard lock(mu);
  for (const auto& [id, s] : sessions)
    if (s->Match.MatchID == matchID) return SessionView{s, snapshotOf(*s)};
  return std::nullopt;
}

std::string Hub::FindSessionForMatch(std::string_view matchID) {
  std::lock_guard lock(mu);
  for (const auto& [id, s] : sessions)
    if (s->Match.MatchID == matchID) return id;
  return "";
}

SessionSnapshot Hub::Snapshot(const std::shared_ptr<Session>& handle) {
  if (!handle) return {};
  std::lock_guard lock(mu);
  return snapshotOf(eventTarget(handle));
}

}  // namespace server
