/*
 * Tests Elo arithmetic in matchElo and the recording of results by Store against a real SQLite
 * file in a fresh temporary directory. Each test opens a Store, and sometimes a second one, on
 * that file, creates players, and uses a separate raw connection to set ratings, add triggers or
 * hold locks. The later tests show that a result is written for both players or for neither,
 * whether it fails midway, runs at the same time as another, or is cut off by a killed process.
 */
#include "server/persistence.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

namespace server {

// Lets gtest print an EloResult as winner/loser when an assertion fails.
void PrintTo(const EloResult& r, std::ostream* os) { *os << r.Winner << "/" << r.Loser; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Context bg = Context::Background();

// mkdtemp replaces the XXXXXX in the template with a unique directory name. The destructor removes
// the whole tree, database file included.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-results-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(MatchElo, WorkedValues) {
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t rw, rl, k, floor, rounds, wp, lp;
    EloResult want;
  };
  // Each row feeds matchElo and compares the resulting ratings. In the upset row, p = 10^(200/400)
  // ≈ 3.16 and e ≈ 0.24, so s ≈ 0.76, and 0.76 × 1.75 × 32 ≈ 42.6 rounds to 43. In the last row,
  // ten times the rounds overflows, so the margin share is near 0 and the length factor is capped
  // at 3, giving 0.5 × 96 = 48.
  const Case cases[] = {
      {"shot path, equal ratings", 1000, 1000, 32, 0, 1, 100, 0, {1028, 972}},
      {"3 to 2 over 5 rounds", 1000, 1000, 32, 0, 5, 3, 2, {1036, 964}},
      {"10 rounds, length capped", 1000, 1000, 32, 0, 10, 100, 0, {1084, 916}},
      {"floor holds the loser", 1000, 1000, 32, 950, 10, 100, 0, {1084, 950}},
      {"favourite wins", 1200, 1000, 32, 0, 1, 100, 0, {1213, 987}},
      {"upset", 1000, 1200, 32, 0, 1, 100, 0, {1043, 1157}},
      {"change rounds to 0, moves by 1", 2000, 100, 32, 0, 1, 100, 0, {2001, 99}},
      {"rounds 0 counts as 1", 1000, 1000, 32, 0, 0, 100, 0, {1028, 972}},
      {"rounds -3 counts as 1", 1000, 1000, 32, 0, -3, 100, 0, {1028, 972}},
      // Margin 0 or less counts as 1: 0.5 * (1 + 0.75 * 0.1) * 32 = 17.2.
      {"equal points", 1000, 1000, 32, 0, 1, 5, 5, {1017, 983}},
      {"loser ahead on points", 1000, 1000, 32, 0, 1, 2, 9, {1017, 983}},
      // 0.5 * 1.75 * 1 = 0.875 rounds up to 1.
      {"small K", 1000, 1000, 1, 0, 1, 100, 0, {1001, 999}},
      {"points that overflow a difference", 1000, 1000, 32, 0, 1, big, -big, {1028, 972}},
      {"rounds that overflow ten times", 1000, 1000, 32, 0, big, 100, 0, {1048, 952}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matchElo(c.rw, c.rl, c.k, c.floor, c.rounds, c.wp, c.lp), c.want);
  }
}

class ResultsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Each test's database lives in its own temporary directory, so tests never share a file.
  Config cfg = [this] {
    Config c = DefaultConfig();
    c.Database.Path = (dir.path / "korvane.db").string();
    return c;
  }();

  std::unique_ptr<Store> open() {
    auto s = OpenStore(cfg);
    EXPECT_TRUE(s.has_value()) << s.error().Message;
    return s ? std::move(*s) : nullptr;
  }
  // The 5-second busy timeout makes this connection wait for a lock held by a Store instead of
  // failing at once.
  SQLite::Database raw() {
    SQLite::Database db(cfg.Database.Path, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    return db;
  }
  // A new player with the given rating and score.
  std::string player(Store& s, int64_t rating, int64_t score = 0) {
    // The player is created through the Store with empty arguments. Its rating and score are then
    // overwritten through a separate connection.
    auto a = s.AuthenticateOrCreate(bg, "", "", "");
    EXPECT_TRUE(a);
    SQLite::Database db = raw();
    SQLite::Statement up(db, "UPDATE players SET rating = ?, score = ? WHERE player_id = ?");
    up.bind(1, rating);
    up.bind(2, score);
    up.bind(3, a->Player.PlayerID);
    up.exec();
    return a->Player.PlayerID;
  }
  PlayerRecord get(Store& s, const std::string& id) {
    auto p = s.playerByID(bg, id);
    EXPECT_TRUE(p) << p.error().Message;
    return p ? *p : PlayerRecord{};
  }
};

