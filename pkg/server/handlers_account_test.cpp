#include "server/server.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(ValidateNameTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", "Player"},
      {" \t\n ", "Player"},
      {"\u3000\u00a0", "Player"},  // Unicode blanks only
      {"  Ann  ", "Ann"},
      {"\u2003Bob\u2003", "Bob"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},      // 20 characters: the first 16
      {"ééééééééééééééé\u00e9", "éééééééééééééééé"},      // 16 two-byte letters stay whole
      {"ÄÖÜäöüßÄÖÜäöüßÄÖxyz", "ÄÖÜäöüßÄÖÜäöüßÄÖ"},
      {"abcdefghijklmno pq", "abcdefghijklmno "},        // the cut keeps its final blank
      {"  abcdefghijklmnopq", "abcdefghijklmnop"},       // trimmed before the cut
      {"日本語の名前", "日本語の名前"},
      {"\xC0\xA0" "Ann", "\xC0\xA0" "Ann"},  // an overlong blank is two raw bytes, not a blank
  };
  for (const Case& c : cases) EXPECT_EQ(validateName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace server
