#pragma once
// The invite page: the HTML that an invite link opens in a browser. Pure text
// work; the listener serves it on every path under "/join/".

#include <string>
#include <string_view>

namespace server {

// Replaces & ' < > and the double quote by their HTML entities; nothing else changes.
std::string escapeHTML(std::string_view text);

// Percent-encodes text as one URL path segment: letters, digits, - . _ ~ and
// $ & + : = @ stay, every other byte becomes %XX with upper-case digits.
std::string escapePathSegment(std::string_view text);

// The invite token of a decoded request path: everything after "/join/".
std::string_view inviteToken(std::string_view decodedPath);

// The whole page for a token: the token shown in a pre element and as a link in
// the game's own URI scheme.
std::string invitePage(std::string_view token);

}  // namespace server
