/*
 * Starts the server binary as a child and drives it in end-to-end tests. Process::Start forks and
 * execs with a filtered environment, sends standard output and standard error to files in a
 * private TempDir, and gets a start failure back as the child's errno over a close-on-exec pipe.
 * Poll reaps the child without blocking and caches its status; Wait, WaitForPort and the
 * destructor all rely on that cache. StartServer combines FreePort, TestConfig, Process::Start and
 * WaitForPort, and retries when the port was taken in the meantime.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

std::string ServerBinary() { return KORVANE_SERVER_BIN; }
std::string SourceDir() { return KORVANE_SOURCE_DIR; }

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so after it succeeds tmpl holds the name of the
  // created directory.
  std::string tmpl = (fs::temp_directory_path() / "korvane-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();  // a test cannot go on without its directory
  }
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a removal that fails is ignored.
  fs::remove_all(path, ec);
}

std::string TempDir::File(std::string_view name) const { return (fs::path(path) / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string p = File(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string Describe(const ExitStatus& st) {
  if (st.Exited) return "exit status " + std::to_string(st.Code);
  return std::string("killed by signal ") + std::to_string(st.Signal) + " (" + strsignal(st.Signal) + ")";
}

namespace {

// A status that is neither an exit nor a termination by signal leaves Exited false and Signal 0.
ExitStatus fromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.Exited = true;
    st.Code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.Signal = WTERMSIG(ws);
  }
  return st;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of the child: ours, minus KORVANE_SERVER_* unless kept, then the changes.
std::vector<std::string> childEnv(const ProcessOptions& opts) {
  // vars holds the values and order holds each key's first position. Inherited keys keep their
  // place and new keys go at the end; if environ lists a key twice, the later value wins.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (!opts.KeepServerEnv && key.starts_with("KORVANE_SERVER_")) continue;
    if (!vars.contains(key)) order.push_back(key);
    vars[key] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [key, value] : opts.Env) {
    if (value) {
      if (!vars.contains(key)) order.push_back(key);
      vars[key] = *value;
    } else {
      // An erased key stays in order; the final loop skips it because find fails. Example: environ
      // {PATH=a, KORVANE_SERVER_X=1} with Env {(FOO,b),(PATH,nullopt)} gives just FOO=b.
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const std::string& key : order)
    if (auto it = vars.find(key); it != vars.end()) out.push_back(key + "=" + it->second);
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<Process>> Process::Start(const std::string& binary,
                                                        ProcessOptions opts) {
  // Plain new because the constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Process> p(new Process());
  p->ownDir = std::make_unique<TempDir>();
  // ownDir is created even when a WorkDir is given, because the output files always live in it.
  p->workDir = opts.WorkDir.empty() ? p->ownDir->Path() : opts.WorkDir;
  // Output files live outside the working directory given by the test, so that a
  // test listing that directory sees only what the server made.
  p->outPath = p->ownDir->File(".stdout");
  p->errPath = p->ownDir->File(".stderr");

  std::vector<std::string> args;
  args.push_back(binary);
  for (std::string& a : opts.Args) args.push_back(std::move(a));
  std::vector<char*> argv;
  // argv and envp point into the buffers of args and env, so those vectors must not change until
  // execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = childEnv(opts);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child must change directory, and
  // posix_spawn_file_actions_addchdir_np is not everywhere.
  int errPipe[2];
  // Because of O_CLOEXEC, a successful execve closes the write end in the child and the parent's
  // read sees EOF. A failure writes errno before _exit.
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return errors::Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return errors::Fail(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](const char*) {
      int e = errno;
      ssize_t ignored = ::write(errPipe[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    // A test runner may have blocked or ignored signals; the server starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Standard input comes from /dev/null, so the server never waits on the test's terminal.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(p->outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(p->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) fail("open");
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail("dup2");
    if (::chdir(p->workDir.c_str()) != 0) fail("chdir");
    ::execve(argv[0], argv.data(), envp.data());
    fail("execve");
  }
  ::close(errPipe[1]);
  int childErrno = 0;
  ssize_t n;
  // The read is retried on EINTR. A full int means the child reported an errno; 0 bytes means the
  // exec succeeded.
  do n = ::read(errPipe[0], &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  p->pid = pid;
  // The failed child is reaped here, and pid is set to -1 so that the destructor and Signal treat
  // it as gone.
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    p->pid = -1;
    return errors::Fail("start " + binary + ": " + std::strerror(childErrno));
  }
  return p;
}

Process::~Process() {
  // pid > 0 means a child was started, and a set status means it was already reaped and must not
  // be killed or waited for again.
  if (pid > 0 && !status) {
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
}

const std::string& Process::WorkDir() const { return workDir; }

errors::Result<> Process::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so the signal is refused.
  if (pid <= 0 || status) return errors::Fail("process has ended");
  if (::kill(pid, sig) != 0) return errors::Fail(std::string("kill: ") + std::strerror(errno));
  return {};
}

std::optional<ExitStatus> Process::Poll() {
  if (status || pid <= 0) return status;
  int ws = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. The status is cached because a reaped
  // child cannot be waited for again.
  pid_t r = ::waitpid(pid, &ws, WNOHANG);
  if (r == pid) status = fromWaitStatus(ws);
  return status;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Poll runs before the deadline check, so even a zero timeout polls once. With 12ms, the polls
    // fall at about 0, 5, 10 and 15ms.
    if (auto st = Poll()) return st;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Process::Stdout() const { return readFile(outPath); }
std::string Process::Stderr() const { return readFile(errPath); }

errors::Result<Finished> RunServer(std::vector<std::string> args, std::vector<EnvChange> env,
                                   std::chrono::milliseconds timeout) {
  ProcessOptions opts;
  opts.Args = std::move(args);
  opts.Env = std::move(env);
  auto proc = Process::Start(ServerBinary(), std::move(opts));
  if (!proc) return std::unexpected(proc.error());
  auto st = (*proc)->Wait(timeout);
  // Returning drops proc, and its destructor kills and reaps the server that is still running.
  if (!st) return errors::Fail("server still running after the timeout: " + (*proc)->Stderr());
  return Finished{*st, (*proc)->Stdout(), (*proc)->Stderr()};
}

int FreePort() {
  // Binding port 0 makes the kernel pick a port. The socket is then closed, so the port is free
  // but unreserved.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 0 signals failure, and StartServer checks for it.
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A blocking connect succeeds only once something listens on the port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (portAccepts(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool WaitForPort(Process& proc, int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polling first means a server that died is reported even if another process happens to listen
    // on the port.
    if (proc.Poll()) return false;
    if (portAccepts(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string TestConfig(int port, std::string_view dbPath, std::string_view extraServerKeys,
                       std::string_view extraSections) {
  std::string out;
  out += "server:\n";
  out += "  address: \"127.0.0.1:" + std::to_string(port) + "\"\n";
  out += "  public_url: \"http://127.0.0.1:" + std::to_string(port) + "\"\n";
  // extraServerKeys go straight after the server keys, so each line must be indented and end with
  // a newline to stay in that section.
  out += extraServerKeys;
  out += "database:\n";
  out += "  driver: sqlite\n";
  out += "  path: \"" + std::string(dbPath) + "\"\n";
  out += extraSections;
  return out;
}

errors::Result<RunningServer> StartServer(std::string_view extraServerKeys,
                                          std::string_view extraSections,
                                          std::vector<EnvChange> env,
                                          std::chrono::milliseconds timeout) {
  std::string lastErr;
  // The port is free when picked but may be taken before the server binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt gets its own directory, port and config. A failed attempt's RunningServer is
    // destroyed at the end of the loop body, which kills its process and removes its directory.
    RunningServer s;
    s.Dir = std::make_unique<TempDir>();
    s.Port = FreePort();
    if (s.Port == 0) return errors::Fail("no free loopback port");
    s.ConfigPath = s.Dir->Write("server.yaml", TestConfig(s.Port, s.Dir->File("korvane.db"),
                                                          extraServerKeys, extraSections));
    ProcessOptions opts;
    opts.Args = {"-config", s.ConfigPath};
    // env is copied rather than moved because later attempts reuse it.
    opts.Env = env;
    opts.WorkDir = s.Dir->Path();
    auto proc = Process::Start(ServerBinary(), std::move(opts));
    // A failure to start the binary is returned at once, with no retry.
    if (!proc) return std::unexpected(proc.error());
    s.Proc = std::move(*proc);
    if (WaitForPort(*s.Proc, s.Port, timeout)) return s;
    auto st = s.Proc->Poll();
    lastErr = (st ? Describe(*st) : std::string("not listening in time")) + ": " + s.Proc->Stderr();
    // The loop retries only when the server ended and its standard error mentions "in use". A
    // timeout or any other failure stops it, and after three attempts the last message is
    // returned.
    if (!st || s.Proc->Stderr().find("in use") == std::string::npos) break;
  }
  return errors::Fail("server did not start: " + lastErr);
}

}  // namespace e2e
