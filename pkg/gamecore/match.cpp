#include "gamecore/match.hpp"

#include <algorithm>
#include <limits>

namespace gamecore {

Engine::Engine(int64_t s) : rng(static_cast<uint64_t>(s)), seed(s) {}

Engine NewEngine(int64_t seed) { return Engine(seed); }

MatchState Engine::NewMatch(std::string_view matchID, const std::vector<Player>& participants) {
  const int64_t n = static_cast<int64_t>(participants.size());
  // Signed n - 1 so that no participants gives -1, not a wrapped size; either way the
  // tanks then span 112..912 (a lone tank stands at 112).
  const double spacing = 800.0 / std::max(1.0, static_cast<double>(n - 1));

  MatchState m;
  m.MatchID = std::string(matchID);
  m.Seed = seed;
  m.Players = participants;  // a copy: the caller's list is not shared with the match
  m.Tanks.reserve(participants.size());
  for (int64_t i = 0; i < n; ++i) {
    TankState t;
    t.PlayerID = participants[static_cast<size_t>(i)].ID;
    // Multiplication, then addition, each rounded: the build is strict ISO C++, where the
    // compiler fuses no multiply-add, so every server places the tanks to the same bit.
    t.X = static_cast<double>(i) * spacing + 112.0;
    t.Y = 560.0;
    t.Health = 100;
    t.Alive = true;
    m.Tanks.push_back(std::move(t));
  }

  // The draws always happen, and always in this order, so a seed fixes every value below
  // whatever the number of participants.
  std::uniform_int_distribution<int64_t> magnitudeDist(0, 100);
  std::uniform_int_distribution<int64_t> signDist(0, 1);
  std::uniform_int_distribution<int64_t> seedDist(0, std::numeric_limits<int64_t>::max());
  const int64_t magnitude = magnitudeDist(rng);
  const int64_t sign = signDist(rng);
  m.TerrainSeed = seedDist(rng);
  m.TankSeed = seedDist(rng);
  m.PalmSeed = seedDist(rng);
  m.Wind = sign == 1 ? magnitude : -magnitude;

  m.CurrentPlayerIndex = 0;
  m.Round = 1;
  m.TotalRounds = 1;
  m.Status = std::string(StatusInGame);
  // Terrain stays absent and WinnerID empty until a shot changes them.
  return m;
}

}  // namespace gamecore
