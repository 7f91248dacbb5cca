/*
 * Writes timestamped log lines to standard error. Logf stamps the local time, adds a line feed if
 * missing and writes under a shared mutex; Fatalf logs, then exits with status 1.
 */
#include "server/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace server {

namespace {
std::mutex logMu;
}

void Logf(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMu);
  // One write per line, so that lines of several threads never mix.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // An error or a zero-byte write abandons the rest of the line.
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

void Fatalf(std::string_view text) {
  Logf(text);
  std::_Exit(1);
}

}  // namespace server
