#pragma once
// The player store: accounts, authentication, the leaderboard and rated match
// results in one SQLite database file.
//
// Thread safety: a Store owns one SQLite connection, guarded by its mutex `mu`,
// and one worker thread. Every public method may be called from any thread (it
// takes `mu` for its statements); the front end runs its calls through Submit so
// that no SQLite call ever runs on an I/O thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/errors.hpp"
#include "protocol/messages.hpp"
#include "server/config.hpp"
#include "server/context.hpp"

namespace SQLite {
class Database;
}

namespace server {

// The error of a read that found no row; compare by value (err == ErrNoRows).
inline const errors::Error ErrNoRows{"", "no rows in result set"};

// The error of a call made after Close.
inline const errors::Error ErrStoreClosed{"", "database is closed"};

// One stored account. Times are UTC wall-clock points with nanosecond precision.
struct PlayerRecord {
  std::string PlayerID;
  std::string DisplayName;
  // Read from the database this is the stored form ("sha256:" and the hex digest);
  // as returned by AuthenticateOrCreate see there.
  std::string Token;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point LastSeen{};
  int64_t Rating = 0;
  int64_t MatchesPlayed = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  int64_t Score = 0;

  bool operator==(const PlayerRecord&) const = default;
};

// The account a hello ends with, and whether it was made just now.
struct Authenticated {
  PlayerRecord Player;
  bool Created = false;
};

// New ratings after one rated result.
struct EloResult {
  int64_t Winner = 0;
  int64_t Loser = 0;

  bool operator==(const EloResult&) const = default;
};

class Store {
 public:
  // Opens the database at cfg.Database.Path exactly as given (SQLite creates a
  // missing file, never a missing folder), sets the busy timeout, creates the
  // schema and checks that the file takes a write (rolled back at once). Fails with
  // SQLite's own reason for a path that cannot be opened, a file that is not a
  // database, a database that cannot be written (read-only file or folder, full
  // disk) or one another process keeps locked past the busy timeout, and with
  // `unknown driver "x"` for a driver other than "sqlite".
  static errors::Result<std::unique_ptr<Store>> OpenStore(const Config& cfg);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store if Close was not called.
  ~Store();

  // Runs job on the store's worker thread; jobs run one at a time, in the order
  // submitted. Every submitted job runs exactly once: Close runs the jobs already
  // queued before it returns, and a job submitted after Close has begun runs at
  // once on the calling thread (its store calls then fail with ErrStoreClosed).
  // A job must not throw; an exception that escapes it is swallowed.
  void Submit(std::function<void()> job);

  // Stops the worker after it has run every queued job, then closes the database.
  // Later calls fail with ErrStoreClosed; a second Close does nothing. Must not be
  // called from a job.
  errors::Result<> Close();

  // Authenticates a returning player by identifier and token or creates a new
  // account (also for a wrong token or an unknown identifier, leaving any stored
  // row as it was). Tokens are stored as "sha256:" and the lower-case hex digest;
  // a new account's record carries its plain token (to be handed to the client
  // once), a returning player's record the token it presented. An empty
  // displayName keeps a returning player's name and names a new one "Player".
  errors::Result<Authenticated> AuthenticateOrCreate(const Context& ctx, std::string_view playerID,
                                                     std::string_view token,
                                                     std::string_view displayName);

  // The stored account with this identifier; ErrNoRows when there is none.
  errors::Result<PlayerRecord> playerByID(const Context& ctx, std::string_view playerID);

  // The best players by score, then rating, then wins, ranked from 1. A limit of 0
  // or less gives the configured default, one above the configured maximum the
  // maximum.
  errors::Result<std::vector<protocol::LeaderboardEntry>> Leaderboard(const Context& ctx,
                                                                      int64_t limit);

  // Records one rated result in one transaction: both players' counts and scores,
  // and (when rating is enabled) their new Elo ratings. Both players are updated
  // or neither; a player without a row gives ErrNoRows.
  errors::Result<> RecordMatchResult(const Context& ctx, std::string_view winnerID,
                                     std::string_view loserID, int64_t winnerPoints,
                                     int64_t loserPoints, int64_t rounds);

  // Records a match a shot decided: the configured win and loss points, one round.
  errors::Result<> RecordWin(const Context& ctx, std::string_view winnerID,
                             std::string_view loserID);

 private:
  Store(std::unique_ptr<SQLite::Database> db, Config cfg);

  void workLoop();
  errors::Result<> usableLocked(const Context& ctx);  // mu held
  errors::Result<PlayerRecord> playerByIDLocked(std::string_view playerID);  // mu held

  Config cfg;

  std::mutex mu;  // guards db and every statement run on it
  std::unique_ptr<SQLite::Database> db;

  std::mutex closeMu;  // serialises Close: joining the worker, closing db
  std::mutex jobsMu;   // guards jobs and stopping
  std::condition_variable jobsReady;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread worker;
  std::thread::id workerID;            // set once in the constructor
  std::atomic<bool> workerDone{false};  // raised by the worker as it ends
};

// A free spelling of Store::OpenStore.
inline errors::Result<std::unique_ptr<Store>> OpenStore(const Config& cfg) {
  return Store::OpenStore(cfg);
}

// The new ratings of a winner rated winnerRating and a loser rated loserRating:
// an Elo change with factor kFactor, scaled by the match length (rounds) and the
// margin of victory, at least 1, neither rating going below minimumRating.
EloResult matchElo(int64_t winnerRating, int64_t loserRating, int64_t kFactor,
                   int64_t minimumRating, int64_t rounds, int64_t winnerPoints,
                   int64_t loserPoints);

// The stored text form of a point in time, in UTC:
// "2025-03-01 12:30:00.25 +0000 UTC" (fraction without trailing zeros, none when zero).
std::string formatStoredTime(std::chrono::system_clock::time_point t);

// Parses the stored text form back, exact to the nanosecond.
errors::Result<std::chrono::system_clock::time_point> parseStoredTime(std::string_view text);

// The stored form of a token: "sha256:" and the lower-case hex SHA-256 digest.
std::string hashToken(std::string_view token);

}  // namespace server
