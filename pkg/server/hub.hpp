#pragma once
// The session hub: the in-memory registry of game sessions and the matchmaking queue,
// with every rule about sessions, lobbies, readiness, starting, leaving, matchmaking,
// match completion, expiry and the per-session event log.
//
// The hub knows nothing of sockets and never sends. Each operation takes the one hub
// lock for its whole run and gives back what its caller needs as copies taken under
// that lock, so the caller can send after the lock is released.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.hpp"
#include "gamecore/match.hpp"
#include "protocol/messages.hpp"
#include "server/clock.hpp"
#include "server/config.hpp"

namespace server {

class Client;  // a connection; defined by the front end
class Store;

// Errors meant for a client are the protocol's ErrorText values (protocol::ErrX.Err()),
// the same ones the front end's protocolError makes; the hub does not declare
// protocolError itself, so this header stays free of the front end.

// SessionType values.
inline constexpr std::string_view SessionPublic = "public";
inline constexpr std::string_view SessionPrivate = "private";
inline constexpr std::string_view SessionMatchmaking = "matchmaking";

// SessionStatus values.
inline constexpr std::string_view StatusWaiting = "waiting";
inline constexpr std::string_view StatusReady = "ready";
inline constexpr std::string_view StatusInGame = "in_game";
inline constexpr std::string_view StatusFinished = "finished";

// Lobby seat kinds.
inline constexpr std::string_view KindHuman = "human";
inline constexpr std::string_view KindComputer = "computer";
inline constexpr std::string_view KindNone = "none";

// The most events a session's log keeps; older ones are dropped.
inline constexpr size_t MaxSessionEvents = 512;

// A seated (or queued) player, held by value. Client may be empty, and may refer to a
// connection that has already closed.
struct SessionPlayer {
  std::string PlayerID;
  std::string DisplayName;
  int64_t Rating = 0;
  bool Ready = false;
  std::shared_ptr<server::Client> Client;
};

// One entry of a session's event log. Bytes is the complete envelope text, line feed
// included, encoded once when recorded and shared by the broadcast and every replay.
struct SessionEvent {
  int64_t Sequence = 0;
  std::string MatchID;
  std::string Type;
  std::shared_ptr<const std::string> Bytes;
};

// One session. Owned by the registry (or, once unregistered, by whoever still holds
// it); every field is guarded by the hub's mu.
struct Session {
  std::string ID;
  std::string Type;
  std::string HostID;
  int64_t Rounds = 0;
  std::vector<SessionPlayer> Players;  // seating order, host first
  int64_t MaxPlayers = 0;
  protocol::Time CreatedAt{};
  std::string InviteToken;                   // private only
  std::string JoinCode;                      // private only
  std::string InviteURL;                     // private only
  std::optional<protocol::Time> InviteUntil;  // private only; unset otherwise
  std::string Status;
  gamecore::MatchState Match;  // empty until the first start
  int64_t EventSeq = 0;
  std::deque<SessionEvent> Events;  // oldest first, at most MaxSessionEvents
  int64_t LobbyRevision = 0;
  std::vector<protocol::LobbySlot> LobbySlots;
  protocol::LobbyOptions LobbyOptions;

