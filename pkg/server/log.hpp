#pragma once
// The one log-line writer: each entry is one line on standard error, led by the
// local date and time ("YYYY/MM/DD HH:MM:SS ") and a blank.

#include <string_view>

namespace server {

// Writes one log line. Safe to call from any thread; lines never interleave.
void Logf(std::string_view text);

// Writes one log line and ends the process with status 1, running no clean-up.
[[noreturn]] void Fatalf(std::string_view text);

}  // namespace server
