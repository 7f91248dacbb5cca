/*
 * Runs the built server binary as a child process and checks its exit status, standard output and
 * log lines on standard error. The early tests cover startup that needs no listener: the version
 * flag, config loading, environment overrides and flag parsing. The later tests need a serving
 * process and skip themselves while Run still fails with the kNoListener text. Helpers from
 * process.hpp start the binary, wait for it with a timeout and capture its output.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "process.hpp"

namespace {

using e2e::ExitStatus;
using namespace std::chrono_literals;

const ExitStatus kExit0{true, 0, 0};
const ExitStatus kExit1{true, 1, 0};
const ExitStatus kExit2{true, 2, 0};

// A log line: local date and time, a blank, then the text.
std::regex logLine(const std::string& text) {
  // Multiline mode lets ^ match at the start of any line on stderr, and the text is appended
  // unescaped, so callers may pass patterns such as ".*in use".
  return std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + text, std::regex::multiline);
}

// Until the listener exists the server's Run fails at once with this text; the tests
// that need a serving process skip themselves then.
constexpr const char* kNoListener = "listener not built yet";

TEST(EntryE2E, VersionNeedsNoConfig) {
  // Both dash styles and the flag=value form are accepted, and the version flag is honoured before
  // any config is read, even with a missing config path on the same command line.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version", "-config", "does/not/exist.yaml"}, {"-config=nope", "-version=true"}}) {
    auto r = e2e::RunServer(args);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, kExit0) << r->Stderr;
    EXPECT_EQ(r->Stdout, "1.0.7 (4f2141f-dirty, 2026-10-10T07:19:01Z)\n");
    EXPECT_EQ(r->Stderr, "");
  }
}

TEST(EntryE2E, MissingConfigIsFatal) {
  // The default path is relative to the working directory, a fresh one here.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-config", "/nonexistent/k.yaml"}}) {
    auto r = e2e::RunServer(args);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, kExit1);
    EXPECT_TRUE(std::regex_search(r->Stderr, logLine("load config: .*No such file"))) << r->Stderr;
    EXPECT_EQ(r->Stdout, "");
  }
}

TEST(EntryE2E, BadConfigIsFatal) {
  e2e::TempDir dir;
  std::string path = dir.Write("bad.yaml", "server:\n  max_connections: lots\nsessions:\n  invite_ttl: 3600\n");
  auto r = e2e::RunServer({"-config", path});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Status, kExit1);
  EXPECT_TRUE(std::regex_search(r->Stderr, logLine("load config: .*line 2.*line 4"))) << r->Stderr;
}

TEST(EntryE2E, BadLimitOverrideIsFatal) {
  e2e::TempDir dir;
  std::string path = dir.Write("ok.yaml", e2e::TestConfig(e2e::FreePort(), dir.File("k.db")));
  // A blank is not the empty text, so it is read, and refused like any other non-number.
  for (const char* value : {"0", "-3", "abc", "1.5", "1e3", " "}) {
    SCOPED_TRACE(value);
    auto r = e2e::RunServer({"-config", path}, {{"KORVANE_SERVER_MAX_CONNECTIONS", value}});
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, kExit1);
    EXPECT_TRUE(std::regex_search(
        r->Stderr, logLine("KORVANE_SERVER_MAX_CONNECTIONS must be a positive integer\n")))
        << r->Stderr;
  }
}

TEST(EntryE2E, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ExitStatus want;
    const char* firstLine;
  };
  // Parse errors end with status 2 and help requests with status 0; in every case the usage text,
  // including the config flag's default, goes to stderr and nothing goes to stdout.
  const Case cases[] = {
      {{"-bogus"}, kExit2, "flag provided but not defined: -bogus\n"},
      {{"-config"}, kExit2, "flag needs an argument: -config\n"},
      {{"-version=perhaps"}, kExit2, "invalid boolean value"},
      {{"-h"}, kExit0, "Usage of korvane-server:\n"},
      {{"--help"}, kExit0, "Usage of korvane-server:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = e2e::RunServer(c.args);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, c.want);
    EXPECT_TRUE(r->Stderr.starts_with(c.firstLine)) << r->Stderr;
    EXPECT_NE(r->Stderr.find("path to external YAML server config (default \"config/server.example.yaml\")"),
              std::string::npos)
        << r->Stderr;
    EXPECT_EQ(r->Stdout, "");
  }
}

// Starts a server or skips the test while there is no listener to serve with.
#define START_OR_SKIP(var, ...)                                                  \
  auto var = e2e::StartServer(__VA_ARGS__);                                      \
  if (!var && var.error().Message.find(kNoListener) != std::string::npos)        \
    GTEST_SKIP() << "the listener is not built yet";                            \
  ASSERT_TRUE(var) << var.error().Message

TEST(EntryE2E, StopSignalEndsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // A fresh server is started for each signal so that the exit status belongs to that signal
    // alone.
    START_OR_SKIP(s);
    ASSERT_TRUE(s->Proc->Signal(sig));
    auto st = s->Proc->Wait(10s);
    ASSERT_TRUE(st) << "still running after the stop signal";
    EXPECT_EQ(*st, kExit0) << e2e::Describe(*st) << "\n" << s->Proc->Stderr();
    EXPECT_TRUE(std::regex_search(s->Proc->Stderr(), logLine("korvane server listening on ")))
        << s->Proc->Stderr();
  }
}

TEST(EntryE2E, AddressOverrideIsServed) {
  e2e::TempDir dir;
  int filePort = e2e::FreePort();
  int envPort = e2e::FreePort();
  // Distinct ports make sure that a server listening on the file's port could not pass the check
  // below.
  ASSERT_NE(filePort, envPort);
  e2e::ProcessOptions opts;
  opts.Args = {"-config", dir.Write("s.yaml", e2e::TestConfig(filePort, dir.File("k.db")))};
  opts.Env = {{"KORVANE_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(envPort)}};
  opts.WorkDir = dir.Path();
  auto p = e2e::Process::Start(e2e::ServerBinary(), opts);
  ASSERT_TRUE(p) << p.error().Message;
  // The process is started directly rather than through START_OR_SKIP, so the listener check is
  // repeated by hand on its stderr.
  bool up = e2e::WaitForPort(**p, envPort, 10s);
  if (!up && (*p)->Stderr().find(kNoListener) != std::string::npos)
    GTEST_SKIP() << "the listener is not built yet";
  ASSERT_TRUE(up) << (*p)->Stderr();
  EXPECT_TRUE(std::regex_search((*p)->Stderr(), logLine("korvane server listening on 127.0.0.1:" +
                                                          std::to_string(envPort))))
      << (*p)->Stderr();
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  auto st = (*p)->Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, kExit0);
}

TEST(EntryE2E, AddressInUseIsFatal) {
  // Hold a listening socket on a loopback port, then point the server at it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port 0, so bind takes a free loopback port, and getsockname
  // reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  e2e::TempDir dir;
  std::string path = dir.Write("busy.yaml", e2e::TestConfig(port, dir.File("k.db")));
  // The socket stays open while the server runs and is closed only after it has ended, so the port
  // is still taken during the server's bind.
  auto r = e2e::RunServer({"-config", path});
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message;
  if (r->Stderr.find(kNoListener) != std::string::npos) GTEST_SKIP() << "the listener is not built yet";
  EXPECT_EQ(r->Status, kExit1);
  EXPECT_TRUE(std::regex_search(r->Stderr, logLine(".*in use"))) << r->Stderr;
}

}  // namespace
