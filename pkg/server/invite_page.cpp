/*
 * Builds the invite page served under /join/. inviteToken strips that prefix from the decoded
 * path. invitePage shows the token twice: HTML-escaped in a pre element, and in a link in the
 * game's URI scheme, where it is percent-encoded first and then HTML-escaped. handleJoinPage wraps
 * the page in a 200 HTML response.
 */
#include "server/invite_page.hpp"

#include "server/server.hpp"

namespace server {

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The cast to unsigned char keeps bytes above 0x7F positive, so b >> 4 and b & 0xF both stay
    // in 0..15 and index hex safely.
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    switch (b) {
      case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ':':
      case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      // Two upper-case hex digits, high nibble first: byte 0xC3 gives 'C' (0xC) and '3', so "%C3".
      // Each byte of a multibyte character is encoded on its own.
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

std::string_view inviteToken(std::string_view decodedPath) {
  constexpr std::string_view prefix = "/join/";
  // A path without the prefix is returned whole as the token.
  if (decodedPath.starts_with(prefix)) decodedPath.remove_prefix(prefix.size());
  return decodedPath;
}

std::string invitePage(std::string_view token) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvane Invite</title></head>"
      "<body><h1>Korvane</h1><p>Open Korvane and paste this invite token in Join Session.</p><pre>";
  page += escapeHTML(token);
  page += "</pre><p><a href=\"korvane://join/";
  // Percent-encoding runs first and turns ' < > and the double quote into %XX. Only a kept & is
  // left for the HTML escape, which turns it into &amp; inside the attribute.
  page += escapeHTML(escapePathSegment(token));
  page += "\">Open in Korvane</a></p></body></html>";
  return page;
}

}  // namespace server

namespace server {

Server::Response Server::handleJoinPage(const Request& req, std::string_view decodedPath) const {
  // Any method, any token: the page checks nothing against the hub.
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = invitePage(inviteToken(decodedPath));
  return res;
}

}  // namespace server
