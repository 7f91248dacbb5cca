/*
 * Table-driven tests of the origin rule and of the glob syntax it relies on. The Decision cases
 * feed an optional Origin value, the request's Host and a pattern list to originAllowed and
 * compare the accept-or-refuse answer. The GlobSyntax cases call matchGlob directly, separating
 * malformed patterns from plain mismatches. The last test bounds the matcher's running time on a
 * pattern with many stars.
 */
#include "server/origin.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(OriginTest, Decision) {
  struct Case {
    const char* name;
    std::optional<std::string_view> origin;
    std::string_view host;
    std::vector<std::string> patterns;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no origin header", std::nullopt, "127.0.0.1:8765", {}, true},
      {"same host and port", "http://127.0.0.1:8765", "127.0.0.1:8765", {}, true},
      {"same host ignoring case", "https://Game.Example.COM", "game.example.com", {}, true},
      {"same host, other port", "http://127.0.0.1:9000", "127.0.0.1:8765", {}, false},
      {"other host, empty list", "http://evil.example", "127.0.0.1:8765", {}, false},
      {"host pattern with star", "https://play.korvane.example", "x", {"*.korvane.example"}, true},
      {"star does not cross a slash", "https://a.b", "x", {"*"}, true},
      {"pattern matches host with port", "http://localhost:3000", "x", {"localhost:*"}, true},
      {"host pattern misses port", "http://localhost:3000", "x", {"localhost"}, false},
      {"pattern lower-cased", "http://LOCALHOST:3000", "x", {"LocalHost:3000"}, true},
      {"scheme pattern", "https://app.example", "x", {"https://app.example"}, true},
      {"scheme pattern, other scheme", "http://app.example", "x", {"https://app.example"}, false},
      {"question mark", "http://ab.example", "x", {"a?.example"}, true},
      {"class", "http://b1.example", "x", {"[a-c][0-9].example"}, true},
      {"negated class", "http://b1.example", "x", {"[^b]1.example"}, false},
      {"backslash quotes", "http://a*b", "x", {"a\\*b"}, true},
      {"quoted star is literal", "http://axb", "x", {"a\\*b"}, false},
      {"second pattern matches", "http://two.example", "x", {"one.example", "two.example"}, true},
      {"malformed pattern refuses when reached", "http://two.example", "x", {"[", "two.example"}, false},
      {"match before malformed pattern", "http://one.example", "x", {"one.example", "["}, true},
      {"unparsable origin", "http://[::1", "x", {"*"}, false},
      {"non-numeric port", "http://host:abc", "x", {"*"}, false},
      {"control character", "http://a\x01" "b", "x", {"*"}, false},
      {"IPv6 origin", "http://[::1]:8765", "[::1]:8765", {}, true},
  };
  for (const Case& c : cases) {
    // The case name is streamed so that a failure says which row broke.
    EXPECT_EQ(originAllowed(c.origin, c.host, c.patterns), c.allowed) << c.name;
  }
}

TEST(OriginTest, GlobSyntax) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
    // A nullopt want means matchGlob must return an error rather than true or false.
    std::optional<bool> want;  // nullopt: malformed
  };
  const std::vector<Case> cases = {
      {"*", "", true},
      {"*", "a/b", false},
      {"a*/b", "abc/b", true},
      {"?", "/", false},
      {"[]a]", "a", std::nullopt},
      {"[a-]", "a", std::nullopt},
      {"a\\", "a", std::nullopt},
      {"[^a-c]", "d", true},
      {"[\\]]", "]", true},
      {"é?", "éz", true},
      {"x[", "y", std::nullopt},  // malformed even where a mismatch comes first
      {"a*b*c", "axxbyyc", true},
      {"*a*", "b/a", false},
      {"*[/]*", "ab/cd", true},  // a class may match the separator
      // An overlong form of "[" or "*" is two raw bytes, never a metacharacter.
      {"\xC1\x9B", "\xC1\x9B", true},
      {"a\xC0\xAA", "ab", false},
      {"\xED\xA0\x80", "\xED\xA0\x80", true},  // a surrogate's bytes are raw too
  };
  for (const Case& c : cases) {
    errors::Result<bool> got = matchGlob(c.pattern, c.subject);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.pattern;
    } else {
      // ASSERT ends the whole test at the first unexpected error, which keeps the next line from
      // dereferencing an empty result.
      ASSERT_TRUE(got.has_value()) << c.pattern;
      EXPECT_EQ(*got, *c.want) << c.pattern << " ~ " << c.subject;
    }
  }
}

// Many stars against a long subject that almost matches: trying every run for each
// star in turn takes time exponential in the stars and would not finish here.
TEST(OriginTest, GlobManyStarsStaysFast) {
  std::string pattern;
  // Forty "*a" pairs plus the tail make 82 elements for the miss (81 for the hit). Each element is
  // one pass over 4001 suffix positions, roughly 330,000 steps.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  std::string subject(4000, 'a');
  errors::Result<bool> miss = matchGlob(pattern + "*b", subject);
  ASSERT_TRUE(miss.has_value());
  // The subject holds no 'b', so the final element can never match.
  EXPECT_FALSE(*miss);
  errors::Result<bool> hit = matchGlob(pattern + "*", subject);
  ASSERT_TRUE(hit.has_value());
  // A trailing star absorbs the leftover 'a's after forty have been matched.
  EXPECT_TRUE(*hit);
}

}  // namespace
}  // namespace server
