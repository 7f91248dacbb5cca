// Lobby seats and options: the seat a joining player gets, the merge of a player's
// update, the host's rounds and options, and the match players a lobby start makes.

#include "server/hub.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace server {

namespace {

// Only the exact strings of KindHuman and KindComputer count as a seat; KindNone, an empty kind or
// any other spelling does not.
bool isSeatKind(std::string_view kind) { return kind == KindHuman || kind == KindComputer; }

// Builds the per-seat player ID from the owner, ":slot:" and the index, so owner "a" at index 3
// gives "a:slot:3". One owner can therefore control several seats, each with its own ID.
std::string slotPlayerID(std::string_view owner, int64_t index) {
  std::string id(owner);
  id += ":slot:";
  id += std::to_string(index);
  return id;
}

}  // namespace

protocol::RGBA defaultLobbyColor(int64_t index) {
  static constexpr std::array<protocol::RGBA, 10> palette{{
      {230, 34, 45, 255},
      {11, 31, 255, 255},
      {20, 150, 62, 255},
      {255, 132, 0, 255},
      {145, 235, 35, 255},
      {240, 220, 20, 255},
      {0, 170, 180, 255},
      {185, 80, 25, 255},
      {235, 85, 170, 255},
      {40, 40, 40, 255},
  }};
  // Wraps the index into the ten-entry palette, so index 13 takes entry 3, the same colour as
  // index 3.
  int64_t i = index % 10;
  if (i < 0) i += 10;  // seat indexes are never negative; stay in the table regardless
  return palette[static_cast<size_t>(i)];
}

// Returns true when the player already holds a human seat or gets a new one at the lowest free
// index below MaxPlayers. Returns false, changing nothing, for a null session, an empty player ID
// or a full lobby.
bool ensureLobbySlotForPlayer(Session* s, const SessionPlayer& player) {
  if (!s || player.PlayerID.empty()) return false;
  for (const protocol::LobbySlot& slot : s->LobbySlots)
    if (slot.Kind == KindHuman && slot.OwnerID == player.PlayerID) return true;

  // Keeps one flag per index; a negative MaxPlayers gives an empty table, so no seat can be found.
  std::vector<bool> taken(static_cast<size_t>(std::max<int64_t>(s->MaxPlayers, 0)), false);
  for (const protocol::LobbySlot& slot : s->LobbySlots) {
    // Only empty and none kinds leave an index free. Computer seats occupy it too, and indexes
    // outside 0..MaxPlayers-1 are ignored.
    if (slot.Kind.empty() || slot.Kind == KindNone) continue;
    if (slot.Index >= 0 && slot.Index < s->MaxPlayers) taken[static_cast<size_t>(slot.Index)] = true;
  }
  auto free = std::find(taken.begin(), taken.end(), false);
  if (free == taken.end()) return false;
  const int64_t i = free - taken.begin();

  protocol::LobbySlot seat;
  seat.Index = i;
  seat.Kind = std::string(KindHuman);
  seat.OwnerID = player.PlayerID;
  seat.PlayerID = slotPlayerID(player.PlayerID, i);
  seat.Name = player.DisplayName;
  seat.ComputerID = 0;
  seat.Color = defaultLobbyColor(i);
  // The seat is appended, so LobbySlots is not kept in index order.
  s->LobbySlots.push_back(std::move(seat));
  return true;
}

// Returns a new seat list for one sender and leaves s unchanged. Other owners' seats are copied as
// they stand, the sender's existing seats are replaced in place or dropped, and the sender's new
// seats are appended in rising index order.
std::vector<protocol::LobbySlot> mergePlayerLobbySlots(
    const Session& s, std::string_view playerID, const std::vector<protocol::LobbySlot>& requested) {
  // 1. The valid requests by index, the later one winning, normalised to the sender.
  struct Request {
    protocol::LobbySlot Slot;
    // Set when an existing seat of the sender consumes this request, so step 3 does not add it a
    // second time.
    bool Used = false;
  };
  // Keyed by index, so a later request for the same index overwrites an earlier one and step 3
  // visits indexes in ascending order.
  std::map<int64_t, Request> requests;
  for (const protocol::LobbySlot& r : requested) {
    if (r.Index < 0 || r.Index >= s.MaxPlayers) continue;
    if (!isSeatKind(r.Kind) && r.Kind != KindNone) continue;
    // An empty OwnerID is taken as the sender's; a request naming another owner is dropped rather
    // than reassigned.
    if (!r.OwnerID.empty() && r.OwnerID != playerID) continue;
    protocol::LobbySlot n = r;
    n.OwnerID = std::string(playerID);
    // Any PlayerID the client sent is overwritten with the derived one; none requests get an empty
    // ID.
    n.PlayerID = n.Kind == KindNone ? std::string() : slotPlayerID(playerID, n.Index);
    requests[n.Index] = Request{std::move(n), false};
  }

  // 2. Others' seats stay; the sender's seats are replaced by their requests or dropped.
  std::vector<protocol::LobbySlot> out;
  out.reserve(s.LobbySlots.size() + requests.size());
  std::vector<int64_t> taken;
  auto isTaken = [&](int64_t i) { return std::find(taken.begin(), taken.end(), i) != taken.end(); };
  for (const protocol::LobbySlot& seat : s.LobbySlots) {
    if (seat.OwnerID != playerID) {
      out.push_back(seat);
      taken.push_back(seat.Index);
      continue;
    }
    auto it = requests.find(seat.Index);
    // A sender's seat with no request at its index is released. Used also drops a second stored
    // seat of the sender at an index already handled.
    if (it == requests.end() || it->second.Used) continue;
    it->second.Used = true;
    if (it->second.Slot.Kind == KindNone) continue;
    out.push_back(it->second.Slot);
    taken.push_back(seat.Index);
  }

  // 3. New seats go to the end, where nobody sits yet.
  for (auto& [index, req] : requests) {
    // A new seat at an index already held by another owner is ignored. For example, the sender
    // asking for index 1 while "o" sits there gets nothing.
    if (req.Used || req.Slot.Kind == KindNone || isTaken(index)) continue;
    out.push_back(req.Slot);
    taken.push_back(index);
  }
  return out;
}

