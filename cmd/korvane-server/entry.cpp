#include "entry.hpp"

namespace entry {

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  (void)text;
  return out;
}

}  // namespace entry
