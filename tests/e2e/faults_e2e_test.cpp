// The real binary against a database it cannot use at start: a file or folder it may
// not write, a disk with no room, a file another process keeps locked. Each must end
// the start with the "open store: " fatal line and status 1, and leave the stored
// players as they were.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "process.hpp"
#include "server/persistence.hpp"

namespace {

using e2e::ExitStatus;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const ExitStatus kExit0{true, 0, 0};
const ExitStatus kExit1{true, 1, 0};

std::regex logLine(const std::string& text) {
  return std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + text, std::regex::multiline);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

server::Config storeConfig(const std::string& dbPath) {
  server::Config c = server::DefaultConfig();
  c.Database.Path = dbPath;
  return c;
}

// A database at dbPath holding one player; gives back the player's identifier.
std::string seedDatabase(const std::string& dbPath) {
  auto s = server::OpenStore(storeConfig(dbPath));
  if (!s) return "";
  auto a = (*s)->AuthenticateOrCreate(server::Context::Background(), "", "", "Seed");
  return a ? a->Player.PlayerID : "";
}

// Whether the database at dbPath opens and still holds the player id.
bool holdsPlayer(const std::string& dbPath, const std::string& id) {
  auto s = server::OpenStore(storeConfig(dbPath));
  return s && (*s)->playerByID(server::Context::Background(), id).has_value();
}

// Runs the server with the given command in front of it (a wrapper that changes the
// user or the limits, then runs the rest of its arguments) and waits for it to end.
errors::Result<e2e::Finished> runWrapped(std::vector<std::string> wrapper,
                                         const std::string& configPath, const std::string& dir) {
  e2e::ProcessOptions opts;
  opts.Args.assign(wrapper.begin() + 1, wrapper.end());
  opts.Args.insert(opts.Args.end(), {e2e::ServerBinary(), "-config", configPath});
  opts.WorkDir = dir;
  auto p = e2e::Process::Start(wrapper[0], opts);
  if (!p) return std::unexpected(p.error());
  auto st = (*p)->Wait(20s);
  if (!st) return errors::Fail("still running: " + (*p)->Stderr());
  return e2e::Finished{*st, (*p)->Stdout(), (*p)->Stderr()};
}

TEST(FaultsE2E, DatabaseThatCannotBeWrittenIsFatalAtStart) {
  // Permission bits do not stop root, so as root the server runs as nobody.
  std::vector<std::string> wrapper = {"/usr/bin/env"};
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root with";
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  struct Case {
    const char* what;
    mode_t fileMode, dirMode;
  };
  // A file SQLite may only read, and a writable file in a folder that takes no journal.
  for (const Case& c : {Case{"read-only file", 0444, 0755}, Case{"read-only folder", 0666, 0555}}) {
    SCOPED_TRACE(c.what);
    e2e::TempDir dir;
    const std::string db = dir.File("k.db");
    const std::string id = seedDatabase(db);
    ASSERT_NE(id, "");
    const std::string config = dir.Write("s.yaml", e2e::TestConfig(e2e::FreePort(), db));
    const std::string before = fileBytes(db);
    ASSERT_EQ(::chmod(db.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.dirMode), 0);

    auto r = runWrapped(wrapper, config, dir.Path());
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod(db.c_str(), 0644);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, kExit1) << e2e::Describe(r->Status) << "\n" << r->Stderr;
    EXPECT_TRUE(std::regex_search(r->Stderr, logLine("open store: attempt to write a readonly database$")))
        << r->Stderr;
    EXPECT_EQ(fileBytes(db), before);
    EXPECT_TRUE(holdsPlayer(db, id));
  }
}

TEST(FaultsE2E, FullDiskIsFatalAtStart) {
  // The file size limit stands in for a full disk: a write past it fails (with
  // SIGXFSZ ignored) and SQLite reports an I/O error. 512-byte blocks in dash's ulimit,
  // so one block: room for the fatal line, none for a database page or a journal.
  const std::vector<std::string> wrapper = {"/bin/sh", "-c",
                                            "trap '' XFSZ; ulimit -f 1 && exec \"$@\"", "sh"};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing database" : "new database");
    e2e::TempDir dir;
    const std::string db = dir.File("k.db");
    std::string id, before;
    if (existing) {
      id = seedDatabase(db);
      ASSERT_NE(id, "");
      before = fileBytes(db);
    }
    const std::string config = dir.Write("s.yaml", e2e::TestConfig(e2e::FreePort(), db));

    auto r = runWrapped(wrapper, config, dir.Path());
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, kExit1) << e2e::Describe(r->Status) << "\n" << r->Stderr;
    EXPECT_TRUE(std::regex_search(
        r->Stderr, logLine("open store: (disk I/O error|database or disk is full)$")))
        << r->Stderr;
    if (existing) {
      EXPECT_EQ(fileBytes(db), before);
      EXPECT_TRUE(holdsPlayer(db, id));
    } else {
      // Whatever the failed start left behind opens as a database once there is room.
      auto s = server::OpenStore(storeConfig(db));
      EXPECT_TRUE(s) << s.error().Message;
    }
  }
}

TEST(FaultsE2E, DatabaseLockedPastTheBusyTimeoutIsFatal) {
  e2e::TempDir dir;
  const std::string db = dir.File("k.db");
  const std::string id = seedDatabase(db);
  ASSERT_NE(id, "");
  const std::string config = dir.Write("s.yaml", e2e::TestConfig(e2e::FreePort(), db));

  SQLite::Database other(db, SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");  // keeps readers out as well as writers
  const auto start = std::chrono::steady_clock::now();
  auto r = e2e::RunServer({"-config", config}, {}, 15s);
  const auto took = std::chrono::steady_clock::now() - start;
  other.exec("ROLLBACK");

  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Status, kExit1) << e2e::Describe(r->Status) << "\n" << r->Stderr;
  EXPECT_TRUE(std::regex_search(r->Stderr, logLine("open store: database is locked$"))) << r->Stderr;
  EXPECT_GE(took, 4s) << "gave up before the busy timeout of five seconds";
  EXPECT_TRUE(holdsPlayer(db, id));
}

TEST(FaultsE2E, DatabaseLockReleasedWithinTheBusyTimeoutIsWaitedFor) {
  e2e::TempDir dir;
  const std::string db = dir.File("k.db");
  ASSERT_NE(seedDatabase(db), "");
  const int port = e2e::FreePort();
  const std::string config = dir.Write("s.yaml", e2e::TestConfig(port, db));

  SQLite::Database other(db, SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  e2e::ProcessOptions opts;
  opts.Args = {"-config", config};
  opts.WorkDir = dir.Path();
  auto p = e2e::Process::Start(e2e::ServerBinary(), opts);
  ASSERT_TRUE(p) << p.error().Message;
  std::this_thread::sleep_for(1s);
  other.exec("ROLLBACK");

  // Past the store the server listens; until the listener exists it ends at once
  // instead, and then only the store's part can be checked.
  if (e2e::WaitForPort(**p, port, 10s)) {
    ASSERT_TRUE((*p)->Signal(SIGTERM));
    auto st = (*p)->Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, kExit0) << (*p)->Stderr();
  } else {
    ASSERT_TRUE((*p)->Wait(10s));
  }
  EXPECT_EQ((*p)->Stderr().find("open store:"), std::string::npos) << (*p)->Stderr();
}

}  // namespace
