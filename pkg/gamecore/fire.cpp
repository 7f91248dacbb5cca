#include <cmath>
#include <utility>

#include "gamecore/match.hpp"

namespace gamecore {

namespace {

struct weaponStats {
  double radius;
  double peak;
};

// Compared as the whole text, case-sensitive; every other text (the empty one too) is the
// default shell.
weaponStats weaponFor(std::string_view weapon) {
  if (weapon == "atom_bomb") return {140.0, 75.0};
  if (weapon == "large_grenade") return {96.0, 55.0};
  return {64.0, 40.0};
}

// The Euclidean distance in the form m * sqrt(1 + (n/m)^2), m the larger and n the smaller
// absolute difference, so that every server computes the same last bit.
double distance(double x1, double y1, double x2, double y2) {
  double dx = std::fabs(x1 - x2);
  double dy = std::fabs(y1 - y2);
  double m = dx > dy ? dx : dy;
  double n = dx > dy ? dy : dx;
  if (m == 0) return 0;
  const double q = n / m;
  const double sq = q * q;
  return m * std::sqrt(1 + sq);
}

}  // namespace

errors::Result<ShotResult> ApplyFire(MatchState& state, std::string_view shooter,
                                     std::string_view weapon, double angle, double power) {
  // Every check runs before anything is written, so a refused shot leaves the state as it was.
  if (state.Status != StatusInGame) return errors::Fail("match is not active");
  if (state.CurrentPlayerIndex < 0 ||
      state.CurrentPlayerIndex >= static_cast<int64_t>(state.Players.size()))
    return errors::Fail("invalid current player");
  if (state.Players[static_cast<size_t>(state.CurrentPlayerIndex)].ID != shooter)
    return errors::Fail("not this player's turn");
  // Written as "not inside" so that a NaN, should one ever get here, is refused as well.
  if (!(power >= 0 && power <= 100) || !(angle >= 0 && angle <= 180))
    return errors::Fail("invalid shot parameters");
  const TankState* own = nullptr;
  for (const TankState& t : state.Tanks) {
    if (t.PlayerID == shooter) {
      own = &t;
      break;
    }
  }
  if (own == nullptr || !own->Alive) return errors::Fail("shooter is not alive");

  const weaponStats w = weaponFor(weapon);

  // One closed formula, no flight: the order of operations is fixed so that the impact
  // point is the same on every build.
  const double radians = (3.141592653589793 * angle) / 180;
  const double cx = std::cos(radians) * power;
  const double sx = 7.0 * cx;
  const double ax = sx + own->X;
  const double wx = 0.8 * static_cast<double>(state.Wind);
  const double impactX = ax + wx;
  const double cy = std::sin(radians) * power;
  const double sy = 2.8 * cy;
  const double ay = own->Y - sy;
  const double ly = 1.7 * power;
  const double impactY = ay + ly;

  ShotResult r;
  for (TankState& t : state.Tanks) {
    // The shooter's own tank is never damaged, wherever the shell lands.
    if (!t.Alive || t.PlayerID == shooter) continue;
    const double d = distance(t.X, t.Y, impactX, impactY);
    if (d > w.radius) continue;  // exactly at the radius still hits
    const double raw = (1 - d / w.radius) * w.peak;
    int64_t damage = static_cast<int64_t>(std::round(raw));
    if (damage <= 0) damage = 1;
    t.Health -= damage;
    if (t.Health <= 0) {
      t.Health = 0;
      t.Alive = false;
    }
    // The damage as computed, even when it exceeds the health the tank had left.
    r.Damage[t.PlayerID] = damage;
  }

  const TerrainCrater crater{impactX, impactY, w.radius};
  if (!state.Terrain) state.Terrain.emplace();
  state.Terrain->push_back(crater);

  // The next living tank after the current one; the shooter's own tank, alive and never hit,
  // ends the search at the latest.
  const int64_t count = static_cast<int64_t>(state.Tanks.size());
  if (count == 0) {
    state.CurrentPlayerIndex = 0;
  } else {
    for (int64_t k = 1; k <= count; ++k) {
      const int64_t i = (state.CurrentPlayerIndex + k) % count;
      if (state.Tanks[static_cast<size_t>(i)].Alive) {
        state.CurrentPlayerIndex = i;
        break;
      }
    }
  }

  int64_t alive = 0;
  const TankState* last = nullptr;
  for (const TankState& t : state.Tanks) {
    if (t.Alive) {
      ++alive;
      last = &t;
    }
  }
  if (alive == 1 && !last->PlayerID.empty()) {
    state.Status = std::string(StatusFinished);
    state.WinnerID = last->PlayerID;
  }

  r.PlayerID = std::string(shooter);
  r.Weapon = std::string(weapon);
  r.Angle = angle;
  r.Power = power;
  r.ImpactX = impactX;
  r.ImpactY = impactY;
  r.TerrainDelta.push_back(crater);
  r.NextPlayerIndex = state.CurrentPlayerIndex;
  r.MatchFinished = state.Status == StatusFinished;
  r.WinnerID = state.WinnerID;
  return r;
}

}  // namespace gamecore