// Builds match players in seat index order. stable_sort keeps stored order among equal indexes,
// only human and computer seats take part, an empty name becomes "Player", and the third field is
// always 0.
std::vector<gamecore::Player> lobbyGamePlayers(const Session& s) {
  std::vector<protocol::LobbySlot> seats = s.LobbySlots;
  std::stable_sort(seats.begin(), seats.end(),
                   [](const protocol::LobbySlot& a, const protocol::LobbySlot& b) {
                     return a.Index < b.Index;
                   });
  std::vector<gamecore::Player> players;
  for (const protocol::LobbySlot& seat : seats) {
    if (!isSeatKind(seat.Kind)) continue;
    players.push_back(gamecore::Player{seat.PlayerID, seat.Name.empty() ? "Player" : seat.Name, 0});
  }
  return players;
}

// Lists the PlayerIDs of the given owner's human and computer seats, in the order the slots are
// given, skipping seats without a PlayerID.
std::vector<std::string> controlledLobbyPlayerIDs(const std::vector<protocol::LobbySlot>& slots,
                                                  std::string_view playerID) {
  std::vector<std::string> ids;
  for (const protocol::LobbySlot& slot : slots)
    if (isSeatKind(slot.Kind) && slot.OwnerID == playerID && !slot.PlayerID.empty())
      ids.push_back(slot.PlayerID);
  return ids;
}

// Finds the session and checks that the player is among its Players. An unknown session and a
// non-member yield the same ErrSessionNotFound, so callers cannot tell them apart.
errors::Result<std::shared_ptr<Session>> Hub::seatedSession(std::string_view sessionID,
                                                            std::string_view playerID) {
  auto it = sessions.find(std::string(sessionID));
  if (it == sessions.end()) return std::unexpected(protocol::ErrSessionNotFound.Err());
  const std::vector<SessionPlayer>& seats = it->second->Players;
  bool seated = std::any_of(seats.begin(), seats.end(),
                            [&](const SessionPlayer& p) { return p.PlayerID == playerID; });
  if (!seated) return std::unexpected(protocol::ErrSessionNotFound.Err());
  return it->second;
}

errors::Result<SessionView> Hub::UpdateLobby(std::string_view sessionID, std::string_view playerID,
                                             const std::vector<protocol::LobbySlot>& slots,
                                             int64_t rounds, protocol::LobbyOptions options) {
  // The lock covers the lookup, the merge and the revision bump, so the returned snapshot holds
  // exactly this update.
  std::lock_guard lock(mu);
  errors::Result<std::shared_ptr<Session>> found = seatedSession(sessionID, playerID);
  if (!found) return std::unexpected(std::move(found.error()));
  Session& s = **found;

  // Only the host changes rounds and options; other players' values are ignored.
  if (playerID == s.HostID) {
    // Taken whole from each host update: a left-out value counts as 0 and is clamped.
    s.Rounds = clampRounds(rounds);
    // Each option is clamped to its range; for example, CloudAggression 150 becomes 100 and
    // PalmCount -3 becomes -1.
    s.LobbyOptions.ProjectileReentry = std::clamp<int64_t>(options.ProjectileReentry, 0, 2);
    s.LobbyOptions.PalmCount = std::clamp<int64_t>(options.PalmCount, -1, 2);
    s.LobbyOptions.CloudAggression = std::clamp<int64_t>(options.CloudAggression, 0, 100);
    s.LobbyOptions.QuickRoundStart = options.QuickRoundStart;
  }
  // Seats are merged for every seated player, host or not. Session status is not checked, so this
  // also runs during a match.
  s.LobbySlots = mergePlayerLobbySlots(s, playerID, slots);
  ++s.LobbyRevision;  // even when nothing changed
  return SessionView{*found, snapshotOf(s)};
}

}  // namespace server
