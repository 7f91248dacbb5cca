#include "server/origin.hpp"
#include "server/utf8.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace server {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decodes UTF-8 into code points; a byte that starts no valid sequence counts as
// one character of its own, so every input has a reading.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    UTF8Char c = decodeUTF8(s, i);
    out.push_back(c.Valid ? c.Code : char32_t{0xDC00} + c.Code);  // a lone surrogate stands for the raw byte
    i += c.Len;
  }
  return out;
}

using Pos = std::u32string::size_type;

// Reads one class member at p (a character or a quoted one); false when malformed.
bool classChar(const std::u32string& pat, Pos& p, char32_t& out) {
  if (p >= pat.size() || pat[p] == U'-' || pat[p] == U']') return false;
  if (pat[p] == U'\\') {
    ++p;
    if (p >= pat.size()) return false;
  }
  out = pat[p++];
  return true;
}

// Checks the class that starts after "[" at p against c; leaves p after "]".
bool matchClass(const std::u32string& pat, Pos& p, char32_t c, bool& matched) {
  bool negated = false;
  if (p < pat.size() && pat[p] == U'^') {
    negated = true;
    ++p;
  }
  bool hit = false;
  int ranges = 0;
  for (;;) {
    if (p < pat.size() && pat[p] == U']' && ranges > 0) {
      ++p;
      break;
    }
    char32_t lo = 0;
    char32_t hi = 0;
    if (!classChar(pat, p, lo)) return false;
    hi = lo;
    if (p < pat.size() && pat[p] == U'-') {
      ++p;
      if (!classChar(pat, p, hi)) return false;
    }
    if (lo <= c && c <= hi) hit = true;
    ++ranges;
  }
  matched = hit != negated;
  return true;
}

// Validates the whole pattern, so that a malformed one fails even where an
// earlier mismatch would have ended the match.
bool wellFormed(const std::u32string& pat) {
  Pos p = 0;
  while (p < pat.size()) {
    char32_t c = pat[p++];
    if (c == U'\\') {
      if (p >= pat.size()) return false;
      ++p;
    } else if (c == U'[') {
      bool unused = false;
      if (!matchClass(pat, p, 0, unused)) return false;
    }
  }
  return true;
}

// Whether pat matches all of s. One pass per pattern element over every suffix of s:
// match[i] says whether the rest of the pattern matches s from i. Trying every run for
// each star in turn instead costs time exponential in the number of stars, and both
// the patterns and the Origin value come from outside.
bool globMatch(const std::u32string& pat, const std::u32string& s) {
  // Elements in order, each with its start in pat; consecutive stars are one.
  std::vector<Pos> elems;
  for (Pos p = 0; p < pat.size();) {
    elems.push_back(p);
    if (pat[p] == U'*') {
      while (p < pat.size() && pat[p] == U'*') ++p;
    } else if (pat[p] == U'[') {
      ++p;
      bool unused = false;
      matchClass(pat, p, 0, unused);
    } else {
      p += pat[p] == U'\\' ? 2 : 1;
    }
  }
  const size_t n = s.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (size_t e = elems.size(); e-- > 0;) {
    Pos p = elems[e];
    char32_t c = pat[p];
    if (c == U'*') {
      // A star matches the empty run, or one non-separator and again a star.
      cur[n] = next[n];
      for (size_t i = n; i-- > 0;) cur[i] = next[i] || (s[i] != U'/' && cur[i + 1]);
    } else {
      cur[n] = 0;
      for (size_t i = 0; i < n; ++i) {
        bool one = false;
        if (c == U'?') {
          one = s[i] != U'/';
        } else if (c == U'[') {
          Pos q = p + 1;
          matchClass(pat, q, s[i], one);
        } else {
          one = pat[c == U'\\' ? p + 1 : p] == s[i];
        }
        cur[i] = one && next[i + 1];
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

bool validHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

bool validPort(std::string_view port) {
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return std::nullopt;
    return std::string(host);
  }
  size_t colon = host.rfind(':');
  std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  if (colon != std::string_view::npos && !validPort(host.substr(colon + 1))) return std::nullopt;
  for (char c : name)
    if (!validHostChar(c)) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::optional<OriginURL> parseOrigin(std::string_view origin) {
  for (char c : origin)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  OriginURL out;
  std::string_view rest = origin;
  size_t colon = rest.find(':');
  size_t slash = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme)
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out.Scheme = toLower(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::optional<std::string> host = parseHost(authority);
    if (!host) return std::nullopt;
    out.Host = std::move(*host);
  }
  return out;
}

errors::Result<bool> matchGlob(std::string_view pattern, std::string_view subject) {
  std::u32string pat = codePoints(pattern);
  if (!wellFormed(pat)) return errors::Fail("syntax error in pattern");
  return globMatch(pat, codePoints(subject));
}

bool originAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& patterns) {
  if (!origin) return true;
  std::optional<OriginURL> u = parseOrigin(*origin);
  if (!u) return false;
  if (equalFold(u->Host, host)) return true;
  for (const std::string& raw : patterns) {
    std::string pattern = toLower(raw);
    std::string subject = toLower(u->Host);
    if (pattern.find("://") != std::string::npos) subject = u->Scheme + "://" + subject;
    errors::Result<bool> m = matchGlob(pattern, subject);
    if (!m) return false;  // a malformed pattern refuses when it is reached
    if (*m) return true;
  }
  return false;
}

}  // namespace server
