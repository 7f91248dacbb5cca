#pragma once
// A small harness for end-to-end tests that drive the real korvane-server binary:
// a temporary working directory, a child process with its output captured to files,
// bounded waits for exit and for a listening port, and signals.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace e2e {

using namespace std::chrono_literals;

// The built server binary and the repository root, fixed at compile time.
std::string ServerBinary();
std::string SourceDir();

// A fresh directory under the system temp folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Absolute path of name inside the directory.
  std::string File(std::string_view name) const;
  // Writes content to name (created or replaced) and gives back its absolute path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path;
};

// How a finished child ended.
struct ExitStatus {
  bool Exited = false;  // ended by exit(); Code is valid
  int Code = 0;
  int Signal = 0;       // the signal that killed it, when !Exited

  bool operator==(const ExitStatus&) const = default;
};
std::string Describe(const ExitStatus& st);

// One environment change: a value sets the variable, nullopt removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::vector<std::string> Args;  // without argv[0]
  std::vector<EnvChange> Env;     // applied on top of the inherited environment
  std::string WorkDir;            // empty: a fresh temporary directory of the process
  // Variables named KORVANE_SERVER_* of the test's own environment are dropped
  // unless this is set, so that a developer's shell cannot change a test.
  bool KeepServerEnv = false;
};

// A running child. Its standard output and standard error go to files that can be
// read at any time; the destructor kills (SIGKILL) and reaps a child still running.
class Process {
 public:
  // Starts binary with the options; fails when the binary cannot be started.
  static errors::Result<std::unique_ptr<Process>> Start(const std::string& binary,
                                                       ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid; }
  const std::string& WorkDir() const;

  // Sends sig to the child; fails when it has been reaped already.
  errors::Result<> Signal(int sig);
  // Waits until the child ends or the timeout passes (nullopt then; it keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = 10s);
  // The exit status if the child has ended, without waiting.
  std::optional<ExitStatus> Poll();
  // Everything the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process() = default;
  pid_t pid = -1;
  std::optional<ExitStatus> status;
  std::unique_ptr<TempDir> ownDir;  // output files, and the working dir when none was given
  std::string workDir;
  std::string outPath, errPath;
};

// What a finished run of the server gave: how it ended and everything it wrote.
struct Finished {
  ExitStatus Status;
  std::string Stdout;
  std::string Stderr;
};

// Runs the built server with args and env changes in a fresh temporary directory
// and waits for it to end; fails when it cannot start or outlives the timeout
// (it is killed then).
errors::Result<Finished> RunServer(std::vector<std::string> args, std::vector<EnvChange> env = {},
                                   std::chrono::milliseconds timeout = 10s);

// A loopback TCP port that was free a moment ago (the kernel's choice).
int FreePort();

// True once a TCP connection to 127.0.0.1:port succeeds within the timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

// Like WaitForPort, but gives up as soon as proc ends (false then).
bool WaitForPort(Process& proc, int port, std::chrono::milliseconds timeout = 10s);

// A complete configuration for a test server on 127.0.0.1:port with its database at
// dbPath; extraServerKeys are extra lines inside the server section (indented two
// blanks, for example "  max_connections: 2\n") and extraSections further sections.
std::string TestConfig(int port, std::string_view dbPath, std::string_view extraServerKeys = "",
                       std::string_view extraSections = "");

// A server started on a free loopback port in its own temporary directory, with a
// database file there. Proc is still running and the port accepts connections.
struct RunningServer {
  std::unique_ptr<TempDir> Dir;
  int Port = 0;
  std::string ConfigPath;
  std::unique_ptr<Process> Proc;

  std::string Address() const { return "127.0.0.1:" + std::to_string(Port); }
};

// Starts the built server with TestConfig(port, ..., extraServerKeys, extraSections)
// and the given environment, retrying on a fresh port when the chosen one was taken
// meanwhile. Fails with the server's standard error when it does not come up in time.
errors::Result<RunningServer> StartServer(std::string_view extraServerKeys = "",
                                          std::string_view extraSections = "",
                                          std::vector<EnvChange> env = {},
                                          std::chrono::milliseconds timeout = 10s);

}  // namespace e2e