// The winner starts with score 0 and the loser with 10. The shot rows expect scores of 100 and 10,
// so RecordWin adds the configured win and loss points, 100 and 0 here. In the negative-points row
// the margin is 9, so 0.5 × (1 + 0.75 × 0.9) × 32 = 26.8, which rounds to 27, and the loser's
// score goes from 10 to 6.
TEST_F(ResultsTest, RecordsCountsScoresAndRatings) {
  struct Case {
    const char* what;
    bool ratingOn;
    int64_t floor, rw, rl;
    bool shot;  // RecordWin, else RecordMatchResult with the points and rounds below
    int64_t wp, lp, rounds;
    int64_t wantRw, wantRl, wantWScore, wantLScore;  // the loser starts with score 10
  };
  const Case cases[] = {
      {"shot path", true, 0, 1000, 1000, true, 0, 0, 0, 1028, 972, 100, 10},
      {"reported 3 to 2", true, 0, 1000, 1000, false, 3, 2, 5, 1036, 964, 3, 12},
      {"floor", true, 950, 1000, 1000, false, 100, 0, 10, 1084, 950, 100, 10},
      {"favourite", true, 0, 1200, 1000, true, 0, 0, 0, 1213, 987, 100, 10},
      {"upset", true, 0, 1000, 1200, true, 0, 0, 0, 1043, 1157, 100, 10},
      {"mismatch", true, 0, 2000, 100, true, 0, 0, 0, 2001, 99, 100, 10},
      {"rating disabled", false, 0, 1200, 1000, false, 3, 2, 5, 1200, 1000, 3, 12},
      {"negative loser points", true, 0, 1000, 1000, false, 5, -4, 1, 1027, 973, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.Rating.Enabled = c.ratingOn;
    cfg.Rating.MinimumRating = c.floor;
    auto s = open();
    std::string w = player(*s, c.rw, 0), l = player(*s, c.rl, 10);
    auto r = c.shot ? s->RecordWin(bg, w, l) : s->RecordMatchResult(bg, w, l, c.wp, c.lp, c.rounds);
    ASSERT_TRUE(r) << r.error().Message;
    PlayerRecord pw = get(*s, w), pl = get(*s, l);
    EXPECT_EQ(pw.Rating, c.wantRw);
    EXPECT_EQ(pl.Rating, c.wantRl);
    EXPECT_EQ(pw.Score, c.wantWScore);
    EXPECT_EQ(pl.Score, c.wantLScore);
    EXPECT_EQ((std::array{pw.MatchesPlayed, pw.Wins, pw.Losses}), (std::array<int64_t, 3>{1, 1, 0}));
    EXPECT_EQ((std::array{pl.MatchesPlayed, pl.Wins, pl.Losses}), (std::array<int64_t, 3>{1, 0, 1}));
    // Closing the store and deleting the file gives the next case a fresh database under its own
    // config.
    s.reset();
    fs::remove(cfg.Database.Path);
  }
}

TEST_F(ResultsTest, RecordWinUsesTheConfiguredPoints) {
  cfg.Score.WinPoints = 7;
  cfg.Score.LossPoints = -2;
  auto s = open();
  std::string w = player(*s, 1000), l = player(*s, 1000);
  ASSERT_TRUE(s->RecordWin(bg, w, l));
  EXPECT_EQ(get(*s, w).Score, 7);
  EXPECT_EQ(get(*s, l).Score, -2);
  // Margin 9 over one round: 0.5 * (1 + 0.75 * 0.9) * 32 = 26.8.
  EXPECT_EQ(get(*s, w).Rating, 1027);
}

// Each call fails with ErrNoRows, whether the winner, the loser or an empty identifier is missing.
// The existing player's record stays byte-for-byte the same.
TEST_F(ResultsTest, MissingPlayerWritesNothing) {
  auto s = open();
  std::string a = player(*s, 1000);
  const PlayerRecord before = get(*s, a);
  EXPECT_EQ(s->RecordWin(bg, a, "cpu_seat").error(), ErrNoRows);
  EXPECT_EQ(s->RecordWin(bg, "cpu_seat", a).error(), ErrNoRows);
  EXPECT_EQ(s->RecordMatchResult(bg, "", a, 3, 1, 2).error(), ErrNoRows);
  EXPECT_EQ(get(*s, a), before);
  // Nothing left open either: the next result goes through.
  std::string b = player(*s, 1000);
  EXPECT_TRUE(s->RecordWin(bg, a, b));
}

// The same player on both sides is refused and nothing is written.
TEST_F(ResultsTest, SamePlayerOnBothSidesIsRefused) {
  auto s = open();
  std::string a = player(*s, 1000);
  const PlayerRecord before = get(*s, a);
  auto r = s->RecordWin(bg, a, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(get(*s, a), before);
}

// The trigger aborts the loser's update after the winner's update has already run in the same
// transaction. The winner being unchanged afterwards shows the rollback. Once the trigger is
// dropped, exactly one match is counted.
TEST_F(ResultsTest, FailedLoserUpdateRollsBackTheWinner) {
  auto s = open();
  std::string w = player(*s, 1000), l = player(*s, 1000);
  const PlayerRecord before = get(*s, w);
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE OF losses ON players "
             "BEGIN SELECT RAISE(ABORT, 'loser refused'); END");
  auto r = s->RecordWin(bg, w, l);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message.find("loser refused"), std::string::npos) << r.error().Message;
  EXPECT_EQ(get(*s, w), before);
  raw().exec("DROP TRIGGER refuse");
  ASSERT_TRUE(s->RecordWin(bg, w, l));
  EXPECT_EQ(get(*s, w).MatchesPlayed, 1);
}

