#include "server/persistence.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "server/random.hpp"

namespace server {

namespace {

using std::chrono::system_clock;

// Sent in one call. SQLite keeps the statements' text in the file as written, so
// this text is part of the file format.
constexpr const char* schemaScript = R"(
CREATE TABLE IF NOT EXISTS players (
	player_id TEXT PRIMARY KEY,
	display_name TEXT NOT NULL,
	token TEXT NOT NULL,
	created_at TIMESTAMP NOT NULL,
	last_seen TIMESTAMP NOT NULL,
	rating INTEGER NOT NULL,
	matches_played INTEGER NOT NULL DEFAULT 0,
	wins INTEGER NOT NULL DEFAULT 0,
	losses INTEGER NOT NULL DEFAULT 0,
	score INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS players_score_idx ON players(score DESC, rating DESC);
)";

constexpr const char* selectPlayer =
    "\nSELECT player_id, display_name, token, created_at, last_seen, rating, matches_played, "
    "wins, losses, score\nFROM players WHERE player_id = ?";
constexpr const char* updateReturning =
    "UPDATE players SET display_name = ?, last_seen = ? WHERE player_id = ?";
constexpr const char* updateToken = "UPDATE players SET token = ? WHERE player_id = ?";
constexpr const char* insertPlayer =
    "\nINSERT INTO players(player_id, display_name, token, created_at, last_seen, rating, "
    "matches_played, wins, losses, score)\nVALUES (?, ?, ?, ?, ?, ?, 0, 0, 0, 0)";
constexpr const char* selectLeaderboard =
    "\nSELECT player_id, display_name, score, rating, wins, losses, matches_played\nFROM "
    "players ORDER BY score DESC, rating DESC, wins DESC LIMIT ?";

constexpr std::string_view hashPrefix = "sha256:";

errors::Result<int64_t> intColumn(const SQLite::Column& c) {
  if (!c.isInteger())
    return errors::Fail(std::string("column ") + c.getName() + " does not hold an integer");
  return c.getInt64();
}

errors::Result<system_clock::time_point> timeColumn(const SQLite::Column& c) {
  auto t = parseStoredTime(c.getString());
  if (!t) return errors::Fail(std::string("column ") + c.getName() + ": " + t.error().Message);
  return t;
}

// Fills a record from a row of selectPlayer, in its column order.
errors::Result<PlayerRecord> readPlayer(SQLite::Statement& st) {
  PlayerRecord p;
  p.PlayerID = st.getColumn(0).getString();
  p.DisplayName = st.getColumn(1).getString();
  p.Token = st.getColumn(2).getString();
  auto created = timeColumn(st.getColumn(3));
  if (!created) return std::unexpected(created.error());
  p.CreatedAt = *created;
  auto seen = timeColumn(st.getColumn(4));
  if (!seen) return std::unexpected(seen.error());
  p.LastSeen = *seen;
  int64_t* ints[] = {&p.Rating, &p.MatchesPlayed, &p.Wins, &p.Losses, &p.Score};
  for (int i = 0; i < 5; ++i) {
    auto v = intColumn(st.getColumn(5 + i));
    if (!v) return std::unexpected(v.error());
    *ints[i] = *v;
  }
  return p;
}

// Compares without an early exit, so the time taken tells nothing of where two
// secrets of the same length differ.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether token opens an account whose stored token is stored. Rows written before
// tokens were hashed hold the token itself.
bool tokenMatches(std::string_view stored, std::string_view token) {
  if (stored.starts_with(hashPrefix)) return sameSecret(stored, hashToken(token));
  return sameSecret(stored, token);
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int toInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Throws SQLite's reason when the database cannot be written. SQLite opens a file it
// may not write read-only, and a database whose folder takes no journal, or whose disk
// is full, opens fine as well; on an existing database the schema script writes
// nothing, so each of these would first show at the first hello. One page written and
// rolled back at once finds out now and leaves the file as it was.
void probeWrite(SQLite::Database& db) {
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // A pragma takes no bound parameter; the value is the file's own number.
  const int64_t version = db.execAndGet("PRAGMA user_version").getInt64();
  db.exec("PRAGMA user_version = " + std::to_string(version));
  // tx rolls back as it goes out of scope.
}

}  // namespace

std::string hashToken(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL fails here; an empty digest matches no stored token.
    return std::string(hashPrefix);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(hashPrefix);
  out.reserve(hashPrefix.size() + 2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string formatStoredTime(system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  sys_days day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf);
  if (auto frac = hms.subseconds().count(); frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string_view digits(f);
    while (digits.ends_with('0')) digits.remove_suffix(1);
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

errors::Result<system_clock::time_point> parseStoredTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&](std::string_view why) {
    return errors::Fail("cannot parse stored time \"" + std::string(text) + "\": " +
                        std::string(why));
  };
  // "YYYY-MM-DD HH:MM:SS" then an optional fraction, then the zone.
  constexpr std::string_view zone = " +0000 UTC";
  if (text.size() < 19 + zone.size() || !text.ends_with(zone)) return bad("bad layout");
  std::string_view body = text.substr(0, text.size() - zone.size());
  std::string_view yy = body.substr(0, 4), mo = body.substr(5, 2), dd = body.substr(8, 2),
                   hh = body.substr(11, 2), mi = body.substr(14, 2), ss = body.substr(17, 2);
  if (body[4] != '-' || body[7] != '-' || body[10] != ' ' || body[13] != ':' ||
      body[16] != ':' || !allDigits(yy) || !allDigits(mo) || !allDigits(dd) ||
      !allDigits(hh) || !allDigits(mi) || !allDigits(ss))
    return bad("bad layout");
  int64_t fracNs = 0;
  if (body.size() > 19) {
    std::string_view frac = body.substr(20);
    if (body[19] != '.' || frac.size() > 9 || !allDigits(frac)) return bad("bad fraction");
    for (size_t i = 0; i < 9; ++i) fracNs = fracNs * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  year_month_day ymd{year{toInt(yy)}, month{unsigned(toInt(mo))}, day{unsigned(toInt(dd))}};
  int h = toInt(hh), m = toInt(mi), s = toInt(ss);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad("out of range");
  int64_t secs = int64_t(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + m * 60 + s;
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, fracNs, &total))
    return bad("out of range");
  return system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds{total})};
}

Store::Store(std::unique_ptr<SQLite::Database> database, Config config)
    : cfg(std::move(config)), db(std::move(database)) {
  worker = std::thread([this] { workLoop(); });
  workerID = worker.get_id();
}

Store::~Store() { (void)Close(); }

errors::Result<std::unique_ptr<Store>> Store::OpenStore(const Config& cfg) {
  if (cfg.Database.Driver != "sqlite")
    return errors::Fail("unknown driver \"" + cfg.Database.Driver + "\"");
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(cfg.Database.Path,
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA busy_timeout = 5000");
    // The schema script reads the file's header, so a file that is not a
    // database fails here rather than at the first hello.
    db->exec(schemaScript);
    probeWrite(*db);
  } catch (const std::exception& e) {
    return errors::Fail(e.what());  // db, when open, is closed on the way out
  }
  return std::unique_ptr<Store>(new Store(std::move(db), cfg));
}

void Store::workLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMu);
      jobsReady.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) {  // stopping, and every queued job has run
        workerDone = true;
        return;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job reports through its own completion; one that throws must not end
      // the worker and strand the jobs behind it.
    }
  }
}

