/*
 * Tests the SQLite-backed player store end to end. Each StoreTest case opens a Store on a database
 * file inside its own temporary folder, drives it through its public calls, and checks the results
 * both through the store and through a second raw connection that reads and arranges rows behind
 * the store's back. The cases cover token hashing and account creation, leaderboard order and
 * limits, the stored text form of times, open failures that must leave the folder untouched,
 * cancelled contexts, the worker queue and Close, and waiting on another connection's write lock.
 */
#include "server/persistence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// A fresh folder per test, removed with everything in it.
struct TempDir {
  fs::path path;
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so tmpl must be a
  // writable buffer; path then takes the created folder's name.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvane-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // remove_all also deletes the database and any journal beside it, so no test sees another test's
  // file.
  ~TempDir() { fs::remove_all(path); }
};

// Each test gets a fresh TempDir; dbPath lies inside it and does not exist until a store opens it.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // dir is declared before dbPath, so it is constructed first and its path is ready when this
  // initialiser runs.
  fs::path dbPath = dir.path / "korvane.db";

  // Defaults with only the database path changed; the leaderboard expectations of 50 and 100 below
  // rest on these defaults.
  Config config() const {
    Config c = DefaultConfig();
    c.Database.Path = dbPath.string();
    return c;
  }
  // A failed open is recorded as a test failure carrying the store's message, and null is returned
  // instead of a store.
  std::unique_ptr<Store> open(const Config& c) {
    auto s = OpenStore(c);
    EXPECT_TRUE(s.has_value()) << s.error().Message;
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Store> open() { return open(config()); }

  // A second connection of our own, to look at and arrange rows behind the store.
  SQLite::Database raw() {
    // Opened read-write without the create flag, so it needs the store to have made the file
    // first.
    SQLite::Database db(dbPath.string(), SQLite::OPEN_READWRITE);
    // Lets this connection wait up to 5 seconds for the store's locks instead of failing at once
    // with a busy error.
    db.setBusyTimeout(5000);
    return db;
  }
  // The where text is spliced into the SQL; the default "1" counts every row. Each call opens a
  // fresh connection, so it sees every committed write.
  int64_t count(const std::string& where = "1") {
    return raw().execAndGet("SELECT count(*) FROM players WHERE " + where).getInt64();
  }
};

// A shared context passed wherever cancellation is not what is under test.
const Context bg = Context::Background();

// Accepts only lower-case hex, so an upper-case digit fails; an empty string passes.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(StoreTest, NewAccountKeepsOnlyTheTokenDigest) {
  auto s = open();
  auto before = system_clock::now();
  // An empty identifier and token always make a new account, and the empty name falls back to
  // "Player".
  auto a = s->AuthenticateOrCreate(bg, "", "", "");
  ASSERT_TRUE(a) << a.error().Message;
  const PlayerRecord& p = a->Player;
  EXPECT_TRUE(a->Created);
  // The "plr_" prefix followed by 36 hex characters.
  ASSERT_EQ(p.PlayerID.size(), 4u + 36u);
  EXPECT_TRUE(p.PlayerID.starts_with("plr_"));
  EXPECT_TRUE(isHex(p.PlayerID.substr(4)));
  // The plain token, handed back only in this record: 64 lower-case hex characters.
  ASSERT_EQ(p.Token.size(), 64u);
  EXPECT_TRUE(isHex(p.Token));
  EXPECT_EQ(p.DisplayName, "Player");
  EXPECT_EQ(p.Rating, 1000);
  EXPECT_EQ(p.MatchesPlayed + p.Wins + p.Losses + p.Score, 0);
  // Both times come from one clock reading at creation.
  EXPECT_EQ(p.CreatedAt, p.LastSeen);
  EXPECT_GE(p.CreatedAt, before);

  // The row holds the digest, not the token; everything else reads back exactly.
  auto stored = s->playerByID(bg, p.PlayerID);
  ASSERT_TRUE(stored) << stored.error().Message;
  EXPECT_EQ(stored->Token, hashToken(p.Token));
  // "sha256:" is 7 characters, followed by the 64-character digest.
  EXPECT_EQ(stored->Token.size(), 7u + 64u);
  PlayerRecord expect = p;
  expect.Token = stored->Token;
  // Apart from the token the read-back record is equal field for field, so both times survive the
  // text round trip to the nanosecond.
  EXPECT_EQ(*stored, expect);
  // No row holds the plain token anywhere.
  EXPECT_EQ(count("token = '" + p.Token + "'"), 0);

  // Times are stored in their text form.
  std::string at = raw().execAndGet("SELECT created_at FROM players").getString();
  EXPECT_EQ(at, formatStoredTime(p.CreatedAt));
  // The fraction has one to nine digits ending in a non-zero digit: trailing zeros are dropped,
  // and a whole second has no fraction at all.
  EXPECT_TRUE(std::regex_match(
      at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? \+0000 UTC)")))
      << at;

  // A second new account gets an identifier and token of its own.
  auto other = s->AuthenticateOrCreate(bg, "", "", "Zed");
  ASSERT_TRUE(other);
  EXPECT_NE(other->Player.PlayerID, p.PlayerID);
  EXPECT_NE(other->Player.Token, p.Token);
  EXPECT_EQ(other->Player.DisplayName, "Zed");
}