// Two connections (as two server processes would have) record results for the
// same players at once, both held up behind a third connection's write lock. A
// rating read outside the write transaction would let both start from the same
// old ratings, and one change would overwrite the other.
TEST_F(ResultsTest, SimultaneousResultsLoseNoChange) {
  // Each round, a third connection takes the write lock with BEGIN IMMEDIATE, so both stores block
  // while beginning their own transaction. After 150 ms the lock is released and both go ahead one
  // after the other. Three rounds give six results, and the expected ratings are six chained
  // matchElo calls starting from 1000 and 1000.
  auto s1 = open();
  auto s2 = open();
  std::string w = player(*s1, 1000), l = player(*s1, 1000);
  constexpr int rounds = 3;
  for (int i = 0; i < rounds; ++i) {
    SQLite::Database holder = raw();
    holder.exec("BEGIN IMMEDIATE");
    auto record = [&](Store& s) {
      auto r = s.RecordMatchResult(bg, w, l, 3, 2, 5);
      EXPECT_TRUE(r) << r.error().Message;
    };
    std::thread t1(record, std::ref(*s1)), t2(record, std::ref(*s2));
    std::this_thread::sleep_for(150ms);  // both calls are now waiting for the lock
    holder.exec("COMMIT");
    t1.join();
    t2.join();
  }

  EloResult want{1000, 1000};
  for (int i = 0; i < 2 * rounds; ++i) want = matchElo(want.Winner, want.Loser, 32, 0, 5, 3, 2);
  PlayerRecord pw = get(*s1, w), pl = get(*s1, l);
  EXPECT_EQ(pw.MatchesPlayed, 2 * rounds);
  EXPECT_EQ(pl.Losses, 2 * rounds);
  EXPECT_EQ(pw.Score, 3 * 2 * rounds);
  EXPECT_EQ((EloResult{pw.Rating, pl.Rating}), want);
}

// A process killed while it records results leaves a sound file in which every
// result was written for both players or for neither.
TEST_F(ResultsTest, KilledWriterLeavesBothPlayersConsistent) {
  // The child process alternates winner and loser and records results until a count or time limit,
  // while the parent polls w's match count and kills the child once it reaches 50.
  std::string w, l;
  {
    auto s = open();
    w = player(*s, 1000);
    l = player(*s, 1000);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running atexit handlers or static destructors, so the parent's
  // test machinery is not torn down in the child. Exit code 2 means the store failed to open.
  if (child == 0) {
    auto s = OpenStore(cfg);
    if (!s) ::_exit(2);
    auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i)
      (void)(*s)->RecordMatchResult(bg, i % 2 ? w : l, i % 2 ? l : w, 3, 2, 5);
    ::_exit(0);
  }

  // Let it get well under way, then kill it without warning.
  int64_t played = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (played < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    try {
      played = raw()
                   .execAndGet("SELECT matches_played FROM players WHERE player_id = '" + w + "'")
                   .getInt64();
    } catch (const std::exception&) {
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // WIFSIGNALED confirms the child died from SIGKILL rather than finishing its loop first.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  ASSERT_GE(played, 50);

  SQLite::Database db = raw();  // rolls back a hot journal if the kill left one
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  auto s = open();
  PlayerRecord pw = get(*s, w), pl = get(*s, l);
  // Consistency is checked from counts alone. Both players have the same match count, every match
  // is one win or one loss for w, the wins of both add up to the total, and the two ratings still
  // sum to their starting 2000.
  EXPECT_EQ(pw.MatchesPlayed, pl.MatchesPlayed);
  EXPECT_EQ(pw.Wins + pw.Losses, pw.MatchesPlayed);
  EXPECT_EQ(pw.Wins + pl.Wins, pw.MatchesPlayed);
  EXPECT_EQ(pw.Rating + pl.Rating, 2000);  // every change moved both by the same amount
}

}  // namespace
}  // namespace server
