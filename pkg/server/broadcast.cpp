// Delivery to the members of a session: broadcasts (logged, numbered, never
// waiting), per-client sends (waiting, not logged) and the replay of the log.
// Every payload is made from a copy of the session taken under the hub's lock;
// nothing here sends while holding it.

#include "server/broadcast.hpp"

#include <algorithm>

#include "server/server.hpp"

namespace server {

protocol::LobbyUpdate lobbyUpdateFor(const SessionSnapshot& s, std::string_view playerID) {
  protocol::LobbyUpdate u;
  u.SessionID = s.ID;
  u.Revision = s.LobbyRevision;
  if (!s.LobbySlots.empty()) u.Slots = s.LobbySlots;
  u.Rounds = s.Rounds;
  u.Options = s.LobbyOptions;
  u.ControlledPlayerIDs = controlledLobbyPlayerIDs(s.LobbySlots, playerID);
  return u;
}

protocol::StateUpdate lobbyStartFor(const SessionSnapshot& s, std::string_view playerID) {
  protocol::StateUpdate u;
  u.State = s.Match;
  u.ControlledPlayerIDs = controlledLobbyPlayerIDs(s.LobbySlots, playerID);
  u.LobbySlots = s.LobbySlots;
  return u;
}

bool sessionHasPlayer(const SessionSnapshot& s, std::string_view playerID) {
  return std::any_of(s.Players.begin(), s.Players.end(),
                     [&](const SessionPlayer& p) { return p.PlayerID == playerID; });
}

bool sessionCanControlPlayerID(const SessionSnapshot& s, std::string_view sender,
                               std::string_view claimed) {
  if (claimed.empty()) return false;
  if (claimed == sender) return true;
  return std::any_of(s.LobbySlots.begin(), s.LobbySlots.end(), [&](const protocol::LobbySlot& slot) {
    return slot.OwnerID == sender && slot.PlayerID == claimed;
  });
}

int64_t normalizedRounds(int64_t rounds) { return clampRounds(rounds); }

void Server::broadcastData(const std::shared_ptr<Session>& session, std::string_view type,
                           std::string_view dataJSON) {
  if (hub == nullptr || !session) return;
  // Numbered and logged under the hub's lock; the fan-out runs after it is released,
  // to the players seated at the moment of recording.
  RecordedEvent ev = hub->RecordEvent(session, type, dataJSON);
  for (const SessionPlayer& p : ev.Players) {
    // A full queue or a closed connection only misses this one; the log keeps it.
    if (p.Client) (void)p.Client->trySend(ev.Bytes);
  }
}

asio::awaitable<errors::Result<bool>> Server::sendSessionEventsAfter(std::shared_ptr<Session> session,
                                                                     Client& c, int64_t after) {
  if (hub == nullptr || !session || after <= 0) co_return false;
  std::optional<std::vector<Frame>> events = hub->EventsAfter(session, after);
  if (!events) co_return false;  // the gap is not covered: the caller sends the full state
  for (Frame& f : *events) {
    errors::Result<> sent = co_await c.sendFrame(std::move(f));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return true;
}

errors::Result<> Server::broadcastSessionStart(const SessionView& view) {
  protocol::MatchFound found{view.Snap.ID, view.Snap.Match.MatchID};
  errors::Result<> r = broadcast(view.Handle, protocol::TypeMatchFound, found);
  if (!r) return r;
  protocol::StateUpdate state;
  state.State = view.Snap.Match;
  r = broadcast(view.Handle, protocol::TypeGameStart, state);
  if (!r) return r;
  return broadcast(view.Handle, protocol::TypeTurnStart, state);
}

asio::awaitable<errors::Result<>> Server::broadcastLobbyUpdate(std::shared_ptr<Session> session) {
  if (hub == nullptr || !session) co_return errors::Result<>{};
  SessionSnapshot snap = hub->Snapshot(session);
  for (const SessionPlayer& p : snap.Players) {
    if (!p.Client) continue;
    // Made for the connection's own identity, which a later hello may have changed.
    PlayerRecord who = p.Client->player();
    protocol::LobbyUpdate update = lobbyUpdateFor(snap, who.PlayerID);
    errors::Result<> sent = co_await p.Client->sendMessage(protocol::TypeLobbyUpdate, update);
    if (!sent) co_return sent;
  }
  co_return errors::Result<>{};
}

asio::awaitable<errors::Result<>> Server::sendLobbyUpdateToClient(std::shared_ptr<Session> session,
                                                                  Client& c) {
  if (hub == nullptr || !session) co_return errors::Result<>{};
  SessionSnapshot snap = hub->Snapshot(session);
  PlayerRecord who = c.player();
  protocol::LobbyUpdate update = lobbyUpdateFor(snap, who.PlayerID);
  co_return co_await c.sendMessage(protocol::TypeLobbyUpdate, update);
}

asio::awaitable<errors::Result<>> Server::broadcastLobbyGameStart(const SessionView& view) {
  if (hub == nullptr || !view.Handle) co_return errors::Result<>{};
  protocol::MatchFound found{view.Snap.ID, view.Snap.Match.MatchID};
  errors::Result<> r = broadcast(view.Handle, protocol::TypeMatchFound, found);
  if (!r) co_return r;
  for (const SessionPlayer& p : view.Snap.Players) {
    if (!p.Client) continue;
    // Both messages to one player carry the same payload; neither is logged.
    protocol::StateUpdate start = lobbyStartFor(view.Snap, p.PlayerID);
    errors::Result<> sent = co_await p.Client->sendMessage(protocol::TypeGameStart, start);
    if (!sent) co_return sent;
    sent = co_await p.Client->sendMessage(protocol::TypeTurnStart, start);
    if (!sent) co_return sent;
  }
  co_return errors::Result<>{};
}

std::optional<SessionView> Server::findSessionForMatchState(std::string_view matchID) {
  if (hub == nullptr) return std::nullopt;
  return hub->FindSessionForMatchState(matchID);
}

std::string Server::findSessionForMatch(std::string_view matchID) {
  if (hub == nullptr) return "";
  return hub->FindSessionForMatch(matchID);
}

}  // namespace server
