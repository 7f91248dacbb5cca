// Feeds arbitrary bytes to the configuration loader and to the duration reader: every
// input must give a configuration or a clean error of one line (no exception, no crash,
// no runaway recursion), and whatever loads must keep the promises of the defaults.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace {

// What applyDefaults guarantees for any loaded configuration.
void checkLoaded(const server::Config& c) {
  using server::Duration;
  const Duration zero{0};
  const auto& s = c.Server;
  if (s.Address.empty() || s.PublicURL.empty() || c.Database.Driver.empty() ||
      c.Database.Path.empty())
    std::abort();
  if (s.ReadHeaderTimeout <= zero || s.IdleTimeout <= zero || s.ErrorChannelTimeout <= zero ||
      s.ReadTimeout < zero || s.WriteTimeout < zero)
    std::abort();
  if (s.WebSocketReadLimit <= 0 || s.MaxConnections <= 0 || s.MaxSessions <= 0 ||
      s.MaxQueueLength <= 0)
    std::abort();
  const auto& ss = c.Sessions;
  if (ss.MaxPlayers <= 0 || ss.InviteTTL <= zero || ss.InviteTokenLength <= 0 ||
      ss.JoinCodeLength <= 0 || ss.MaxSessionLifetime <= zero || ss.CleanupInterval <= zero)
    std::abort();
  const auto& m = c.Matchmaking;
  if (m.InitialRatingRange <= 0 || m.RatingRangeStep <= 0 ||
      m.RatingRangeExpandInterval <= zero || m.MaximumRatingRange <= 0 || m.QueueTimeout <= zero)
    std::abort();
  if (c.Rating.InitialRating <= 0 || c.Rating.KFactor <= 0 || c.Leaderboard.DefaultLimit <= 0 ||
      c.Leaderboard.MaximumLimit <= 0)
    std::abort();
}

// A sign in front of an unsigned duration text negates it or keeps it.
void checkDuration(std::string_view text) {
  auto d = server::parseDuration(text);
  if (!d || text.empty() || text[0] == '-' || text[0] == '+') return;
  auto neg = server::parseDuration("-" + std::string(text));
  auto pos = server::parseDuration("+" + std::string(text));
  if (!neg || *neg != -*d || !pos || *pos != *d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDuration(in);
  auto cfg = server::LoadConfigText(in, "fuzz.yaml");
  if (cfg) {
    checkLoaded(*cfg);
  } else {
    // A failed load says why, in what the entry writes as one log line.
    const std::string& msg = cfg.error().Message;
    if (msg.empty() || msg.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
