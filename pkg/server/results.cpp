// Rated match results: the Elo change and its recording in one transaction.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "server/persistence.hpp"

namespace server {

namespace {

constexpr const char* updateWinner =
    "\nUPDATE players\nSET rating = ?, matches_played = matches_played + 1, wins = wins + 1, "
    "score = score + ?\nWHERE player_id = ?";
constexpr const char* updateLoser =
    "\nUPDATE players\nSET rating = ?, matches_played = matches_played + 1, losses = losses + 1, "
    "score = score + ?\nWHERE player_id = ?";

void runUpdate(SQLite::Database& db, const char* sql, int64_t rating, int64_t points,
               std::string_view playerID) {
  SQLite::Statement st(db, sql);
  st.bind(1, static_cast<int64_t>(rating));
  st.bind(2, static_cast<int64_t>(points));
  st.bind(3, std::string(playerID));
  st.exec();
}

}  // namespace

EloResult matchElo(int64_t winnerRating, int64_t loserRating, int64_t kFactor,
                   int64_t minimumRating, int64_t rounds, int64_t winnerPoints,
                   int64_t loserPoints) {
  const double p = std::pow(10.0, static_cast<double>(loserRating - winnerRating) / 400.0);
  const double e = 1.0 / (p + 1.0);
  const double s = 1.0 - e;
  const int64_t r = rounds <= 0 ? 1 : rounds;
  const double lengthFactor = std::min(3.0, std::sqrt(static_cast<double>(r)));
  // Reported scores come from a client: a difference or a product that does not
  // fit in 64 bits saturates instead of wrapping.
  int64_t margin = 0;
  if (__builtin_sub_overflow(winnerPoints, loserPoints, &margin))
    margin = winnerPoints > loserPoints ? std::numeric_limits<int64_t>::max() : 0;
  if (margin <= 0) margin = 1;
  int64_t perRounds = 0;
  if (__builtin_mul_overflow(int64_t{10}, r, &perRounds))
    perRounds = std::numeric_limits<int64_t>::max();
  const double marginShare =
      std::min(1.0, static_cast<double>(margin) / static_cast<double>(perRounds));
  const double change =
      s * ((1.0 + 0.75 * marginShare) * (static_cast<double>(kFactor) * lengthFactor));
  int64_t delta = static_cast<int64_t>(std::round(change));  // halves away from zero
  if (delta <= 0) delta = 1;
  EloResult out{winnerRating + delta, loserRating - delta};
  out.Winner = std::max(out.Winner, minimumRating);
  out.Loser = std::max(out.Loser, minimumRating);
  return out;
}

errors::Result<> Store::RecordMatchResult(const Context& ctx, std::string_view winnerID,
                                          std::string_view loserID, int64_t winnerPoints,
                                          int64_t loserPoints, int64_t rounds) {
  if (winnerID == loserID)
    return errors::Fail("record match result: winner and loser are the same player");
  std::lock_guard lock(mu);
  if (auto ok = usableLocked(ctx); !ok) return std::unexpected(ok.error());
  try {
    // The ratings are read inside the write transaction: a result recorded at the
    // same moment by another connection or process then waits for this one and
    // starts from its outcome, so no rating change is lost. The transaction is
    // rolled back on every way out before the commit.
    SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
    auto winner = playerByIDLocked(winnerID);
    if (!winner) return std::unexpected(winner.error());
    auto loser = playerByIDLocked(loserID);
    if (!loser) return std::unexpected(loser.error());
    EloResult next{winner->Rating, loser->Rating};
    if (cfg.Rating.Enabled)
      next = matchElo(winner->Rating, loser->Rating, cfg.Rating.KFactor, cfg.Rating.MinimumRating,
                      rounds, winnerPoints, loserPoints);
    runUpdate(*db, updateWinner, next.Winner, winnerPoints, winnerID);
    runUpdate(*db, updateLoser, next.Loser, loserPoints, loserID);
    tx.commit();
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  return {};
}

errors::Result<> Store::RecordWin(const Context& ctx, std::string_view winnerID,
                                  std::string_view loserID) {
  return RecordMatchResult(ctx, winnerID, loserID, cfg.Score.WinPoints, cfg.Score.LossPoints, 1);
}

}  // namespace server
