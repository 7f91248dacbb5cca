#pragma once
// The routes of the listener as pure text work: splitting a request target, decoding
// its path and choosing the handler. Tested without a socket.

#include <optional>
#include <string>
#include <string_view>

namespace server {

enum class RouteKind { Game, JoinPage, JoinRedirect, Health, NotFound };

// A request target split at the first "?", the path percent-decoded.
struct Target {
  std::string Path;       // decoded
  std::string RawQuery;   // after "?", as sent
};

// Splits and decodes a request target (origin form "/p?q", or absolute form
// "http://host/p?q"). Nothing for a malformed percent-escape or a target that is
// neither form.
std::optional<Target> parseTarget(std::string_view target);

// "/game" and "/healthz" exactly, every path under "/join/", "/join" to redirect.
RouteKind route(std::string_view decodedPath);

}  // namespace server
