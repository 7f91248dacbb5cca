#pragma once
// The build identity, fixed when the program is built.

#include <string>

namespace buildinfo {

extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildDate;

// The version line: the version alone when the commit is empty or "unknown",
// otherwise "version (commit, date)".
std::string String();
std::string String(const std::string& version, const std::string& commit, const std::string& date);

}  // namespace buildinfo
