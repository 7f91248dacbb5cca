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

std::shared_ptr<Session> Hub::sessionOfMatch(std::string_view matchID) {
  if (matchID.empty()) {
    // Every session without a match carries the empty identifier; which one answers
    // is the rules' affair (they refuse a match that never started).
    for (const auto& [id, s] : sessions)
      if (s->Match.MatchID.empty()) return s;
    return nullptr;
  }
  auto it = byMatch.find(std::string(matchID));
  if (it == byMatch.end()) return nullptr;
  std::shared_ptr<Session> s = it->second.lock();
  auto live = s ? sessions.find(s->ID) : sessions.end();
  if (live == sessions.end() || live->second != s || s->Match.MatchID != matchID) {
    byMatch.erase(it);
    return nullptr;
  }
  return s;
}

void Hub::indexMatch(const std::shared_ptr<Session>& s) {
  if (!s->Match.MatchID.empty()) byMatch.insert_or_assign(s->Match.MatchID, s);
}

void Hub::pruneMatchIndex() {
  std::erase_if(byMatch, [&](const auto& entry) {
    std::shared_ptr<Session> s = entry.second.lock();
    if (!s || s->Match.MatchID != entry.first) return true;
    auto live = sessions.find(s->ID);
    return live == sessions.end() || live->second != s;
  });
}

std::optional<SessionView> Hub::FindSessionForMatchState(std::string_view matchID) {
  std::lock_guard lock(mu);
  std::shared_ptr<Session> s = sessionOfMatch(matchID);
  if (!s) return std::nullopt;
  return SessionView{s, snapshotOf(*s)};
}

std::string Hub::FindSessionForMatch(std::string_view matchID) {
  std::lock_guard lock(mu);
  std::shared_ptr<Session> s = sessionOfMatch(matchID);
  return s ? s->ID : "";
}

SessionSnapshot Hub::Snapshot(const std::shared_ptr<Session>& handle) {
  if (!handle) return {};
  std::lock_guard lock(mu);
  return snapshotOf(eventTarget(handle));
}

}  // namespace server
