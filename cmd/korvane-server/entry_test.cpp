/*
 * Tests the process entry without starting a server: parseFlags, usage, splitCSV and
 * parsePositiveInt are checked against tables of inputs, and applyOverrides against a fake
 * environment built from a map. The StopHook test sends real signals to this process. Because of
 * that, it must call StopHook::Block on the test's own thread before anything is installed, so
 * that those signals stay pending instead of ending the run.
 */
#include "entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace entry {
namespace {

using namespace std::chrono_literals;

// Each case checks the outcome first. Run cases then compare both flag values and expect exit code
// 0. Help and Error cases only look for a piece of the standard-error text and expect 0 or 2.
TEST(Entry, ParseFlags) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome outcome;
    std::string config;  // for Run
    bool version;
    std::string stderrHas;  // for Help and Error
  };
  const std::string def = kDefaultConfigPath;
  // Worth noting among the cases: a value flag takes the next argument even when it starts with a
  // dash; a lone "-" or "serve" ends parsing, so a later -version is ignored; three dashes are bad
  // syntax rather than an unknown flag.
  const Case cases[] = {
      {{}, FlagOutcome::Run, def, false, ""},
      {{"-config", "x.yaml"}, FlagOutcome::Run, "x.yaml", false, ""},
      {{"--config=x.yaml"}, FlagOutcome::Run, "x.yaml", false, ""},
      {{"-config=x.yaml"}, FlagOutcome::Run, "x.yaml", false, ""},
      {{"--config", "-odd"}, FlagOutcome::Run, "-odd", false, ""},  // the next argument, whatever it is
      {{"-config="}, FlagOutcome::Run, "", false, ""},
      {{"-config", "a", "-config", "b"}, FlagOutcome::Run, "b", false, ""},
      {{"--version"}, FlagOutcome::Run, def, true, ""},
      {{"-version=false"}, FlagOutcome::Run, def, false, ""},
      {{"-version=true"}, FlagOutcome::Run, def, true, ""},
      {{"-version=T", "-config", "c"}, FlagOutcome::Run, "c", true, ""},
      {{"-version", "-version=0"}, FlagOutcome::Run, def, false, ""},
      {{"serve", "-version"}, FlagOutcome::Run, def, false, ""},  // stops at the first non-flag
      {{"-config", "c", "extra", "-bogus"}, FlagOutcome::Run, "c", false, ""},
      {{"--", "-version"}, FlagOutcome::Run, def, false, ""},
      {{"-", "-version"}, FlagOutcome::Run, def, false, ""},
      {{"-h"}, FlagOutcome::Help, "", false, "Usage of korvane-server:"},
      {{"-help"}, FlagOutcome::Help, "", false, "-config string"},
      {{"--help"}, FlagOutcome::Help, "", false, "print version information"},
      {{"-bogus"}, FlagOutcome::Error, "", false, "flag provided but not defined: -bogus\nUsage of"},
      {{"-config"}, FlagOutcome::Error, "", false, "flag needs an argument: -config\n"},
      {{"-version=maybe"}, FlagOutcome::Error, "", false, "invalid boolean value \"maybe\""},
      {{"---version"}, FlagOutcome::Error, "", false, "bad flag syntax: ---version"},
      {{"-=x"}, FlagOutcome::Error, "", false, "bad flag syntax"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets make empty and blank arguments visible in the trace: {"-config="} shows as
    // "[-config=]", and the empty case shows nothing.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    ParsedFlags got = parseFlags(c.args);
    ASSERT_EQ(got.Outcome, c.outcome) << got.Stderr;
    if (c.outcome == FlagOutcome::Run) {
      EXPECT_EQ(got.Values.Config, c.config);
      EXPECT_EQ(got.Values.Version, c.version);
      EXPECT_EQ(got.ExitCode(), 0);
    } else {
      EXPECT_NE(got.Stderr.find(c.stderrHas), std::string::npos) << got.Stderr;
      EXPECT_EQ(got.ExitCode(), c.outcome == FlagOutcome::Help ? 0 : 2);
    }
  }
}

// Compared byte for byte, including the quoted default path and the "    \t" indent before each
// help line.
TEST(Entry, UsageText) {
  EXPECT_EQ(usage(),
            "Usage of korvane-server:\n"
            "  -config string\n"
            "    \tpath to external YAML server config (default \"config/server.example.yaml\")\n"
            "  -version\n"
            "    \tprint version information\n");
}

TEST(Entry, SplitCSV) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Empty text, a lone comma and separators with only whitespace between them all give an empty
  // vector, not one empty element.
  const Case cases[] = {
      {"", {}},
      {",", {}},
      {" , ,\t", {}},
      {"a", {"a"}},
      {" a , , b ", {"a", "b"}},
      {"https://x.example,*.y.example", {"https://x.example", "*.y.example"}},
      {"a,,b,", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCSV(c.in), c.want) << "'" << c.in << "'";
}

