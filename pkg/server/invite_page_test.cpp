/*
 * Checks the invite page byte for byte. Each case gives a decoded path, the token as shown in the
 * pre element, and the token as written in the link. page rebuilds the expected document from the
 * same fixed text that invitePage uses.
 */
#include "server/invite_page.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

constexpr std::string_view head =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvane Invite</title></head>"
    "<body><h1>Korvane</h1><p>Open Korvane and paste this invite token in Join Session.</p><pre>";

std::string page(std::string_view shown, std::string_view link) {
  return std::string(head) + std::string(shown) + "</pre><p><a href=\"korvane://join/" + std::string(link) +
         "\">Open in Korvane</a></p></body></html>";
}

TEST(InvitePageTest, Bytes) {
  struct Case {
    std::string_view path;  // decoded, as the listener hands it over
    std::string_view shown;
    std::string_view link;
  };
  // The cases cover an empty token and a plain one. They also cover HTML specials, a space, and a
  // slash, which is encoded so the link stays one segment. An ampersand stays raw in the link but
  // becomes &amp;. The kept punctuation sits beside ; , ? which are encoded, and a two-byte
  // character.
  const std::vector<Case> cases = {
      {"/join/", "", ""},
      {"/join/0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef",
       "0123456789abcdef0123456789abcdef"},
      {"/join/<b>\"x\"'y'", "&lt;b&gt;&#34;x&#34;&#39;y&#39;", "%3Cb%3E%22x%22%27y%27"},
      {"/join/a b", "a b", "a%20b"},
      {"/join/one/two", "one/two", "one%2Ftwo"},
      {"/join/a&b", "a&amp;b", "a&amp;b"},
      {"/join/-._~$+:=@;,?", "-._~$+:=@;,?", "-._~$+:=@%3B%2C%3F"},
      {"/join/é", "é", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invitePage(inviteToken(c.path)), page(c.shown, c.link)) << c.path;
  }
}

}  // namespace
}  // namespace server
