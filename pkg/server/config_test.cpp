/*
 * Tests loading the server configuration from YAML and the duration parser. The ConfigFiles
 * fixture gives each test a fresh temporary directory, writes YAML text into a file there and
 * loads it with LoadConfig; the plain tests call LoadConfigText, applyDefaults or parseDuration
 * directly. Good input is checked by comparing the loaded Config with DefaultConfig plus a small
 * per-case edit. Bad input is checked only for fragments that must appear in the one-line error
 * message.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary directory for the files of one test.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing six X characters in place, so the template must be a writable
    // buffer; tmpl.data() gives it the string's own storage.
    std::string tmpl = (fs::temp_directory_path() / "korvane-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are restored before removal so that a test which took rights away still leaves
    // a tree remove_all can delete; errors go to ec so TearDown never throws.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  std::string write(const std::string& yaml, const std::string& name = "server.yaml") {
    std::string path = (dir / name).string();
    // The temporary stream is flushed and closed at the end of this full expression, so the file
    // is complete before the path is returned; binary mode keeps the line endings exactly as
    // written.
    std::ofstream(path, std::ios::binary) << yaml;
    return path;
  }
  errors::Result<Config> load(const std::string& yaml) { return LoadConfig(write(yaml)); }

  fs::path dir;
};

TEST_F(ConfigFiles, LoadsOntoDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    // An empty lambda means the file must load to exactly the defaults, either because it sets
    // nothing or because every value it sets is replaced by applyDefaults.
    std::function<void(Config&)> want;  // changes to DefaultConfig
  };
  const Case cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# nothing here\n\n   # still nothing\n", [](Config&) {}},
      {"explicit null document", "~\n", [](Config&) {}},
      {"address on all interfaces, rest default", "server:\n  address: \":9000\"\n",
       [](Config& c) { c.Server.Address = ":9000"; }},
      {"public url keeps the default address", "server:\n  address: 10.0.0.1:80\n",
       [](Config& c) { c.Server.Address = "10.0.0.1:80"; }},
      {"negative read timeout switches it off", "server:\n  read_timeout: -5s\n  write_timeout: -1h\n",
       [](Config&) {}},
      {"negative idle timeout falls back", "server:\n  idle_timeout: -5s\n", [](Config&) {}},
      {"durations with units",
       "server:\n  read_timeout: 1h30m\n  write_timeout: \"2.5s\"\n  error_channel_timeout: 1µs\n"
       "sessions:\n  invite_ttl: 3600s\n  max_session_lifetime: 1h\n  cleanup_interval: '250ms'\n",
       [](Config& c) {
         // The expected values follow the units: 1h30m is 90 minutes, "2.5s" is 2500ms and 3600s
         // equals 1h.
         c.Server.ReadTimeout = 90min;
         c.Server.WriteTimeout = 2500ms;
         c.Server.ErrorChannelTimeout = 1us;
         c.Sessions.InviteTTL = 1h;
         c.Sessions.MaxSessionLifetime = 1h;
         c.Sessions.CleanupInterval = 250ms;
       }},
      {"quoted zero is a duration text", "server:\n  write_timeout: \"0\"\n  idle_timeout: 0s\n",
       [](Config&) {}},
      {"limits not positive fall back", "server:\n  websocket_read_limit: -1\n  max_connections: 0\n",
       [](Config&) {}},
      {"unknown keys and sections ignored",
       "server:\n  bogus: [1, 2]\n  max_sessions: 7\nextra:\n  a: {b: c}\n  a2: 1\n",
       [](Config& c) { c.Server.MaxSessions = 7; }},
      {"switches keep false",
       "matchmaking:\n  enabled: false\nrating:\n  enabled: false\n",
       [](Config& c) { c.Matchmaking.Enabled = c.Rating.Enabled = false; }},
      {"switch words", "matchmaking:\n  enabled: No\nrating:\n  enabled: OFF\n",
       [](Config& c) { c.Matchmaking.Enabled = c.Rating.Enabled = false; }},
      {"switch words true", "matchmaking:\n  enabled: y\nrating:\n  enabled: On\n",
       [](Config&) {}},
      {"fields without a rule keep negatives and zero",
       "rating:\n  minimum_rating: -100\nscore:\n  win_points: 0\n  loss_points: -10\n  draw_points: -1\n",
       [](Config& c) {
         c.Rating.MinimumRating = -100;
         c.Score.WinPoints = 0;
         c.Score.LossPoints = -10;
         c.Score.DrawPoints = -1;
       }},
      {"no relation between limits", "leaderboard:\n  default_limit: 500\n  maximum_limit: 100\n",
       [](Config& c) { c.Leaderboard.DefaultLimit = 500; }},
      {"integer forms", "server:\n  max_connections: +12\n  max_sessions: 0x10\n"
       "  max_queue_length: 9223372036854775807\n",
       [](Config& c) {
         // "+12" and the hex form "0x10" (16) are accepted integers; INT64_MAX is the largest that
         // fits, and one more is refused in RefusesWrongValues.
         c.Server.MaxConnections = 12;
         c.Server.MaxSessions = 16;
         c.Server.MaxQueueLength = INT64_MAX;
       }},
      {"origins replace the list", "server:\n  allowed_origins:\n    - a.example\n    - \"*.b.example\"\n",
       [](Config& c) { c.Server.AllowedOrigins = {"a.example", "*.b.example"}; }},
      {"origins null is empty", "server:\n  allowed_origins:\n", [](Config&) {}},
      {"section with no value keeps defaults", "server:\ndatabase: ~\n", [](Config&) {}},
      {"null text keeps default, empty text falls back",
       "database:\n  driver:\n  path: \"\"\n", [](Config&) {}},
      {"texts", "database:\n  driver: other\n  path: /var/lib/k.db\n",
       [](Config& c) {
         c.Database.Driver = "other";
         c.Database.Path = "/var/lib/k.db";
       }},
  };
  for (const Case& c : cases) {
    // All cases share one test, so the trace tags each failure with the case that caused it.
    SCOPED_TRACE(c.name);
    auto got = load(c.yaml);
    // ASSERT stops the whole test at the first case that fails to load, printing the loader's
    // message.
    ASSERT_TRUE(got) << got.error().Message;
    Config want = DefaultConfig();
    c.want(want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ConfigFiles, RefusesWrongValues) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;  // each must appear in the error
  };
  // Each expected fragment is searched for on its own: the 1-based line, the dotted key path and
  // the offending text. A bare number such as 3600 or 0 is not a duration here, although the
  // quoted "0" is accepted.
  const Case cases[] = {
      {"sessions:\n  invite_ttl: 3600\n", {"line 2", "sessions.invite_ttl", "3600"}},
      {"server:\n  read_timeout: 0\n", {"line 2", "server.read_timeout"}},
      {"server:\n  read_timeout: 1.5\n", {"server.read_timeout"}},
      {"server:\n  idle_timeout: 5x\n", {"unknown unit \"x\""}},
      {"server:\n  idle_timeout: true\n", {"server.idle_timeout"}},
      {"server:\n  idle_timeout: [1s]\n", {"server.idle_timeout"}},
      {"server:\n  max_connections: \"12\"\n", {"server.max_connections"}},
      {"server:\n  max_connections: 1.5\n", {"server.max_connections"}},
      {"server:\n  max_connections: 1e3\n", {"server.max_connections"}},
      {"server:\n  max_connections: 9223372036854775808\n", {"64-bit range"}},
      {"server:\n  max_connections: -9223372036854775809\n", {"64-bit range"}},
      {"server:\n  max_connections: 10s\n", {"server.max_connections"}},
      {"matchmaking:\n  enabled: \"true\"\n", {"matchmaking.enabled"}},
      {"matchmaking:\n  enabled: maybe\n", {"matchmaking.enabled"}},
      {"rating:\n  enabled: 1\n", {"rating.enabled"}},
      {"server:\n  allowed_origins: a.example\n", {"server.allowed_origins"}},
      {"server:\n  allowed_origins:\n    - a\n    - [b]\n", {"line 4", "server.allowed_origins"}},
      {"server:\n  address: [a]\n", {"server.address"}},
      {"server: 5\n", {"line 1", "server"}},
      {"- server\n", {"top level"}},
      {"server:\n  address: a\n  address: b\n", {"line 3", "\"address\"", "line 2"}},
      {"server: {}\ndatabase: {}\nserver: {}\n", {"line 3", "\"server\""}},
      {"server:\n  address: [\n", {"line"}},
      {"server:\n\taddress: x\n", {"line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = load(c.yaml);
    // Every case must fail; any fragment missing from the message is reported separately.
    ASSERT_FALSE(got);
    for (const std::string& w : c.want) EXPECT_NE(got.error().Message.find(w), std::string::npos)
        << "missing " << w << " in: " << got.error().Message;
  }
}

TEST_F(ConfigFiles, ReportsEveryMismatchTogether) {
  // Four wrong values spread over three sections, with valid lines between them, so the load must
  // keep going after the first mismatch.
  auto got = load(
      "server:\n"
      "  max_connections: many\n"     // line 2
      "  address: ok\n"
      "  idle_timeout: 30\n"          // line 4
      "sessions:\n"
      "  max_players: 4\n"
      "  invite_ttl: soon\n"          // line 7
      "matchmaking:\n"
      "  enabled: sometimes\n");      // line 9
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message;
  size_t prev = 0;
  for (const char* w : {"line 2: server.max_connections", "line 4: server.idle_timeout",
                        "line 7: sessions.invite_ttl", "line 9: matchmaking.enabled"}) {
    size_t at = msg.find(w);
    ASSERT_NE(at, std::string::npos) << w << " in: " << msg;
    EXPECT_GE(at, prev) << "in file order: " << msg;
    prev = at;
  }
  // The combined report must fit on one log line, so mismatches are joined without newlines.
  EXPECT_EQ(msg.find('\n'), std::string::npos) << "one log line";
}

TEST_F(ConfigFiles, FileErrors) {
  // An empty path must fail; its message is not checked.
  EXPECT_FALSE(LoadConfig(""));
  auto missing = LoadConfig((dir / "absent.yaml").string());
  ASSERT_FALSE(missing);
  // The message carries the system's error text for the missing file.
  EXPECT_NE(missing.error().Message.find("No such file"), std::string::npos) << missing.error().Message;
  // Passing the directory itself as the path must fail with a message that mentions a directory.
  auto isDir = LoadConfig(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_NE(isDir.error().Message.find("directory"), std::string::npos) << isDir.error().Message;
}

TEST_F(ConfigFiles, UnreadableFile) {
  std::string locked = write("server:\n  address: x\n", "locked.yaml");
  // Mode 0 takes every right away; a process that can still read the file, such as one running as
  // root, cannot test this case, so the test is skipped.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  if (::access(locked.c_str(), R_OK) == 0) GTEST_SKIP() << "running with rights that read any file";
  auto unreadable = LoadConfig(locked);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().Message.find("Permission denied"), std::string::npos);
}

// Errors become one fatal log line, whatever the file holds.
TEST(Config, ErrorsStayOnOneLine) {
  struct Case {
    std::string yaml, want;
  };
  // Control characters inside a value must appear escaped in the message, both for wrong integers
  // and for wrong durations, and a parse error from yaml-cpp must carry the file name and line.
  const Case cases[] = {
      {"server:\n  max_connections: \"a\\nb\\r\\x01\"\n", "\"a\\nb\\r\\x01\""},
      {"server:\n  idle_timeout: \"1\\n2s\"\n", "\"1\\n2s\""},
      {"server:\n  address: [\n", "t.yaml: line"},
      {"server:\n  address: \"x\\\x01\"\n", "unknown escape character: \\x01"},  // yaml-cpp's text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = LoadConfigText(c.yaml, "t.yaml");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message.find(c.want), std::string::npos) << got.error().Message;
    EXPECT_EQ(got.error().Message.find_first_of("\r\n"), std::string::npos) << got.error().Message;
  }
}

// yaml-cpp stops at 2000 levels of nesting; deeper input is a clean error, not a
// stack overflow, and depth under that loads.
TEST(Config, DeepNestingFailsCleanly) {
  // Builds an allowed_origins value of depth opening brackets followed by depth closing ones.
  auto nested = [](size_t depth, char open, char close) {
    return "server:\n  allowed_origins: " + std::string(depth, open) + std::string(depth, close) +
           "\n";
  };
  // These inputs are far beyond the nesting limit and must fail with an error instead of crashing.
  EXPECT_FALSE(LoadConfigText(nested(100000, '[', ']'), "t.yaml"));
  EXPECT_FALSE(LoadConfigText(std::string(100000, '{'), "t.yaml"));
  // A thousand levels parse, but a list of lists is not a list of strings, so the load fails on
  // type.
  EXPECT_FALSE(LoadConfigText(nested(1000, '[', ']'), "t.yaml"));  // a list of lists
  // One level is the empty list "[]", which loads.
  EXPECT_TRUE(LoadConfigText(nested(1, '[', ']'), "t.yaml"));
}

TEST(Config, ExampleFileHoldsTheDefaults) {
  // The path is taken relative to this source file, so the example configuration is read from the
  // source tree.
  fs::path example = fs::path(__FILE__).parent_path() / "../../config/server.example.yaml";
  auto got = LoadConfig(example.string());
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, DefaultConfig());
}

TEST(Config, ApplyDefaultsLeavesFieldsWithoutRule) {
  // The default member initialisers make every field zero, false or empty.
  Config c;  // all zero
  // A negative timeout is replaced by its default, a positive one is kept, and MinimumRating has
  // no rule, so -7 stays.
  c.Server.ReadTimeout = -5s;
  c.Server.WriteTimeout = 3s;
  c.Rating.MinimumRating = -7;
  c.applyDefaults();
  Config want = DefaultConfig();
  want.Server.WriteTimeout = 3s;
  // Switches and scores have no default rule, so they keep the false and zero of the empty Config
  // rather than taking DefaultConfig's values.
  want.Matchmaking.Enabled = false;
  want.Rating.Enabled = false;
  want.Rating.MinimumRating = -7;
  want.Score = ScoreConfig{};
  EXPECT_EQ(c, want);
}

TEST(Config, ParseDuration) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // 1h1m1s1ms1us1ns is 3661 s plus 1001001 ns, which gives 3661001001001. 2562047h47m16.854775807s
  // is 9223372036.854775807 s, exactly INT64_MAX nanoseconds. Both byte spellings of the micro
  // unit give 1000.
  const Case good[] = {
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1h30m", (90ll * 60) * 1000000000},
      {"2.5s", 2500000000},
      {"-1.5h", -5400ll * 1000000000},
      {"+250ms", 250000000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"3us", 3000},
      {"7ns", 7},
      {".5m", 30ll * 1000000000},
      {"1.m", 60ll * 1000000000},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"0.000000001s", 1},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : good) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // Refused forms include a bare number other than "0", a sign or unit alone, any space, an
  // uppercase unit, a repeated unit, a sign after the start, an exponent, and any value one past
  // the signed 64-bit range.
  for (const char* bad : {"", "+", "-", "1", "10", "s", ".s", "1.5", "1x", "1 s", " 1s", "1s ", "1S",
                          "1hh", "-s", "1h-1m", "9223372036854775808ns", "2562048h",
                          "99999999999999999999s", "1e3s"}) {
    EXPECT_FALSE(parseDuration(bad)) << "'" << bad << "'";
  }
}

}  // namespace
}  // namespace server
