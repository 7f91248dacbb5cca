#pragma once
// The wire contract: the envelope, the payload records of every message, Wrap and Decode.

#include <chrono>
#include <cstdint>
#include <string>

#include "gamecore/match.hpp"

namespace protocol {

// A point in time, written as RFC 3339 UTC with nanosecond precision.
using Time = std::chrono::system_clock::time_point;

// One row of the leaderboard, filled by the store.
struct LeaderboardEntry {
  int64_t Rank = 0;
  std::string PlayerID;
  std::string DisplayName;
  int64_t Score = 0;
  int64_t Rating = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  int64_t MatchesPlayed = 0;

  bool operator==(const LeaderboardEntry&) const = default;
};

}  // namespace protocol
