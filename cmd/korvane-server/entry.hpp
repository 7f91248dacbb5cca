#pragma once
// The parts of the process entry that tests can reach: the command line, the
// environment overrides and the stop hook. main.cpp wires them together.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "server/config.hpp"

namespace entry {

inline constexpr const char* kDefaultConfigPath = "config/server.example.yaml";

// The values of the two command-line flags.
struct Flags {
  std::string Config = kDefaultConfigPath;
  bool Version = false;
};

// What parsing the command line decided.
enum class FlagOutcome {
  Run,    // go on with Flags
  Help,   // -h or -help: usage on standard error, status 0
  Error,  // unknown flag, missing or malformed value: error line and usage, status 2
};

struct ParsedFlags {
  FlagOutcome Outcome = FlagOutcome::Run;
  Flags Values;
  std::string Stderr;  // what to write to standard error for Help and Error

  int ExitCode() const { return Outcome == FlagOutcome::Error ? 2 : 0; }
};

// The usage text: each flag with its help and the default of config.
std::string usage();

// Parses args (without the program name) the way Go's flag package does: one or two
// dashes, "=value" or the next argument as a text value, a switch alone or with
// "=true"/"=false", "--" ending the flags, and parsing stopping at the first
// argument that is not a flag (the rest is ignored).
ParsedFlags parseFlags(const std::vector<std::string>& args);

// Splits at every ",", trims each piece and drops the empty ones.
std::vector<std::string> splitCSV(std::string_view text);

// The trimmed text as a base-10 signed 64-bit integer (optional sign, digits only)
// that is above 0; otherwise the error "<name> must be a positive integer".
errors::Result<int64_t> parsePositiveInt(std::string_view name, std::string_view text);

// Gives the value of an environment variable, or "" when it is not set.
using EnvLookup = std::function<std::string(const std::string& name)>;
EnvLookup processEnv();

// Lays the KORVANE_SERVER_* overrides over cfg, in their fixed order. Unset or empty
// variables change nothing; address, public URL and database path are taken
// verbatim, the origin list through splitCSV (replacing the list even when it comes
// out empty), the three limits through parsePositiveInt. Fails on the first limit
// that is not a positive integer.
errors::Result<> applyOverrides(server::Config& cfg, const EnvLookup& env);

// Turns the first SIGINT or SIGTERM into one call of a stop function.
//
// Block() must run on the main thread before any other thread exists, so that every
// later thread inherits the blocked mask and only the hook's own thread takes the
// signals (with sigwait). A signal that comes before Install() stays pending and
// is taken as soon as the hook is installed. While installed, further signals are
// swallowed. Remove() ends the hook's thread and gives the main thread back the
// default handling, so that a later signal ends the process as usual.
class StopHook {
 public:
  StopHook();
  ~StopHook();
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

  static errors::Result<> Block();
  errors::Result<> Install(std::function<void()> onStop);
  void Remove();

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace entry
