// How matches begin and players come and go: readiness, the common start step, the
// host's lobby start, leaving, and rebinding a player's new connection.

#include "server/hub.hpp"

#include <algorithm>

namespace server {

// Builds the engine's players from the seats in seat order and seeds the engine from seedNow(). It
// then sets the match, the clamped round count and in_game, and marks every seat ready. SetReady
// calls it with mu already held. The only step that can fail, drawing the match identifier, comes
// before any write to s.
errors::Result<> Hub::startMatchLocked(Session& s) {
  std::vector<gamecore::Player> players;
  players.reserve(s.Players.size());
  for (const SessionPlayer& p : s.Players)
    players.push_back(gamecore::Player{p.PlayerID, p.DisplayName, p.Rating});
  gamecore::Engine engine = gamecore::NewEngine(seedNow());
  // The identifier first: a failing random source leaves the session untouched.
  auto matchID = randomID("mat", 12);
  if (!matchID) return std::unexpected(matchID.error());

  s.Match = engine.NewMatch(*matchID, players);
  s.Match.TotalRounds = clampRounds(s.Rounds);
  s.Status = std::string(StatusInGame);
  for (SessionPlayer& p : s.Players) p.Ready = true;
  return {};
}

// The session must exist and hold playerID as a seat, otherwise the call fails. All-ready means at
// least two seats and every flag set. Outside a match, all-ready starts one. Inside a match it
// only sets status ready, so the next all-ready call, which sees status ready rather than in_game,
// starts a new match. For example, with a and b in game, a's call reopens the session and b's call
// then starts.
errors::Result<Readied> Hub::SetReady(std::string_view sessionID, std::string_view playerID,
                                      bool ready) {
  std::lock_guard lock(mu);
  errors::Result<std::shared_ptr<Session>> found = seatedSession(sessionID, playerID);
  if (!found) return std::unexpected(std::move(found.error()));
  Session& s = **found;

  std::vector<bool> before;  // restored if the start fails, so a failure changes nothing
  before.reserve(s.Players.size());
  for (SessionPlayer& p : s.Players) {
    before.push_back(p.Ready);
    if (p.PlayerID == playerID) p.Ready = ready;
  }
  // Requiring two seats keeps a lone ready player from starting a match.
  const bool allReady =
      s.Players.size() >= 2 &&
      std::all_of(s.Players.begin(), s.Players.end(), [](const SessionPlayer& p) { return p.Ready; });

  bool started = false;
  // Waiting, ready and finished sessions all take this branch. Only a session already in game is
  // left to the branch below.
  if (allReady && s.Status != StatusInGame) {
    if (auto r = startMatchLocked(s); !r) {
      // The flags are restored by index. This is sound because startMatchLocked fails before it
      // changes anything, including the order of s.Players.
      for (size_t i = 0; i < before.size(); ++i) s.Players[i].Ready = before[i];
      return std::unexpected(r.error());
    }
    // The match is indexed only after a successful start, so a failed start leaves the index
    // untouched.
    indexMatch(*found);
    started = true;
  } else if (allReady) {
    // During a match all-ready only reopens the session; the next such request starts.
    s.Status = std::string(StatusReady);
  }
  // Started tells the caller whether this particular call began the match.
  return Readied{SessionView{*found, snapshotOf(s)}, started};
}

// The checks run in order: session exists, caller is host, at least two seated players. Unlike
// SetReady, this leaves Ready flags alone and starts even while a match is running, replacing it.
errors::Result<SessionView> Hub::StartLobbyGame(std::string_view sessionID,
                                                std::string_view playerID) {
  std::lock_guard lock(mu);
  auto it = sessions.find(std::string(sessionID));
  if (it == sessions.end()) return std::unexpected(protocol::ErrSessionNotFound.Err());
  Session& s = *it->second;
  if (playerID != s.HostID) return std::unexpected(protocol::ErrNotHost.Err());
  // These players are built by lobbyGamePlayers from the lobby state and can differ from
  // s.Players. In the tests their identifiers have the form "<owner>:slot:<index>".
  std::vector<gamecore::Player> players = lobbyGamePlayers(s);
  if (players.size() < 2) return std::unexpected(protocol::ErrNotEnoughPlayers.Err());

  gamecore::Engine engine = gamecore::NewEngine(seedNow());
  auto matchID = randomID("mat", 12);
  if (!matchID) return std::unexpected(matchID.error());
  gamecore::MatchState match = engine.NewMatch(*matchID, players);
  match.TotalRounds = clampRounds(s.Rounds);
  match.CurrentPlayerIndex = randomIndex(static_cast<int64_t>(players.size()));

  // A running match is replaced whole; the event log goes on.
  s.Match = std::move(match);
  s.Status = std::string(StatusInGame);
  // Indexing under the new identifier happens after the replacement. In the tests, the replaced
  // match's identifier no longer resolves after this point.
  indexMatch(it->second);
  return SessionView{it->second, snapshotOf(s)};
}

// Visits every session where playerID has a seat. It removes all of that player's seats and owned
// lobby slots and bumps LobbyRevision once per session. If no seats remain or the host left, it
// marks the session finished and removes it from the map. Every affected session is reported,
// closed ones included, and sessions without the player are left untouched.
std::vector<SessionView> Hub::Leave(std::string_view playerID) {
  std::lock_guard lock(mu);
  std::vector<SessionView> out;
  for (auto it = sessions.begin(); it != sessions.end();) {
    // A copy of the shared pointer keeps the session alive after sessions.erase, so the snapshot
    // below can still be taken.
    std::shared_ptr<Session> s = it->second;
    auto seat = std::find_if(s->Players.begin(), s->Players.end(),
                             [&](const SessionPlayer& p) { return p.PlayerID == playerID; });
    if (seat == s->Players.end()) {
      ++it;
      continue;
    }
    std::erase_if(s->Players, [&](const SessionPlayer& p) { return p.PlayerID == playerID; });
    std::erase_if(s->LobbySlots,
                  [&](const protocol::LobbySlot& slot) { return slot.OwnerID == playerID; });
    ++s->LobbyRevision;
    if (s->Players.empty() || s->HostID == playerID) {
      s->Status = std::string(StatusFinished);
      // erase returns the next iterator, so the loop goes on without advancing it again.
      it = sessions.erase(it);  // the caller still holds s to announce the closing
    } else {
      ++it;
    }
    out.push_back(SessionView{s, snapshotOf(*s)});
  }
  return out;
}

// Every seat held by playerID, in every session, gets the new client. A session is reported once,
// however many of its seats matched.
std::vector<SessionView> Hub::AttachClient(std::string_view playerID,
                                           std::shared_ptr<server::Client> client) {
  std::lock_guard lock(mu);
  std::vector<SessionView> out;
  for (const auto& [id, s] : sessions) {
    bool found = false;
    for (SessionPlayer& p : s->Players) {
      if (p.PlayerID != playerID) continue;
      p.Client = client;
      found = true;
    }
    if (found) out.push_back(SessionView{s, snapshotOf(*s)});
  }
  return out;
}

// Finds the session through the match identifier, whatever its status, and swaps only the client
// of the first matching seat. Name, rating and Ready flag are kept. An unknown match gives
// ErrMatchNotFound, and a player without a seat gives ErrNotInMatch.
errors::Result<SessionView> Hub::Reconnect(std::string_view matchID, SessionPlayer player) {
  std::lock_guard lock(mu);
  std::shared_ptr<Session> s = sessionOfMatch(matchID);
  if (!s) return std::unexpected(protocol::ErrMatchNotFound.Err());
  for (SessionPlayer& p : s->Players) {
    if (p.PlayerID != player.PlayerID) continue;
    p.Client = std::move(player.Client);  // only the connection changes
    return SessionView{s, snapshotOf(*s)};
  }
  return std::unexpected(protocol::ErrNotInMatch.Err());
}

}  // namespace server
