#pragma once
// Readings of another process from /proc, for the load tools: CPU time and resident memory.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace loadgen {

// User+system CPU time of the process in microseconds, or -1.
inline int64_t processCPUMicros(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto rp = s.rfind(')');  // the command name may hold blanks and parentheses
  if (rp == std::string::npos) return -1;
  std::istringstream in(s.substr(rp + 2));
  // Fields from the state (field 3) on; utime and stime are fields 14 and 15.
  std::string field;
  long long utime = -1, stime = -1;
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14) utime = std::atoll(field.c_str());
    if (n == 15) stime = std::atoll(field.c_str());
  }
  if (utime < 0 || stime < 0) return -1;
  long hz = sysconf(_SC_CLK_TCK);
  return (utime + stime) * 1000000LL / (hz > 0 ? hz : 100);
}

// VmRSS of the process in KiB, or -1.
inline int64_t processRSSKiB(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return -1;
}

}  // namespace loadgen