TEST(Entry, ParsePositiveInt) {
  struct Case {
    std::string in;
    // Zero can mark a refusal because every accepted value is above 0.
    int64_t want;  // 0: refused
  };
  // INT64_MAX is accepted and one more is refused, so overflow is refused rather than wrapped.
  // "-0" parses but is refused for not being above 0.
  const Case cases[] = {
      {" 12 ", 12},
      {"\t7\n", 7},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"0", 0},
      {"-0", 0},
      {"-3", 0},
      {"abc", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"+", 0},
      {"", 0},
      {"  ", 0},
      {"1 2", 0},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    auto got = parsePositiveInt("KORVANE_SERVER_MAX_SESSIONS", c.in);
    if (c.want > 0) {
      ASSERT_TRUE(got) << "'" << c.in << "'";
      EXPECT_EQ(*got, c.want) << "'" << c.in << "'";
    } else {
      ASSERT_FALSE(got) << "'" << c.in << "' gave " << *got;
      EXPECT_EQ(got.error().Message, "KORVANE_SERVER_MAX_SESSIONS must be a positive integer");
    }
  }
}

// The map is moved into the lambda, so the lookup owns its copy. A missing name gives "", which
// applyOverrides treats the same as a variable set to "".
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Entry, ApplyOverrides) {
  // The file already carries one origin, so the origin cases show that an override replaces the
  // list rather than appending to it.
  server::Config file = server::DefaultConfig();
  file.Server.AllowedOrigins = {"from.file"};

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(server::Config&)> want;  // changes to file
  };
  // Each case names only the edits it expects on top of file. The whole Config is then compared,
  // which also catches a field that changed when it should not have.
  const Case cases[] = {
      {"nothing set", {}, [](server::Config&) {}},
      {"empty values change nothing",
       {{"KORVANE_SERVER_ADDRESS", ""},
        {"KORVANE_SERVER_ALLOWED_ORIGINS", ""},
        {"KORVANE_SERVER_MAX_CONNECTIONS", ""}},
       [](server::Config&) {}},
      {"verbatim texts",
       {{"KORVANE_SERVER_ADDRESS", " 127.0.0.1:9"},
        {"KORVANE_SERVER_PUBLIC_URL", "https://k.example/ "},
        {"KORVANE_SERVER_DB", " /tmp/k.db"}},
       [](server::Config& c) {
         // The leading and trailing spaces stay, since these three are taken verbatim, unlike the
         // limits, which are trimmed.
         c.Server.Address = " 127.0.0.1:9";
         c.Server.PublicURL = "https://k.example/ ";
         c.Database.Path = " /tmp/k.db";
       }},
      {"origins list", {{"KORVANE_SERVER_ALLOWED_ORIGINS", " a , , b "}},
       [](server::Config& c) { c.Server.AllowedOrigins = {"a", "b"}; }},
      {"a lone comma empties the file's list", {{"KORVANE_SERVER_ALLOWED_ORIGINS", ","}},
       [](server::Config& c) { c.Server.AllowedOrigins.clear(); }},
      {"limits, large ones unchanged",
       {{"KORVANE_SERVER_MAX_CONNECTIONS", "9223372036854775807"},
        {"KORVANE_SERVER_MAX_SESSIONS", " 12 "},
        {"KORVANE_SERVER_MAX_QUEUE_LENGTH", "+5"}},
       [](server::Config& c) {
         c.Server.MaxConnections = INT64_MAX;
         c.Server.MaxSessions = 12;
         c.Server.MaxQueueLength = 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy of file, so no override carries over into the next case.
    server::Config got = file;
    auto r = applyOverrides(got, fakeEnv(c.env));
    ASSERT_TRUE(r) << r.error().Message;
    server::Config want = file;
    c.want(want);
    EXPECT_EQ(got, want);
  }

  // Setting any one limit to "0" must fail, and the message must name that variable.
  for (const char* name : {"KORVANE_SERVER_MAX_CONNECTIONS", "KORVANE_SERVER_MAX_SESSIONS",
                           "KORVANE_SERVER_MAX_QUEUE_LENGTH"}) {
    server::Config got = file;
    auto r = applyOverrides(got, fakeEnv({{name, "0"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, std::string(name) + " must be a positive integer");
  }
}

// Polls every 5 ms for up to 5 seconds, then checks once more, so a condition that turns true
// right at the deadline still counts.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  return cond();
}

// Passing nullptr as the new set only reads the calling thread's mask and leaves it unchanged.
bool blockedHere(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

// Block comes first. Without it, the kill below would end the test process, since SIGINT would
// still have its default handling.
TEST(Entry, StopHookTakesTheFirstSignalOnly) {
  ASSERT_TRUE(StopHook::Block());
  EXPECT_TRUE(blockedHere(SIGINT));
  EXPECT_TRUE(blockedHere(SIGTERM));

  // A signal before the hook is installed stays pending and is taken by the hook.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // Atomic because the hook's own thread increments it while this thread reads it.
  std::atomic<int> calls{0};
  StopHook hook;
  ASSERT_TRUE(hook.Install([&] { ++calls; }));
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));

  // Further signals while the hook stands neither stop the process nor call again.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // An empty pending set shows the hook's thread has taken both signals, rather than them still
  // waiting.
  ASSERT_TRUE(eventually([] {
    sigset_t pending;
    sigpending(&pending);
    return !sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM);
  }));
  // Gives the hook's thread time to make an extra call, if it were going to, before the count is
  // checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);

  // After Remove, this thread's mask no longer blocks either signal, so a later signal would end
  // the process as usual.
  hook.Remove();
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_FALSE(blockedHere(SIGTERM));
  EXPECT_EQ(calls.load(), 1);
  hook.Remove();  // a second removal is harmless
}

}  // namespace
}  // namespace entry
