/*
 * Drives parseTarget and route over one table: each target is parsed, a refused one must give no
 * value, and an accepted one must yield the expected decoded path and route kind; a last check
 * shows the query kept exactly as sent.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(RoutesTest, TargetsAndRoutes) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> path;  // nullopt: refused as malformed
    RouteKind kind;
  };
  // Routing sees the decoded path: "/%67ame" reaches Game and "%2F" becomes a real slash, while a
  // trailing slash on "/game" or "/healthz" falls to NotFound.
  const std::vector<Case> cases = {
      {"/game", "/game", RouteKind::Game},
      {"/game?x=1", "/game", RouteKind::Game},
      {"/game/", "/game/", RouteKind::NotFound},
      {"/game/x", "/game/x", RouteKind::NotFound},
      {"/healthz", "/healthz", RouteKind::Health},
      {"/healthz/", "/healthz/", RouteKind::NotFound},
      {"/join", "/join", RouteKind::JoinRedirect},
      {"/join/", "/join/", RouteKind::JoinPage},
      {"/join/a%20b?c=d", "/join/a b", RouteKind::JoinPage},
      {"/join/a%2Fb", "/join/a/b", RouteKind::JoinPage},
      {"/%67ame", "/game", RouteKind::Game},
      {"http://host:1/healthz", "/healthz", RouteKind::Health},
      {"/", "/", RouteKind::NotFound},
      {"/join/%zz", std::nullopt, RouteKind::NotFound},
      {"/join/%2", std::nullopt, RouteKind::NotFound},
      {"*", std::nullopt, RouteKind::NotFound},
  };
  for (const Case& c : cases) {
    std::optional<Target> t = parseTarget(c.target);
    if (!c.path) {
      EXPECT_FALSE(t.has_value()) << c.target;
      continue;
    }
    // ASSERT ends the test here, so t is never dereferenced when a case unexpectedly fails to
    // parse.
    ASSERT_TRUE(t.has_value()) << c.target;
    EXPECT_EQ(t->Path, *c.path) << c.target;
    EXPECT_EQ(route(t->Path), c.kind) << c.target;
  }
  EXPECT_EQ(parseTarget("/join/x?a=b&c")->RawQuery, "a=b&c");
}

}  // namespace
}  // namespace server
