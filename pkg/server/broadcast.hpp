#pragma once
// The payloads that the broadcast layer makes for one receiving player, and the
// match handlers' membership and control checks. Pure: they work on a session copy
// taken under the hub's lock, so they need no lock themselves.

#include <cstdint>
#include <string_view>

#include "protocol/messages.hpp"
#include "server/hub.hpp"

namespace server {

// The "lobby_update" for playerID: the session's lobby state, with the seats that
// player controls. A session without seats gives "slots": null.
protocol::LobbyUpdate lobbyUpdateFor(const SessionSnapshot& s, std::string_view playerID);

// The "game_start" / "turn_start" of a lobby game for playerID: the match state, the
// seats that player controls and the whole seat list.
protocol::StateUpdate lobbyStartFor(const SessionSnapshot& s, std::string_view playerID);

// Whether a seated player of the session has this identifier.
bool sessionHasPlayer(const SessionSnapshot& s, std::string_view playerID);

// Whether sender may act for claimed: claimed is not empty and is the sender itself,
// or the PlayerID of a lobby seat (of any kind) that the sender owns.
bool sessionCanControlPlayerID(const SessionSnapshot& s, std::string_view sender,
                               std::string_view claimed);

// The rounds a reported match is rated as: brought into 1..99.
int64_t normalizedRounds(int64_t rounds);

}  // namespace server
