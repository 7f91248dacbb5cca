// Feeds arbitrary patterns, Origin and Host values to the handshake's origin rule. Every
// input must end quickly with an answer: the glob matcher runs on configuration patterns
// and on an Origin header the peer chooses, so a pattern with many stars must not make it
// backtrack without end. For plain ASCII inputs of a few stars the matcher is checked
// against a direct backtracking reading of the same rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/origin.hpp"

namespace {

bool asciiOnly(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The rules read directly: * and ? never match "/", classes with ranges and ^, a
// backslash quotes. Assumes a well-formed pattern; exponential, so only for few stars.
bool refClass(std::string_view pat, size_t& p, char c) {
  bool neg = p < pat.size() && pat[p] == '^';
  if (neg) ++p;
  bool hit = false;
  int n = 0;
  while (!(pat[p] == ']' && n > 0)) {
    if (pat[p] == '\\') ++p;
    char lo = pat[p++];
    char hi = lo;
    if (pat[p] == '-') {
      ++p;
      if (pat[p] == '\\') ++p;
      hi = pat[p++];
    }
    if (lo <= c && c <= hi) hit = true;
    ++n;
  }
  ++p;
  return hit != neg;
}

bool refMatch(std::string_view pat, size_t p, std::string_view s, size_t i) {
  if (p == pat.size()) return i == s.size();
  if (pat[p] == '*') {
    for (size_t j = i;; ++j) {
      if (refMatch(pat, p + 1, s, j)) return true;
      if (j >= s.size() || s[j] == '/') return false;
    }
  }
  if (i >= s.size()) return false;
  if (pat[p] == '?') return s[i] != '/' && refMatch(pat, p + 1, s, i + 1);
  if (pat[p] == '[') {
    ++p;
    return refClass(pat, p, s[i]) && refMatch(pat, p, s, i + 1);
  }
  if (pat[p] == '\\') ++p;
  return pat[p] == s[i] && refMatch(pat, p + 1, s, i + 1);
}

size_t stars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '*';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // pattern \n origin \n host; missing parts are empty.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int k = 0; k < 2; ++k) {
    size_t nl = in.find('\n');
    parts[k] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  parts[2] = in;
  std::string_view pattern = parts[0], origin = parts[1], host = parts[2];

  errors::Result<bool> m = server::matchGlob(pattern, origin);
  if (m && asciiOnly(pattern) && asciiOnly(origin) && stars(pattern) <= 4 &&
      origin.size() <= 64 && *m != refMatch(pattern, 0, origin, 0))
    std::abort();

  // A pattern always matches itself once its metacharacters are quoted.
  std::string quoted;
  for (char c : pattern) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  errors::Result<bool> self = server::matchGlob(quoted, pattern);
  if (!self || !*self) std::abort();

  std::vector<std::string> patterns{std::string(pattern), "https://*.example.com"};
  bool allowed = server::originAllowed(origin, host, patterns);
  // An origin whose host is the request's own Host is always let in.
  if (auto u = server::parseOrigin(origin); u && !u->Host.empty() && u->Host == host && !allowed)
    std::abort();
  server::originAllowed(std::nullopt, host, patterns);
  return 0;
}
