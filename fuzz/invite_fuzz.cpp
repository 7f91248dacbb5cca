// Feeds arbitrary request targets, and arbitrary tokens directly, to the invite page. The
// token is whatever the peer put in the path, so the page must show it only as text: the
// bytes between <pre> and </pre> and inside the link's href hold no < > or double quote,
// and the page around them is always the same.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/invite_page.hpp"
#include "server/routes.hpp"

namespace {

constexpr std::string_view kPre = "<pre>";
constexpr std::string_view kLink = "</pre><p><a href=\"korvane://join/";
constexpr std::string_view kTail = "\">Open in Korvane</a></p></body></html>";

bool hasMarkup(std::string_view s) { return s.find_first_of("<>\"") != std::string_view::npos; }

void checkPage(std::string_view token) {
  std::string page = server::invitePage(token);
  size_t pre = page.find(kPre);
  if (pre == std::string::npos) std::abort();
  size_t start = pre + kPre.size();
  size_t link = page.find(kLink, start);
  if (link == std::string::npos) std::abort();
  std::string_view shown = std::string_view(page).substr(start, link - start);
  if (hasMarkup(shown) || shown != server::escapeHTML(token)) std::abort();
  if (!page.ends_with(kTail)) std::abort();
  size_t hrefStart = link + kLink.size();
  std::string_view href =
      std::string_view(page).substr(hrefStart, page.size() - kTail.size() - hrefStart);
  if (hasMarkup(href) || href != server::escapeHTML(server::escapePathSegment(token)))
    std::abort();
  // The link's segment holds only the characters kept as they are and %XX escapes.
  std::string seg = server::escapePathSegment(token);
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    if (c == '%') {
      if (i + 2 >= seg.size() || !isxdigit(static_cast<unsigned char>(seg[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(seg[i + 2])))
        std::abort();
      i += 2;
      continue;
    }
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '<' || c == '>' || c == '"' ||
        c == '\'' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7f)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkPage(in);
  auto target = server::parseTarget(in);
  if (!target) return 0;
  if (server::route(target->Path) == server::RouteKind::JoinPage) {
    std::string_view token = server::inviteToken(target->Path);
    if (token.size() + 6 != target->Path.size()) std::abort();
    checkPage(token);
  }
  return 0;
}