TEST_F(StoreTest, ReturningPlayerWithTheRightToken) {
  struct Case {
    std::string name, wantName;
  };
  // An empty name keeps the stored "Alice"; a non-empty name renames the account.
  for (const Case& c : {Case{"", "Alice"}, Case{"Bob", "Bob"}}) {
    SCOPED_TRACE(c.name);
    auto s = open();
    auto made = s->AuthenticateOrCreate(bg, "", "", "Alice");
    ASSERT_TRUE(made);
    const PlayerRecord& first = made->Player;
    // Without a pause both hellos could read the same clock value, and LastSeen would not grow.
    std::this_thread::sleep_for(2ms);  // so that last_seen visibly moves

    auto back = s->AuthenticateOrCreate(bg, first.PlayerID, first.Token, c.name);
    ASSERT_TRUE(back) << back.error().Message;
    EXPECT_FALSE(back->Created);
    EXPECT_EQ(back->Player.PlayerID, first.PlayerID);
    EXPECT_EQ(back->Player.DisplayName, c.wantName);
    EXPECT_EQ(back->Player.Token, first.Token);  // what was presented, never the digest
    EXPECT_EQ(back->Player.CreatedAt, first.CreatedAt);
    // The login refreshes last_seen but keeps created_at.
    EXPECT_GT(back->Player.LastSeen, first.LastSeen);

    auto stored = s->playerByID(bg, first.PlayerID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->DisplayName, c.wantName);
    EXPECT_EQ(stored->LastSeen, back->Player.LastSeen);
    EXPECT_EQ(stored->CreatedAt, first.CreatedAt);
    EXPECT_EQ(stored->Token, hashToken(first.Token));
    EXPECT_EQ(count(), 1);
    // The store is closed before the file is removed, so the next iteration opens a fresh database
    // and count() stays 1.
    s.reset();
    fs::remove(dbPath);
  }
}

