/*
 * Parses the server's command line, lays environment overrides over a loaded config, and runs a
 * thread that turns SIGINT or SIGTERM into one stop call. parseFlags walks the arguments left to
 * right and reports a normal, help or error outcome, with the text for stderr. applyOverrides
 * reads variables through an EnvLookup, which is the real environment when built by processEnv,
 * and uses splitCSV and parsePositiveInt for lists and limits. StopHook needs Block first, so that
 * threads created afterwards, its waiter among them, inherit the mask that sigwait relies on.
 * Remove then ends the waiter and unblocks the signals.
 */
#include "entry.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace entry {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into the caller's text, valid only while that text lives; text that is all blank
// gives an empty view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The switch values Go's strconv.ParseBool takes.
std::optional<bool> parseSwitch(std::string_view v) {
  // Matching is exact and case-sensitive, so "yes", "tRUE" or "true " return nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Escapes only quote and backslash: a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string usage() {
  std::string u = "Usage of korvane-server:\n";
  u += "  -config string\n";
  u += "    \tpath to external YAML server config (default " + quoted(kDefaultConfigPath) + ")\n";
  u += "  -version\n";
  u += "    \tprint version information\n";
  return u;
}

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  // Puts the message line above the full usage text and returns the result so far as an error.
  auto fail = [&](const std::string& line) {
    out.Outcome = FlagOutcome::Error;
    out.Stderr = line + "\n" + usage();
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    // With {"-config","x","run","-version"}, parsing stops at "run" and -version is never read; a
    // lone "-" also stops it.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(s));
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-config=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "version") {
      // A bare -version means true; only the "=value" form can set false, because "-version false"
      // ends the flags at "false".
      if (!hasValue) {
        out.Values.Version = true;
        continue;
      }
      std::optional<bool> v = parseSwitch(value);
      if (!v)
        return fail("invalid boolean value " + quoted(value) + " for -version: parse error");
      out.Values.Version = *v;
    } else if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        value = args[++i];  // taken even when it starts with a dash
      }
      out.Values.Config = std::string(value);
    } else if (name == "h" || name == "help") {
      out.Outcome = FlagOutcome::Help;
      out.Stderr = usage();
      return out;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return out;
}

// Trims each piece and drops empty ones: " a, ,b," gives {"a","b"}, and empty text gives no
// entries.
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts 1 to INT64_MAX, with an optional '+' and surrounding blanks: " +42 " gives 42, while
// "0", "-0" and "-5" all fail.
errors::Result<int64_t> parsePositiveInt(std::string_view name, std::string_view text) {
  auto bad = [&] { return errors::Fail(std::string(name) + " must be a positive integer"); };
  std::string_view s = trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad();
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses a digit when x*10+d would pass INT64_MAX: "9223372036854775807" fits, but
    // "9223372036854775808" fails on its last digit.
    if (x > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return bad();  // beyond 64 bits
    x = x * 10 + d;
  }
  if (neg || x == 0) return bad();
  return static_cast<int64_t>(x);
}

// An unset variable yields an empty string, so set-but-empty reads the same as unset.
EnvLookup processEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

errors::Result<> applyOverrides(server::Config& cfg, const EnvLookup& env) {
  // Verbatim: no trimming, no check, so a deliberate blank stays.
  if (std::string v = env("KORVANE_SERVER_ADDRESS"); !v.empty()) cfg.Server.Address = v;
  if (std::string v = env("KORVANE_SERVER_PUBLIC_URL"); !v.empty()) cfg.Server.PublicURL = v;
  if (std::string v = env("KORVANE_SERVER_DB"); !v.empty()) cfg.Database.Path = v;
  if (std::string v = env("KORVANE_SERVER_ALLOWED_ORIGINS"); !v.empty())
    cfg.Server.AllowedOrigins = splitCSV(v);  // replaces the file's list, even with none
  // The default rules are not applied again: a large limit stays as given.
  const std::pair<const char*, int64_t*> limits[] = {
      {"KORVANE_SERVER_MAX_CONNECTIONS", &cfg.Server.MaxConnections},
      {"KORVANE_SERVER_MAX_SESSIONS", &cfg.Server.MaxSessions},
      {"KORVANE_SERVER_MAX_QUEUE_LENGTH", &cfg.Server.MaxQueueLength},
  };
  // Returns at the first bad limit; limits handled before it, and the address, URL, path and
  // origins above, have already been written into cfg.
  for (const auto& [name, field] : limits) {
    std::string v = env(name);
    if (v.empty()) continue;
    auto n = parsePositiveInt(name, v);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  return {};
}

// ---- stop hook ----

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// removing tells the waiter that its next wake comes from Remove, not from a real stop request.
struct StopHook::State {
  std::thread waiter;
  std::atomic<bool> removing{false};
};

// Blocks the signals on the calling thread only; threads created after this call inherit the mask.
errors::Result<> StopHook::Block() {
  sigset_t set = stopSignals();
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return errors::Fail(std::string("block stop signals: ") + std::strerror(e));
  return {};
}

errors::Result<> StopHook::Install(std::function<void()> onStop) {
  // A second Install fails rather than starting a second waiter.
  if (state) return errors::Fail("stop hook already installed");
  auto st = std::make_unique<State>();
  // The thread gets the raw pointer because st is moved into state later; the heap State keeps its
  // address.
  State* raw = st.get();
  try {
    st->waiter = std::thread([raw, onStop = std::move(onStop)] {
      sigset_t set = stopSignals();
      bool stopped = false;
      for (;;) {
        int sig = 0;
        // A failed wait is retried rather than ending the waiter.
        if (sigwait(&set, &sig) != 0) continue;
        // Checked after each wake, so the signal sent by Remove ends the loop without calling
        // onStop.
        if (raw->removing.load()) return;
        // Only the first signal stops; later ones are swallowed while the hook stands.
        if (!stopped) {
          stopped = true;
          onStop();
        }
      }
    });
  } catch (const std::system_error& e) {
    return errors::Fail(std::string("start stop hook: ") + e.what());
  }
  state = std::move(st);
  return {};
}

void StopHook::Remove() {
  // Does nothing when no hook is installed, so the destructor and repeated calls have no effect.
  if (!state) return;
  state->removing.store(true);
  // Wake the waiter with a signal aimed at its thread alone; it sees removing and ends.
  pthread_kill(state->waiter.native_handle(), SIGTERM);
  // Join before reset: State owns the thread, and destroying a joinable std::thread calls
  // std::terminate.
  state->waiter.join();
  state.reset();
  sigset_t set = stopSignals();
  // Unblocks only on the calling thread; other threads keep the mask they inherited.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopHook::StopHook() = default;
StopHook::~StopHook() { Remove(); }

}  // namespace entry
