// A running match: shots resolved by the server, and results reported by clients
// that ran the game themselves.

#include "server/hub.hpp"

namespace server {

errors::Result<Fired> Hub::Fire(std::string_view sessionID, std::string_view shooter,
                                const protocol::FireCommand& cmd) {
  std::lock_guard lock(mu);
  auto it = sessions.find(std::string(sessionID));
  if (it == sessions.end()) return std::unexpected(protocol::ErrSessionNotFound.Err());
  Session& s = *it->second;
  // The rules check the turn and refuse a match that never started; the state is
  // unchanged when they refuse.
  auto shot = gamecore::ApplyFire(s.Match, shooter, cmd.Weapon, cmd.Angle, cmd.Power);
  if (!shot)
    return std::unexpected(
        errors::Error{std::string(protocol::CodeInvalidFire), shot.error().Message});
  if (s.Match.Status == gamecore::StatusFinished) s.Status = std::string(StatusFinished);
  return Fired{SessionView{it->second, snapshotOf(s)}, std::move(*shot)};
}

errors::Result<Completed> Hub::CompleteMatch(std::string_view matchID, std::string_view reporter,
                                             const std::map<std::string, int64_t>& scores) {
  std::lock_guard lock(mu);
  std::shared_ptr<Session> found = sessionOfMatch(matchID);
  if (!found) return std::unexpected(protocol::ErrMatchNotFound.Err());
  Session& s = *found;
  // Already finished (by a shot or an earlier report): nothing more to record.
  if (s.Status == StatusFinished) return Completed{SessionView{found, snapshotOf(s)}, "", "", 0, 0};
  if (s.Players.size() != 2) return std::unexpected(protocol::ErrUnsupportedMatch.Err());

  const std::string& first = s.Players[0].PlayerID;
  const std::string& second = s.Players[1].PlayerID;
  auto a = scores.find(first);
  auto b = scores.find(second);
  if (a == scores.end() || b == scores.end())
    return std::unexpected(protocol::ErrScoresIncomplete.Err());
  if (a->second == b->second) return std::unexpected(protocol::ErrDraw.Err());
  const bool firstWins = a->second > b->second;
  const std::string winner = firstWins ? first : second;
  const std::string loser = firstWins ? second : first;
  const int64_t winnerScore = firstWins ? a->second : b->second;
  const int64_t loserScore = firstWins ? b->second : a->second;
  if (reporter != winner) return std::unexpected(protocol::ErrNotWinner.Err());

  s.Status = std::string(StatusFinished);
  s.Match.Status = std::string(gamecore::StatusFinished);
  s.Match.WinnerID = winner;
  return Completed{SessionView{found, snapshotOf(s)}, winner, loser, winnerScore, loserScore};
}

}  // namespace server
