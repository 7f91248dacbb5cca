#pragma once
// The whole configuration of the server, read once at start from a YAML file and
// then held by value (and only read) by the server, the hub and the store.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace server {

using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string Address;
  std::string PublicURL;
  std::vector<std::string> AllowedOrigins;
  Duration ReadHeaderTimeout{0};
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  Duration IdleTimeout{0};
  int64_t WebSocketReadLimit = 0;
  int64_t MaxConnections = 0;
  int64_t MaxSessions = 0;
  int64_t MaxQueueLength = 0;
  Duration ErrorChannelTimeout{0};

  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string Driver;
  std::string Path;

  bool operator==(const DatabaseConfig&) const = default;
};

struct SessionsConfig {
  int64_t MaxPlayers = 0;
  Duration InviteTTL{0};
  int64_t InviteTokenLength = 0;
  int64_t JoinCodeLength = 0;
  Duration MaxSessionLifetime{0};
  Duration CleanupInterval{0};

  bool operator==(const SessionsConfig&) const = default;
};

struct MatchmakingConfig {
  bool Enabled = false;
  int64_t InitialRatingRange = 0;
  int64_t RatingRangeStep = 0;
  Duration RatingRangeExpandInterval{0};
  int64_t MaximumRatingRange = 0;
  Duration QueueTimeout{0};

  bool operator==(const MatchmakingConfig&) const = default;
};

struct RatingConfig {
  bool Enabled = false;
  int64_t InitialRating = 0;
  int64_t KFactor = 0;
  int64_t MinimumRating = 0;

  bool operator==(const RatingConfig&) const = default;
};

struct ScoreConfig {
  int64_t WinPoints = 0;
  int64_t LossPoints = 0;
  int64_t DrawPoints = 0;

  bool operator==(const ScoreConfig&) const = default;
};

struct LeaderboardConfig {
  int64_t DefaultLimit = 0;
  int64_t MaximumLimit = 0;

  bool operator==(const LeaderboardConfig&) const = default;
};

// A value-initialised Config is the all-zero record a failed load gives back.
struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  SessionsConfig Sessions;
  MatchmakingConfig Matchmaking;
  RatingConfig Rating;
  ScoreConfig Score;
  LeaderboardConfig Leaderboard;

  // Replaces zero or negative limits and durations, and empty texts, by their defaults.
  void applyDefaults();

  bool operator==(const Config&) const = default;
};

// Every default and nothing else.
Config DefaultConfig();

// Reads the YAML file at path onto the defaults. Unknown keys are ignored; duplicate
// keys and values of the wrong type fail the load, all mismatches reported at once.
errors::Result<Config> LoadConfig(const std::string& path);

// LoadConfig on text already read; name stands for the file in error messages.
errors::Result<Config> LoadConfigText(std::string_view yaml, std::string_view name);

// Reads a duration text: a sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), with an optional leading sign,
// such as "250ms", "1h30m" or "-1.5h". "0" alone is zero. Fails on any other form
// and on values beyond the signed 64-bit count of nanoseconds.
errors::Result<Duration> parseDuration(std::string_view text);

}  // namespace server