  // The display name of the first seated player who is the host; empty when none.
  std::string hostName() const;
  // The seated players' mean rating, truncated toward zero; 0 when nobody is seated.
  int64_t averageRating() const;
};

// What senders need of a session, copied under mu.
struct SessionSnapshot {
  std::string ID;
  std::string Type;
  std::string HostID;
  int64_t Rounds = 0;
  std::string Status;
  std::vector<SessionPlayer> Players;
  gamecore::MatchState Match;
  int64_t LobbyRevision = 0;
  std::vector<protocol::LobbySlot> LobbySlots;
  protocol::LobbyOptions LobbyOptions;
  std::string JoinCode;
  std::string InviteURL;
  std::optional<protocol::Time> InviteUntil;
  std::string InviteToken;
  protocol::SessionSummary Summary;
};

// A session returned by an operation: Handle addresses the same session later (for
// the event log, also after Leave closed and unregistered it) and is only ever passed
// back to the hub: its fields are guarded by mu, so callers read Snap, or a fresh
// Snapshot, never the Handle itself. Snap is the state at the end of the operation.
struct SessionView {
  std::shared_ptr<Session> Handle;
  SessionSnapshot Snap;
};

// A matchmaking queue entry.
struct queuedPlayer {
  SessionPlayer Player;
  protocol::Time QueuedAt{};
};

// Results of the operations that give back more than a session.
struct Readied {
  SessionView View;
  bool Started = false;  // a match was started by this request
};

struct Quick {
  std::optional<SessionView> View;  // set only when Paired
  bool Paired = false;
};

struct Fired {
  SessionView View;
  gamecore::ShotResult Result;
};

// Winner empty (scores 0) means the match had been finished before: nothing to record.
struct Completed {
  SessionView View;
  std::string Winner;
  std::string Loser;
  int64_t WinnerScore = 0;
  int64_t LoserScore = 0;
};

// An event as recorded: its shared bytes, its sequence number, and a copy of the
// seated players to deliver to.
struct RecordedEvent {
  std::shared_ptr<const std::string> Bytes;
  int64_t Sequence = 0;
  std::vector<SessionPlayer> Players;
};

// Where the hub draws its identifiers, tokens and random indexes from. The default
// reads the kernel's secure source; tests replace it to make the source fail.
struct RandomSource {
  virtual ~RandomSource() = default;
  virtual errors::Result<> Bytes(void* buf, size_t n);
  virtual errors::Result<std::string> Token(int64_t n);
  virtual errors::Result<int64_t> Index(int64_t n);
};

// The session hub. Thread-safe: the one mutex mu guards the registry, the queue and
// every field of every session reachable from them. No operation sends, calls the
// store, or returns while holding mu.
class Hub {
 public:
  // clock and random may be null: the system clock and the secure source stand in.
  Hub(Config cfg, Store* store, std::shared_ptr<Clock> clock = nullptr,
      std::shared_ptr<RandomSource> random = nullptr);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // ---- Sessions, join codes and invites. ----

  // Registers a new "waiting" session with host as its only player. Fails with
  // "server_busy" at the session limit; an internal fault if the random source fails.
  errors::Result<SessionView> CreateSession(std::string_view type, int64_t rounds,
                                            SessionPlayer host);
  // Seats player in the session found by identifier, else join code or invite token.
  // A player already seated is only rebound to its new connection.
  errors::Result<SessionView> JoinSession(std::string_view sessionID, std::string_view joinCode,
                                          std::string_view inviteToken, SessionPlayer player);
  // Summaries of the joinable public sessions, nearest average rating first, then oldest.
  std::vector<protocol::SessionSummary> PublicSessions(int64_t rating);

  // ---- Lobby. ----

  // Merges playerID's seats; from the host also rounds and options, clamped.
  errors::Result<SessionView> UpdateLobby(std::string_view sessionID, std::string_view playerID,
                                          const std::vector<protocol::LobbySlot>& slots,
                                          int64_t rounds, protocol::LobbyOptions options);

  // ---- Readiness, start, leave, reconnect. ----

  errors::Result<Readied> SetReady(std::string_view sessionID, std::string_view playerID,
                                   bool ready);
  errors::Result<SessionView> StartLobbyGame(std::string_view sessionID,
                                             std::string_view playerID);
  // The sessions the player was removed from, after the removal (possibly closed).
  std::vector<SessionView> Leave(std::string_view playerID);
  // The sessions where the player's seats now point at client.
  std::vector<SessionView> AttachClient(std::string_view playerID,
                                        std::shared_ptr<server::Client> client);
  errors::Result<SessionView> Reconnect(std::string_view matchID, SessionPlayer player);

  // ---- Matchmaking. ----

  errors::Result<Quick> QuickMatch(SessionPlayer player);
  void CancelQuickMatch(std::string_view playerID);

  // ---- Match play and completion. ----

  errors::Result<Fired> Fire(std::string_view sessionID, std::string_view shooter,
                             const protocol::FireCommand& cmd);
  errors::Result<Completed> CompleteMatch(std::string_view matchID, std::string_view reporter,
                                          const std::map<std::string, int64_t>& scores);

  // ---- Expiry. ----

  // Drops sessions past their lifetime or invite, and queue entries waiting too long.
  void CleanupExpired();

  // ---- The event log and lookups for the broadcast layer. ----

