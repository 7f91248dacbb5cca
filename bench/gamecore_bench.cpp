// Cost of resolving one shot on a ten-tank match, the hub's work per "fire" under its lock.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gamecore/match.hpp"

namespace {

gamecore::MatchState tenTankMatch() {
  std::vector<gamecore::Player> ps;
  for (int i = 0; i < 10; ++i) {
    std::string id = "ply_";
    id.append(std::to_string(i));
    ps.push_back(gamecore::Player{id, "Player", 1200});
  }
  return gamecore::NewEngine(1765000000000000000).NewMatch("mat_0123456789abcdef01234567", ps);
}

// A fresh match per shot: the first shot, creating the crater list and damaging the
// neighbours of the impact. Copies are made in batches outside the timing, so that pausing
// the clock does not cost more than the shot itself.
void BM_ApplyFireFresh(benchmark::State& st) {
  const gamecore::MatchState start = tenTankMatch();
  constexpr size_t batch = 1024;
  std::vector<gamecore::MatchState> pool;
  size_t next = batch;
  for (auto _ : st) {
    if (next == batch) {
      st.PauseTiming();
      pool.assign(batch, start);
      next = 0;
      st.ResumeTiming();
    }
    gamecore::MatchState& m = pool[next++];
    auto r = gamecore::ApplyFire(m, m.Players[0].ID, "large_grenade", 60, 40);
    benchmark::DoNotOptimize(r);
    if (!r || r->Damage.empty()) {
      st.SkipWithError("the shot should hit a neighbour");
      break;
    }
  }
}
BENCHMARK(BM_ApplyFireFresh);

// One long-running match: each shot lands far from every tank, so nobody dies and the turn
// keeps rotating over all ten; the crater list grows as it does in play.
void BM_ApplyFireRotating(benchmark::State& st) {
  gamecore::MatchState m = tenTankMatch();
  m.Wind = 0;
  for (auto _ : st) {
    if (m.Terrain && m.Terrain->size() >= 4096) {
      st.PauseTiming();
      m.Terrain.reset();
      st.ResumeTiming();
    }
    const gamecore::TankState& t = m.Tanks[static_cast<size_t>(m.CurrentPlayerIndex)];
    // Straight up at power 100 lands 110 units above the shooter: beyond every blast radius
    // of its neighbours (at least 88 units along x, 110 along y) for the default shell.
    auto r = gamecore::ApplyFire(m, t.PlayerID, "missile", 90, 100);
    benchmark::DoNotOptimize(r);
    if (!r || !r->Damage.empty()) {
      st.SkipWithError("unexpected shot outcome");
      break;
    }
  }
}
BENCHMARK(BM_ApplyFireRotating);

}  // namespace

BENCHMARK_MAIN();