// Every failing credential creates a new account and leaves the owner's row exactly as it was.
TEST_F(StoreTest, WrongTokenOrUnknownIdentifierMakesANewAccount) {
  auto s = open();
  auto made = s->AuthenticateOrCreate(bg, "", "", "Owner");
  ASSERT_TRUE(made);
  const std::string id = made->Player.PlayerID, token = made->Player.Token;
  auto before = s->playerByID(bg, id);
  ASSERT_TRUE(before);

  struct Case {
    std::string what, id, token;
  };
  // Presenting the stored digest itself must not authenticate: only the plain token does.
  const Case cases[] = {
      {"wrong token", id, std::string(64, 'a')},
      {"the stored digest as token", id, hashToken(token)},
      {"identifier without token", id, ""},
      {"unknown identifier", "plr_" + std::string(36, '0'), token},
      {"token without identifier", "", token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = s->AuthenticateOrCreate(bg, c.id, c.token, "Thief");
    ASSERT_TRUE(a) << a.error().Message;
    EXPECT_TRUE(a->Created);
    EXPECT_NE(a->Player.PlayerID, id);
    // A new account never takes the presented identifier, not even the unknown one.
    EXPECT_NE(a->Player.PlayerID, c.id);
    EXPECT_NE(a->Player.Token, token);
    EXPECT_EQ(a->Player.DisplayName, "Thief");
    auto after = s->playerByID(bg, id);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
  }
  // One owner plus one new account per case: 6 rows in all.
  EXPECT_EQ(count(), 1 + int64_t(std::size(cases)));
}

// A row whose token column holds the plain token, inserted directly here, is accepted and
// rewritten as its digest.
TEST_F(StoreTest, PlainTokenRowAuthenticatesAndIsRewrittenHashed) {
  auto s = open();
  const std::string id = "plr_" + std::string(36, '7');
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  raw().exec("INSERT INTO players(player_id, display_name, token, created_at, last_seen, rating, "
             "matches_played, wins, losses, score) VALUES ('" + id + "', 'Old', '" + token +
             "', '2024-01-02 03:04:05 +0000 UTC', '2024-01-02 03:04:05 +0000 UTC', 1234, 3, 2, 1, "
             "250)");

  // A wrong token against such a row creates a new account and leaves the plain token column
  // untouched.
  auto wrong = s->AuthenticateOrCreate(bg, id, std::string(64, 'f'), "");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->Created);
  EXPECT_EQ(raw().execAndGet("SELECT token FROM players WHERE player_id = '" + id + "'").getString(),
            token);

  // The right plain token matches; the stored name, rating and score come back unchanged.
  auto a = s->AuthenticateOrCreate(bg, id, token, "");
  ASSERT_TRUE(a) << a.error().Message;
  EXPECT_FALSE(a->Created);
  EXPECT_EQ(a->Player.DisplayName, "Old");
  EXPECT_EQ(a->Player.Rating, 1234);
  EXPECT_EQ(a->Player.Score, 250);
  EXPECT_EQ(a->Player.Token, token);
  // After this hello the column holds the digest instead of the plain token.
  EXPECT_EQ(raw().execAndGet("SELECT token FROM players WHERE player_id = '" + id + "'").getString(),
            hashToken(token));

  // The next hello is checked against the digest.
  auto again = s->AuthenticateOrCreate(bg, id, token, "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
}

// Three players tie on score at the top so that rating and then wins decide their order; 150
// fillers push the list past the limits.
TEST_F(StoreTest, LeaderboardOrderAndLimits) {
  auto s = open();
  auto empty = s->Leaderboard(bg, 10);
  ASSERT_TRUE(empty) << empty.error().Message;
  EXPECT_TRUE(empty->empty());

  {
    SQLite::Database db = raw();
    // One transaction for all 153 inserts, so the raw connection commits once.
    SQLite::Transaction tx(db);
    // Positional values follow the schema's column order: id, name, token, two times, rating,
    // matches_played, wins, losses, score.
    SQLite::Statement ins(db,
                          "INSERT INTO players VALUES (?, ?, 'x', '2025-01-01 00:00:00 +0000 UTC', "
                          "'2025-01-01 00:00:00 +0000 UTC', ?, ?, ?, ?, ?)");
    // Each player gets wins + 1 matches and exactly one loss.
    auto add = [&](std::string id, int64_t score, int64_t rating, int64_t wins) {
      ins.reset();
      ins.bind(1, id);
      ins.bind(2, "N" + id);
      ins.bind(3, rating);
      ins.bind(4, wins + 1);
      ins.bind(5, wins);
      ins.bind(6, int64_t{1});
      ins.bind(7, score);
      ins.exec();
    };
    // Three at the top with equal scores: rating breaks the tie, then wins.
    add("c", 900, 1000, 1);
    add("a", 900, 1100, 0);
    add("b", 900, 1000, 5);
    // Fillers p0 to p149 score 0 to 149, all below the 900 of the top three.
    for (int i = 0; i < 150; ++i) add(std::string(1, 'p').append(std::to_string(i)), i, 1000, 0);
    tx.commit();
  }

  auto top = s->Leaderboard(bg, 3);
  ASSERT_TRUE(top) << top.error().Message;
  ASSERT_EQ(top->size(), 3u);
  // Fields are rank, id, name, score, rating, wins, losses, matches: "a" leads on rating 1100,
  // then "b" beats "c" on 5 wins against 1.
  EXPECT_EQ((*top)[0], (protocol::LeaderboardEntry{1, "a", "Na", 900, 1100, 0, 1, 1}));
  EXPECT_EQ((*top)[1], (protocol::LeaderboardEntry{2, "b", "Nb", 900, 1000, 5, 1, 6}));
  EXPECT_EQ((*top)[2], (protocol::LeaderboardEntry{3, "c", "Nc", 900, 1000, 1, 1, 2}));

  struct Case {
    int64_t limit;
    size_t want;
  };
  // 0 and -5 fall back to the default 50, 500 is cut to the maximum 100, while 100 and 7 are taken
  // as given.
  for (Case c : {Case{0, 50}, Case{-5, 50}, Case{500, 100}, Case{100, 100}, Case{7, 7}}) {
    SCOPED_TRACE(c.limit);
    auto list = s->Leaderboard(bg, c.limit);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.want);
    for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].Rank, int64_t(i) + 1);
    // Ranks 4 onward are fillers in falling score, rank n scoring 149 - (n - 4); for a limit of 50
    // the last score is 103.
    EXPECT_EQ(list->back().Score, c.want <= 3 ? 900 : 149 - int64_t(c.want - 4));
  }
}

