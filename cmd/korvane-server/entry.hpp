#pragma once
// Helpers of the process entry that tests can reach.

#include <string>
#include <string_view>
#include <vector>

namespace entry {

// Splits at every ",", trims each piece and drops the empty ones.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace entry
