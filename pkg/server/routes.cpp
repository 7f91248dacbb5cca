/*
 * Turns a raw request target into a percent-decoded path and an untouched query, then maps that
 * decoded path to a route kind by exact match or the "/join/" prefix; parseTarget runs first and
 * its Path is what route receives.
 */
#include "server/routes.hpp"

namespace server {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    // A query straight after the authority gets path "/" and its raw query, returned without going
    // through the decoding loop.
    if (target.starts_with("?")) return Target{"/", std::string(target.substr(1))};
  }
  if (!target.starts_with("/")) return std::nullopt;
  Target out;
  size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) out.RawQuery = std::string(target.substr(q + 1));
  out.Path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.Path.push_back(raw[i]);
      continue;
    }
    int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    // Both hex digits must be present: "%2" at the end or "%zz" refuses the whole target rather
    // than keeping the "%".
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%20" gives 2*16+0 = 32, a space; "%2F" gives a real "/" in the decoded path.
    out.Path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

RouteKind route(std::string_view path) {
  if (path == "/game") return RouteKind::Game;
  if (path == "/healthz") return RouteKind::Health;
  if (path.starts_with("/join/")) return RouteKind::JoinPage;
  if (path == "/join") return RouteKind::JoinRedirect;
  return RouteKind::NotFound;
}

}  // namespace server
