/*
 * Turns the build identity into one version line. The three constants come from build macros when
 * the build defines them, and from the defaults here when it does not.
 */
#include "buildinfo/buildinfo.hpp"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "1.0.7"
#endif
#ifndef KORVANE_COMMIT
#define KORVANE_COMMIT "4f2141f-dirty"
#endif
#ifndef KORVANE_BUILD_DATE
#define KORVANE_BUILD_DATE "2026-10-10T07:19:01Z"
#endif

namespace buildinfo {

const char* const Version = KORVANE_VERSION;
const char* const Commit = KORVANE_COMMIT;
const char* const BuildDate = KORVANE_BUILD_DATE;

std::string String(const std::string& version, const std::string& commit, const std::string& date) {
  // An empty or "unknown" commit drops the commit and the date together, leaving the bare version.
  if (commit.empty() || commit == "unknown") return version;
  return version + " (" + commit + ", " + date + ")";
}

std::string String() { return String(Version, Commit, BuildDate); }

}  // namespace buildinfo
