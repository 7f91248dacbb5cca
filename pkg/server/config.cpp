#include "server/config.hpp"

namespace server {

Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.Server.Address = "127.0.0.1:8765";
  c.Server.PublicURL = "http://127.0.0.1:8765";
  c.Server.ReadHeaderTimeout = 5s;
  c.Server.IdleTimeout = 60s;
  c.Server.WebSocketReadLimit = 65536;
  c.Server.MaxConnections = 256;
  c.Server.MaxSessions = 128;
  c.Server.MaxQueueLength = 256;
  c.Server.ErrorChannelTimeout = 250ms;
  c.Database.Driver = "sqlite";
  c.Database.Path = "korvane.db";
  c.Sessions.MaxPlayers = 10;
  c.Sessions.InviteTTL = 24h;
  c.Sessions.InviteTokenLength = 32;
  c.Sessions.JoinCodeLength = 8;
  c.Sessions.MaxSessionLifetime = 2h;
  c.Sessions.CleanupInterval = 60s;
  c.Matchmaking.Enabled = true;
  c.Matchmaking.InitialRatingRange = 100;
  c.Matchmaking.RatingRangeStep = 100;
  c.Matchmaking.RatingRangeExpandInterval = 15s;
  c.Matchmaking.MaximumRatingRange = 1000;
  c.Matchmaking.QueueTimeout = 10min;
  c.Rating.Enabled = true;
  c.Rating.InitialRating = 1000;
  c.Rating.KFactor = 32;
  c.Rating.MinimumRating = 0;
  c.Score.WinPoints = 100;
  c.Score.LossPoints = 0;
  c.Score.DrawPoints = 25;
  c.Leaderboard.DefaultLimit = 50;
  c.Leaderboard.MaximumLimit = 100;
  return c;
}

void Config::applyDefaults() {}  // completed with the YAML loader

errors::Result<Config> LoadConfig(const std::string&) { return DefaultConfig(); }

}  // namespace server