  // Numbers and logs one event in the session (the registered one under handle's ID,
  // else handle itself), stamped with its current match identifier. A null handle
  // gives the unnumbered envelope and no players.
  RecordedEvent RecordEvent(const std::shared_ptr<Session>& handle, std::string_view type,
                            std::string_view dataJSON);
  // The logged envelopes after sequence `after`, possibly none; nullopt when the log
  // cannot cover the gap (after 0 or less, an empty log, or events already dropped).
  std::optional<std::vector<std::shared_ptr<const std::string>>> EventsAfter(
      const std::shared_ptr<Session>& handle, int64_t after);
  // The first session whose match has this identifier; an empty identifier matches a
  // session without a match.
  std::optional<SessionView> FindSessionForMatchState(std::string_view matchID);
  // The identifier of that session, or empty.
  std::string FindSessionForMatch(std::string_view matchID);
  // A fresh copy of the session (as RecordEvent finds it).
  SessionSnapshot Snapshot(const std::shared_ptr<Session>& handle);

  // Counts, for tests and metrics.
  size_t SessionCount();
  size_t QueueLength();

 private:
  std::shared_ptr<Session> findSession(std::string_view sessionID, std::string_view joinCode,
                                       std::string_view inviteToken, protocol::Time now);  // mu held
  Session& eventTarget(const std::shared_ptr<Session>& handle);  // mu held
  // The session with this identifier, when playerID holds a seat in it. A player
  // learns nothing of sessions they are not in: both misses are "session_not_found".
  errors::Result<std::shared_ptr<Session>> seatedSession(std::string_view sessionID,
                                                         std::string_view playerID);  // mu held
  errors::Result<> startMatchLocked(Session& s);                  // mu held
  // The session whose match has this identifier, or null. Looked up in byMatch, so
  // a shot or a relayed command does not walk every session under the lock.
  std::shared_ptr<Session> sessionOfMatch(std::string_view matchID);  // mu held
  // Makes s findable by the identifier of the match it now holds.
  void indexMatch(const std::shared_ptr<Session>& s);  // mu held
  // Drops the entries of sessions that have ended or moved on to another match.
  void pruneMatchIndex();  // mu held
  int64_t ratingRange(protocol::Time now, const queuedPlayer& e) const;  // mu held
  errors::Result<std::string> randomTokenBase32(int64_t n);
  errors::Result<std::string> randomID(std::string_view prefix, int64_t n);
  int64_t randomIndex(int64_t n);  // falls back to the clock when the source fails
  int64_t seedNow();

  std::mutex mu;
  const Config cfg;
  Store* const store;  // never used by the hub
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;  // guarded by mu
  // Match identifier to its session; an entry counts only while that session is
  // still in sessions and still holds that match. Guarded by mu.
  std::unordered_map<std::string, std::weak_ptr<Session>> byMatch;
  std::deque<queuedPlayer> queue;  // guarded by mu; oldest first
  const std::shared_ptr<Clock> clock;
  const std::shared_ptr<RandomSource> random;
};

// ---- Rules that run under mu held by their caller (pure on the session given). ----

// The summary clients see of a session.
protocol::SessionSummary sessionSummary(const Session& s);
// Everything senders need, copied.
SessionSnapshot snapshotOf(const Session& s);
// Gives the joining player a human seat at the lowest free index unless it has one.
bool ensureLobbySlotForPlayer(Session* s, const SessionPlayer& player);
// The seat list after playerID's update: only the sender's own seats change.
std::vector<protocol::LobbySlot> mergePlayerLobbySlots(const Session& s,
                                                       std::string_view playerID,
                                                       const std::vector<protocol::LobbySlot>& requested);
// The default colour of seat index i.
protocol::RGBA defaultLobbyColor(int64_t index);
// Match players from the human and computer seats, in seat-index order.
std::vector<gamecore::Player> lobbyGamePlayers(const Session& s);
// The PlayerIDs of the human and computer seats owned by playerID, in slot order.
std::vector<std::string> controlledLobbyPlayerIDs(const std::vector<protocol::LobbySlot>& slots,
                                                  std::string_view playerID);
// rounds brought into 1..99.
int64_t clampRounds(int64_t rounds);
// a equals b, in time independent of where they differ (for secrets).
bool equalSecret(std::string_view a, std::string_view b);
// a equals b under simple case folding (b is a server-made ASCII code).
bool equalFoldJoinCode(std::string_view a, std::string_view b);

}  // namespace server
