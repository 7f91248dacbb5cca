#include "gamecore/match.hpp"

namespace gamecore {

Engine::Engine(int64_t s) : rng(static_cast<uint64_t>(s)), seed(s) {}

Engine NewEngine(int64_t seed) { return Engine(seed); }

MatchState Engine::NewMatch(std::string_view, const std::vector<Player>&) {
  return MatchState{};  // filled in by the game rules work
}

errors::Result<ShotResult> ApplyFire(MatchState&, std::string_view, std::string_view, double,
                                     double) {
  return errors::Fail("match is not active");
}

}  // namespace gamecore
