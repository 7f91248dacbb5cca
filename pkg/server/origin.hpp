#pragma once
// The origin rule of the WebSocket handshake: which browser pages may open a game
// connection. Pure text work, so it is tested without a socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace server {

// The parts of an Origin header that the rule looks at.
struct OriginURL {
  std::string Scheme;  // lower-cased; empty when the origin has none
  std::string Host;    // as written, with any port; empty when there is no authority
};

// Reads an Origin header value as a URL. Gives nothing when it cannot be read
// (control characters, a bad scheme, an unclosed IPv6 bracket, a non-numeric port).
std::optional<OriginURL> parseOrigin(std::string_view origin);

// Shell-style glob over code points: * and ? never match "/", [...] and [^...]
// classes with ranges, a backslash quotes the next character. Fails with
// "syntax error in pattern" for a malformed pattern, whether or not it would match.
errors::Result<bool> matchGlob(std::string_view pattern, std::string_view subject);

// The handshake's decision. origin is nullopt when the request has no Origin header;
// host is the request's Host header. True accepts, false refuses with 403.
bool originAllowed(std::optional<std::string_view> origin, std::string_view host,
                   const std::vector<std::string>& patterns);

}  // namespace server