TEST_F(StoreTest, SchemaIsStoredAsWritten) {
  auto s = open();
  SQLite::Database db = raw();
  // sqlite_master keeps the CREATE statement as written, so tabs, newlines and column order are
  // compared verbatim.
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'players'").getString(),
            "CREATE TABLE players (\n"
            "\tplayer_id TEXT PRIMARY KEY,\n"
            "\tdisplay_name TEXT NOT NULL,\n"
            "\ttoken TEXT NOT NULL,\n"
            "\tcreated_at TIMESTAMP NOT NULL,\n"
            "\tlast_seen TIMESTAMP NOT NULL,\n"
            "\trating INTEGER NOT NULL,\n"
            "\tmatches_played INTEGER NOT NULL DEFAULT 0,\n"
            "\twins INTEGER NOT NULL DEFAULT 0,\n"
            "\tlosses INTEGER NOT NULL DEFAULT 0,\n"
            "\tscore INTEGER NOT NULL DEFAULT 0\n"
            ")");
  EXPECT_EQ(
      db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'players_score_idx'").getString(),
      "CREATE INDEX players_score_idx ON players(score DESC, rating DESC)");
}

TEST_F(StoreTest, ReopenKeepsPlayers) {
  std::string id;
  {
    auto s = open();
    auto a = s->AuthenticateOrCreate(bg, "", "", "Keeper");
    ASSERT_TRUE(a);
    id = a->Player.PlayerID;
    ASSERT_TRUE(s->Close());
  }
  // Reads the whole database file as raw bytes.
  auto bytes = [&] {
    std::ifstream in(dbPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Opening checks that the file takes a write, and rolls that write back.
  const std::string before = bytes();
  ASSERT_TRUE(open()->Close());
  EXPECT_EQ(bytes(), before);
  // Only the database file remains in the folder afterwards.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
      << "no journal left beside the file";

  auto s = open();
  auto p = s->playerByID(bg, id);
  ASSERT_TRUE(p) << p.error().Message;
  EXPECT_EQ(p->DisplayName, "Keeper");
  EXPECT_EQ(count(), 1);
}

TEST(StoredTime, FormatsAndParsesBack) {
  using namespace std::chrono;
  // A fixed UTC instant built from calendar types, so expected texts never depend on the machine's
  // time zone.
  const auto noon = sys_days{2025y / March / 1} + 12h + 30min;
  struct Case {
    system_clock::time_point at;
    std::string text;
  };
  const Case cases[] = {
      {noon + 250ms, "2025-03-01 12:30:00.25 +0000 UTC"},
      {noon, "2025-03-01 12:30:00 +0000 UTC"},
      {noon + 1ns, "2025-03-01 12:30:00.000000001 +0000 UTC"},
      {noon + 59s + 999999999ns, "2025-03-01 12:30:59.999999999 +0000 UTC"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms,
       "1969-12-31 23:59:59.5 +0000 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatStoredTime(c.at), c.text);
    auto back = parseStoredTime(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message;
    EXPECT_EQ(*back, c.at) << c.text;
  }
  // Each rejected text differs from the stored form in one way: wrong layout, missing or other
  // zone, an impossible date or hour, an empty, over-long or non-digit fraction, a signed year, or
  // a year 9999 date.
  for (std::string bad : {"", "yesterday", "2025-03-01T12:30:00Z", "2025-03-01 12:30:00",
                          "2025-03-01 12:30:00 +0100 CET", "2025-02-30 12:30:00 +0000 UTC",
                          "2025-03-01 24:00:00 +0000 UTC", "2025-03-01 12:30:00. +0000 UTC",
                          "2025-03-01 12:30:00.1234567890 +0000 UTC",
                          "2025-03-01 12:30:00.2x +0000 UTC", "+025-03-01 12:30:00 +0000 UTC",
                          "9999-12-31 23:59:59 +0000 UTC"}) {
    EXPECT_FALSE(parseStoredTime(bad)) << bad;
  }
}

TEST_F(StoreTest, UnparsableStoredTimeFailsTheRead) {
  auto s = open();
  auto a = s->AuthenticateOrCreate(bg, "", "", "");
  ASSERT_TRUE(a);
  const std::string id = a->Player.PlayerID;
  // Only one row exists, so this corrupts exactly that player's last_seen.
  raw().exec("UPDATE players SET last_seen = 'last tuesday'");
  auto p = s->playerByID(bg, id);
  ASSERT_FALSE(p);
  // A bad time is a read failure of its own, not a missing row, and its message quotes the bad
  // text.
  EXPECT_NE(p.error(), ErrNoRows);
  EXPECT_NE(p.error().Message.find("last tuesday"), std::string::npos) << p.error().Message;

  // The hello of that player fails too, and writes nothing.
  auto hello = s->AuthenticateOrCreate(bg, id, a->Player.Token, "New");
  // The hello fails on reading the row, and no new account is made instead.
  ASSERT_FALSE(hello);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(s->RecordWin(bg, id, id + "x"));
}

TEST_F(StoreTest, PlayerByIDWithoutRowIsNoRows) {
  auto s = open();
  auto p = s->playerByID(bg, "plr_missing");
  ASSERT_FALSE(p);
  // A missing row gives exactly ErrNoRows, compared by value.
  EXPECT_EQ(p.error(), ErrNoRows);
}

// Every failed open must leave the folder as it found it: no new folder, database or journal, and
// no change to an existing file.
TEST_F(StoreTest, OpenFailuresCreateNothing) {
  const fs::path folder = dir.path / "absent";
  const fs::path notDB = dir.path / "notes.txt";
  const std::string text = "these are not the rows you are looking for\n" + std::string(200, 'x');
  std::ofstream(notDB) << text;
  const fs::path subdir = dir.path / "adir";
  fs::create_directory(subdir);

  struct Case {
    std::string what, driver, path, wantInError;
  };
  // The directory case expects an empty fragment; find("") returns 0, so only a non-empty message
  // is checked there.
  const Case cases[] = {
      {"missing folder", "sqlite", (folder / "korvane.db").string(), "unable to open database file"},
      {"a directory", "sqlite", subdir.string(), ""},
      {"not a database", "sqlite", notDB.string(), "file is not a database"},
      {"unknown driver", "x", dbPath.string(), "unknown driver \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = DefaultConfig();
    cfg.Database.Driver = c.driver;
    cfg.Database.Path = c.path;
    auto s = OpenStore(cfg);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message, "");
    EXPECT_NE(s.error().Message.find(c.wantInError), std::string::npos) << s.error().Message;
  }
  EXPECT_FALSE(fs::exists(folder));
  // The unknown-driver case named dbPath, so this also shows the driver is refused before any file
  // is made.
  EXPECT_FALSE(fs::exists(dbPath));
  EXPECT_TRUE(fs::is_empty(subdir));
  std::ifstream in(notDB);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  size_t entries = std::distance(fs::directory_iterator(dir.path), fs::directory_iterator());
  EXPECT_EQ(entries, 2u);  // notes.txt and adir, no journal or database beside them
}

TEST_F(StoreTest, UnreadableFileFailsToOpen) {
  // Root ignores file permissions, so the open would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  { auto s = open(); }
  fs::permissions(dbPath, fs::perms::none);
  auto s = OpenStore(config());
  // Permissions are restored before the ASSERT, whose failure leaves the test at once.
  fs::permissions(dbPath, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message, "");
}

TEST_F(StoreTest, ReadOnlyFileFailsToOpen) {
  { auto s = open(); }
  fs::permissions(dbPath, fs::perms::owner_read);
  // access reports the effective write right; if the file is still writable, the case cannot be
  // set up.
  if (::access(dbPath.c_str(), W_OK) == 0) GTEST_SKIP() << "root writes every file";
  auto s = OpenStore(config());
  fs::permissions(dbPath, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(s);
  // The exact SQLite message, which comes from the write probe run at open.
  EXPECT_EQ(s.error().Message, "attempt to write a readonly database");
}

TEST_F(StoreTest, CancelledContextRunsNothing) {
  auto s = open();
  auto a = s->AuthenticateOrCreate(bg, "", "", "");
  auto b = s->AuthenticateOrCreate(bg, "", "", "");
  ASSERT_TRUE(a && b);
  // The context shares this flag, so setting it cancels every call made with ctx from then on.
  auto done = std::make_shared<std::atomic<bool>>(false);
  Context ctx{done};
  EXPECT_FALSE(ctx.Cancelled());
  done->store(true);
  ASSERT_TRUE(ctx.Cancelled());

  const std::string x = a->Player.PlayerID, y = b->Player.PlayerID;
  EXPECT_EQ(s->AuthenticateOrCreate(ctx, "", "", "").error(), ErrCanceled);
  EXPECT_EQ(s->AuthenticateOrCreate(ctx, x, a->Player.Token, "Renamed").error(), ErrCanceled);
  EXPECT_EQ(s->playerByID(ctx, x).error(), ErrCanceled);
  EXPECT_EQ(s->Leaderboard(ctx, 10).error(), ErrCanceled);
  EXPECT_EQ(s->RecordMatchResult(ctx, x, y, 3, 2, 5).error(), ErrCanceled);
  EXPECT_EQ(s->RecordWin(ctx, x, y).error(), ErrCanceled);
  EXPECT_EQ(ErrCanceled.Message, "context canceled");
  // Both accounts remain unrenamed and unplayed: no cancelled call wrote anything.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("matches_played = 0 AND display_name = 'Player'"), 2);
}

TEST_F(StoreTest, SubmitRunsJobsInOrderOnOneWorkerAndCloseRunsTheRest) {
  auto s = open();
  // A job cannot close the store it runs on: refused, not a deadlock.
  std::promise<errors::Result<>> fromJob;
  // The job runs on the worker, where Close must refuse; the future blocks until the job has run.
  s->Submit([&] { fromJob.set_value(s->Close()); });
  EXPECT_FALSE(fromJob.get_future().get());

  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<bool> release{false};
  // The first job holds the worker, so the rest are still queued when Close comes.
  s->Submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 20; ++i)
    s->Submit([&, i] {
      auto a = s->AuthenticateOrCreate(bg, "", "", "");
      std::lock_guard l(m);
      order.push_back(a ? i : -1);
      threads.insert(std::this_thread::get_id());
    });
  // Close runs on its own thread because it blocks until all 21 queued jobs are done; the pause
  // lets it begin before the worker is released.
  std::thread closer([&] { EXPECT_TRUE(s->Close()); });
  std::this_thread::sleep_for(20ms);
  release = true;
  closer.join();

  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  // Jobs ran in submission order and every store call succeeded, since a failed call pushes -1.
  EXPECT_EQ(order, want);
  ASSERT_EQ(threads.size(), 1u);
  // One worker thread ran all twenty, and it is not the test's thread.
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(count(), 20);

  // After Close a job still runs (here, at once) and its store calls say why they fail.
  bool ran = false;
  s->Submit([&] {
    ran = true;
    EXPECT_EQ(s->playerByID(bg, "x").error(), ErrStoreClosed);
  });
  // After Close, Submit runs the job on the calling thread before returning, so ran is already
  // set.
  EXPECT_TRUE(ran);
  // A second Close does nothing and still succeeds.
  EXPECT_TRUE(s->Close());
}

TEST_F(StoreTest, WaitsForAnotherConnectionsWriteLock) {
  auto s = open();
  SQLite::Database other = raw();
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the commit 300 ms later.
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  auto start = std::chrono::steady_clock::now();
  auto a = s->AuthenticateOrCreate(bg, "", "", "");
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(a) << a.error().Message;
  // The store waited on its busy timeout instead of failing; 250 ms leaves slack below the 300 ms
  // hold for timer jitter.
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace server
