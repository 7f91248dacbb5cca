#pragma once
// The records of one match and the game rules that set it up and resolve shots.
// Pure code: no I/O, no locks, no knowledge of sessions, accounts or the network.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace gamecore {

// MatchStatus values; a session that never started a match holds the empty status.
inline constexpr std::string_view StatusInGame = "in_game";
inline constexpr std::string_view StatusFinished = "finished";

// One participant of a match.
struct Player {
  std::string ID;
  std::string DisplayName;
  int64_t Rating = 0;

  bool operator==(const Player&) const = default;
};

// The tank of one participant. The server never moves a tank.
struct TankState {
  std::string PlayerID;
  double X = 0;
  double Y = 0;
  int64_t Health = 0;
  bool Alive = false;

  bool operator==(const TankState&) const = default;
};

// One crater that a shot blew into the terrain.
struct TerrainCrater {
  double X = 0;
  double Y = 0;
  double Radius = 0;

  bool operator==(const TerrainCrater&) const = default;
};

// The whole state of one match. Terrain is absent (written null) until the first shot.
struct MatchState {
  std::string MatchID;
  int64_t Seed = 0;
  int64_t TerrainSeed = 0;
  int64_t TankSeed = 0;
  int64_t PalmSeed = 0;
  std::vector<Player> Players;
  std::vector<TankState> Tanks;
  std::optional<std::vector<TerrainCrater>> Terrain;
  int64_t CurrentPlayerIndex = 0;
  int64_t Round = 0;
  int64_t TotalRounds = 0;
  int64_t Wind = 0;
  std::string Status;
  std::string WinnerID;

  bool operator==(const MatchState&) const = default;
};

// The outcome of one resolved shot. Damage is ordered by key, as it is written.
struct ShotResult {
  std::string PlayerID;
  std::string Weapon;
  double Angle = 0;
  double Power = 0;
  double ImpactX = 0;
  double ImpactY = 0;
  std::map<std::string, int64_t> Damage;
  std::vector<TerrainCrater> TerrainDelta;
  int64_t NextPlayerIndex = 0;
  bool MatchFinished = false;
  std::string WinnerID;

  bool operator==(const ShotResult&) const = default;
};

// A seeded match generator, used for the set-up of one match. Not safe for
// concurrent use.
class Engine {
 public:
  explicit Engine(int64_t seed);

  // The opening state of a match for the participants, in their order. Cannot fail.
  MatchState NewMatch(std::string_view matchID, const std::vector<Player>& participants);

 private:
  std::mt19937_64 rng;
  int64_t seed;
};

Engine NewEngine(int64_t seed);

// Resolves one shot of the current player against the state, changing it in place.
// On error the state is unchanged and the error's Message is the rule's text.
errors::Result<ShotResult> ApplyFire(MatchState& state, std::string_view shooter,
                                     std::string_view weapon, double angle, double power);

}  // namespace gamecore