void Store::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMu);
    if (!stopping) {
      jobs.push_back(std::move(job));
      jobsReady.notify_one();
      return;
    }
  }
  // Closing: the job still runs, so whoever waits on it hears back.
  try {
    job();
  } catch (...) {
  }
}

errors::Result<> Store::Close() {
  // A job cannot wait for its own worker to end. (Once the worker has ended its
  // thread id may belong to another thread, so only a live worker is refused.)
  if (!workerDone && std::this_thread::get_id() == workerID)
    return errors::Fail("store closed from one of its own jobs");
  std::lock_guard closing(closeMu);
  {
    std::lock_guard lock(jobsMu);
    stopping = true;
  }
  jobsReady.notify_all();
  if (worker.joinable()) worker.join();
  std::lock_guard lock(mu);
  db.reset();
  return {};
}

errors::Result<> Store::usableLocked(const Context& ctx) {
  if (ctx.Cancelled()) return std::unexpected(ErrCanceled);
  if (!db) return std::unexpected(ErrStoreClosed);
  return {};
}

errors::Result<PlayerRecord> Store::playerByIDLocked(std::string_view playerID) {
  try {
    SQLite::Statement st(*db, selectPlayer);
    st.bind(1, std::string(playerID));
    if (!st.executeStep()) return std::unexpected(ErrNoRows);
    return readPlayer(st);
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

errors::Result<PlayerRecord> Store::playerByID(const Context& ctx, std::string_view playerID) {
  std::lock_guard lock(mu);
  if (auto ok = usableLocked(ctx); !ok) return std::unexpected(ok.error());
  return playerByIDLocked(playerID);
}

errors::Result<Authenticated> Store::AuthenticateOrCreate(const Context& ctx,
                                                          std::string_view playerID,
                                                          std::string_view token,
                                                          std::string_view displayName) {
  const auto now = system_clock::now();
  std::lock_guard lock(mu);
  if (auto ok = usableLocked(ctx); !ok) return std::unexpected(ok.error());

  if (!playerID.empty() && !token.empty()) {
    auto found = playerByIDLocked(playerID);
    if (!found && found.error() != ErrNoRows) return std::unexpected(found.error());
    if (found && tokenMatches(found->Token, token)) {
      PlayerRecord p = std::move(*found);
      if (!displayName.empty()) p.DisplayName = std::string(displayName);
      p.LastSeen = now;
      const bool plainAtRest = !std::string_view(p.Token).starts_with(hashPrefix);
      try {
        // A row that still holds its token in the clear gets the hashed form in
        // the same transaction as the hello that proved it.
        std::optional<SQLite::Transaction> tx;
        if (plainAtRest) tx.emplace(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement up(*db, updateReturning);
        up.bind(1, p.DisplayName);
        up.bind(2, formatStoredTime(p.LastSeen));
        up.bind(3, p.PlayerID);
        up.exec();
        if (plainAtRest) {
          SQLite::Statement rehash(*db, updateToken);
          rehash.bind(1, hashToken(token));
          rehash.bind(2, p.PlayerID);
          rehash.exec();
          tx->commit();
        }
      } catch (const std::exception& e) {
        return errors::Fail(e.what());
      }
      // The caller gets back what the client presented, never the stored form.
      p.Token = std::string(token);
      return Authenticated{std::move(p), false};
    }
  }

  // No identifier or token, an unknown identifier or a wrong token: a fresh
  // account, so a wrong token neither reveals nor changes the account it named.
  auto id = randomID("plr", 18);
  if (!id) return std::unexpected(id.error());
  auto secret = randomToken(32);
  if (!secret) return std::unexpected(secret.error());
  PlayerRecord p;
  p.PlayerID = std::move(*id);
  p.DisplayName = displayName.empty() ? std::string("Player") : std::string(displayName);
  p.Token = std::move(*secret);
  p.CreatedAt = now;
  p.LastSeen = now;
  p.Rating = cfg.Rating.InitialRating;
  try {
    SQLite::Statement ins(*db, insertPlayer);
    ins.bind(1, p.PlayerID);
    ins.bind(2, p.DisplayName);
    ins.bind(3, hashToken(p.Token));  // only the digest is kept
    const std::string at = formatStoredTime(now);
    ins.bind(4, at);
    ins.bind(5, at);
    ins.bind(6, static_cast<int64_t>(p.Rating));
    ins.exec();
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  return Authenticated{std::move(p), true};
}

errors::Result<std::vector<protocol::LeaderboardEntry>> Store::Leaderboard(const Context& ctx,
                                                                           int64_t limit) {
  if (limit <= 0) limit = cfg.Leaderboard.DefaultLimit;
  if (limit > cfg.Leaderboard.MaximumLimit) limit = cfg.Leaderboard.MaximumLimit;
  std::lock_guard lock(mu);
  if (auto ok = usableLocked(ctx); !ok) return std::unexpected(ok.error());
  std::vector<protocol::LeaderboardEntry> out;
  try {
    SQLite::Statement st(*db, selectLeaderboard);
    st.bind(1, static_cast<int64_t>(limit));
    while (st.executeStep()) {
      protocol::LeaderboardEntry e;
      e.Rank = static_cast<int64_t>(out.size()) + 1;
      e.PlayerID = st.getColumn(0).getString();
      e.DisplayName = st.getColumn(1).getString();
      int64_t* ints[] = {&e.Score, &e.Rating, &e.Wins, &e.Losses, &e.MatchesPlayed};
      for (int i = 0; i < 5; ++i) {
        auto v = intColumn(st.getColumn(2 + i));
        if (!v) return std::unexpected(v.error());
        *ints[i] = *v;
      }
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  return out;
}

}  // namespace server
