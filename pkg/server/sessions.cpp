// The hub itself: creating, finding, joining and listing sessions, their summaries,
// and the random identifiers and codes the hub makes.

#include "server/hub.hpp"
#include "server/invite_page.hpp"

#include <algorithm>
#include <chrono>

#include "server/random.hpp"

namespace server {

// Each call forwards to the matching free function; Hub's constructor makes one of these when it
// is given no source.
errors::Result<> RandomSource::Bytes(void* buf, size_t n) { return randomBytes(buf, n); }
errors::Result<std::string> RandomSource::Token(int64_t n) { return randomToken(n); }
errors::Result<int64_t> RandomSource::Index(int64_t n) { return randomIndex(n); }

// A null clock or random source is replaced by a default one, so later calls through clock and
// random do not meet null.
Hub::Hub(Config c, Store* st, std::shared_ptr<Clock> clk, std::shared_ptr<RandomSource> rnd)
    : cfg(std::move(c)),
      store(st),
      clock(clk ? std::move(clk) : std::make_shared<SystemClock>()),
      random(rnd ? std::move(rnd) : std::make_shared<RandomSource>()) {
  (void)store;
}

// ---- Small rules. ----

int64_t clampRounds(int64_t rounds) { return std::clamp<int64_t>(rounds, 1, 99); }

// Join codes are upper-case ASCII, so folding only needs ASCII and the two non-ASCII
// letters whose simple case folding lands in ASCII: KELVIN SIGN (k) and LONG S (s).
bool equalFoldJoinCode(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) -> unsigned char {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  };
  // i walks a by bytes while b is walked one byte per letter, so a sign's several bytes in a match
  // one letter of b: the Kelvin sign's three bytes then "X" match "KX", ending with i == 4 ==
  // a.size().
  size_t i = 0;
  for (unsigned char want : b) {
    if (i >= a.size()) return false;
    unsigned char got = static_cast<unsigned char>(a[i]);
    if (got < 0x80) {
      ++i;
    } else if (a.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      got = 'k';
      i += 3;
    } else if (a.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      got = 's';
      i += 2;
    } else {
      // Any other byte of 0x80 or above in a is refused outright.
      return false;
    }
    if (lower(got) != lower(want)) return false;
  }
  // Bytes left in a after b ends mean a is longer, so no match.
  return i == a.size();
}

// Compares in time that depends only on the lengths, so the walk over the registry
// tells a guesser nothing about how much of an invite token was right.
bool equalSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte pair is XORed and ORed in with no early exit: "ab" against "ac" leaves diff = 1 and
  // the result is false.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Session::hostName() const {
  for (const SessionPlayer& p : Players)
    if (p.PlayerID == HostID) return p.DisplayName;
  // Empty when no seated player has HostID.
  return "";
}

int64_t Session::averageRating() const {
  if (Players.empty()) return 0;
  __int128 sum = 0;  // no overflow whatever the ratings
  for (const SessionPlayer& p : Players) sum += p.Rating;
  // Ratings 3 and -4 sum to -1, and -1 / 2 gives 0.
  return static_cast<int64_t>(sum / static_cast<__int128>(Players.size()));  // truncates toward zero
}

protocol::SessionSummary sessionSummary(const Session& s) {
  protocol::SessionSummary sum;
  sum.ID = s.ID;
  sum.Type = s.Type;
  sum.HostName = s.hostName();
  // Rounds is clamped to 1..99 here, so a stored 0 shows as 1 and 150 as 99.
  sum.Rounds = clampRounds(s.Rounds);
  sum.PlayerCount = static_cast<int64_t>(s.Players.size());
  sum.MaxPlayers = s.MaxPlayers;
  sum.AverageRating = s.averageRating();
  sum.Status = s.Status;
  sum.CreatedAt = s.CreatedAt;
  return sum;
}

// A copy of the session's fields plus a summary computed at the same moment; CreateSession and
// JoinSession make it while holding mu.
SessionSnapshot snapshotOf(const Session& s) {
  SessionSnapshot snap;
  snap.ID = s.ID;
  snap.Type = s.Type;
  snap.HostID = s.HostID;
  snap.Rounds = s.Rounds;
  snap.Status = s.Status;
  snap.Players = s.Players;
  snap.Match = s.Match;
  snap.LobbyRevision = s.LobbyRevision;
  snap.LobbySlots = s.LobbySlots;
  snap.LobbyOptions = s.LobbyOptions;
  snap.JoinCode = s.JoinCode;
  snap.InviteURL = s.InviteURL;
  snap.InviteUntil = s.InviteUntil;
  snap.InviteToken = s.InviteToken;
  snap.Summary = sessionSummary(s);
  return snap;
}

// ---- Random identifiers. ----

errors::Result<std::string> Hub::randomID(std::string_view prefix, int64_t n) {
  // The identifier is joinID of prefix and the source's token of size n; a failing source fails
  // the call.
  auto tok = random->Token(n);
  if (!tok) return std::unexpected(tok.error());
  return joinID(prefix, *tok);
}

errors::Result<std::string> Hub::randomTokenBase32(int64_t n) {
  // Zero or negative lengths give an empty code without asking the source.
  if (n <= 0) return std::string();
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  if (auto r = random->Bytes(bytes.data(), bytes.size()); !r) return std::unexpected(r.error());
  // n bytes encode to at least n characters, so the first n come from whole groups.
  std::string out;
  out.reserve(static_cast<size_t>(n));
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Bits enter eight at a time and leave five at a time from the top: the first byte makes bits
    // 8, giving one character and leaving 3; the next makes 11, giving two more.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < static_cast<size_t>(n)) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
    // Only the leftover bits, fewer than 5, are kept, so buffer stays under 13 bits and the shift
    // cannot overflow.
    buffer &= (1u << bits) - 1;
    if (out.size() == static_cast<size_t>(n)) break;
  }
  return out;
}

int64_t Hub::randomIndex(int64_t n) {
  // Zero or one choice needs no randomness.
  if (n <= 1) return 0;
  if (auto r = random->Index(n); r) return *r;
  // The first mover is no secret: the clock serves when the source fails.
  uint64_t ns = static_cast<uint64_t>(seedNow());
  // The clock's nanoseconds modulo n, still in [0, n).
  return static_cast<int64_t>(ns % static_cast<uint64_t>(n));
}

int64_t Hub::seedNow() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(clock->Now().time_since_epoch()).count();
}

// ---- Operations. ----

errors::Result<SessionView> Hub::CreateSession(std::string_view type, int64_t rounds,
                                               SessionPlayer host) {
  std::lock_guard lock(mu);  // released on every return below
  // The limit is checked before anything is made, so a full hub spends no random draws.
  if (static_cast<int64_t>(sessions.size()) >= cfg.Server.MaxSessions)
    return std::unexpected(protocol::ErrTooManySessions.Err());
  const protocol::Time now = clock->Now();

  auto s = std::make_shared<Session>();
  // Every random draw happens before the session is inserted, so any failure returns with the
  // registry unchanged.
  auto id = randomID("ses", 12);
  if (!id) return std::unexpected(id.error());
  s->ID = std::move(*id);
  s->Type = std::string(type);
  s->HostID = host.PlayerID;
  s->Rounds = clampRounds(rounds);
  // HostID was copied above, before host is moved into Players as the only seat.
  s->Players.push_back(std::move(host));
  s->MaxPlayers = cfg.Sessions.MaxPlayers;
  s->CreatedAt = now;
  s->Status = std::string(StatusWaiting);

  if (type == SessionPrivate) {
    auto token = random->Token(cfg.Sessions.InviteTokenLength);
    if (!token) return std::unexpected(token.error());
    auto code = randomTokenBase32(cfg.Sessions.JoinCodeLength);
    if (!code) return std::unexpected(code.error());
    s->InviteToken = std::move(*token);
    s->JoinCode = std::move(*code);  // the alphabet is upper case already
    // Invite expiry is creation time plus InviteTTL, converted to the Time duration.
    s->InviteUntil = now + std::chrono::duration_cast<protocol::Time::duration>(
                               cfg.Sessions.InviteTTL);
    std::string_view base = cfg.Server.PublicURL;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    s->InviteURL = std::string(base) + "/join/" + escapePathSegment(s->InviteToken);
  }

  sessions.emplace(s->ID, s);
  return SessionView{s, snapshotOf(*s)};
}

// Reads sessions without taking mu; JoinSession calls it with mu held. A join code matches a
// private session at any time, an invite token only while InviteUntil is set and now is before it;
// the first match in iteration order wins.
std::shared_ptr<Session> Hub::findSession(std::string_view sessionID, std::string_view joinCode,
                                          std::string_view inviteToken, protocol::Time now) {
  if (!sessionID.empty()) {
    // The identifier alone decides, whatever the session's type.
    auto it = sessions.find(std::string(sessionID));
    return it == sessions.end() ? nullptr : it->second;
  }
  for (const auto& [id, s] : sessions) {
    if (s->Type != SessionPrivate) continue;
    if (!joinCode.empty() && equalFoldJoinCode(joinCode, s->JoinCode)) return s;
    if (!inviteToken.empty() && equalSecret(inviteToken, s->InviteToken) && s->InviteUntil &&
        now < *s->InviteUntil)
      return s;
  }
  return nullptr;
}

errors::Result<SessionView> Hub::JoinSession(std::string_view sessionID,
                                             std::string_view joinCode,
                                             std::string_view inviteToken, SessionPlayer player) {
  std::lock_guard lock(mu);
  std::shared_ptr<Session> s = findSession(sessionID, joinCode, inviteToken, clock->Now());
  if (!s) return std::unexpected(protocol::ErrSessionNotFound.Err());
  // Only waiting or ready sessions accept players.
  if (s->Status != StatusWaiting && s->Status != StatusReady)
    return std::unexpected(protocol::ErrSessionClosed.Err());

  // A seated player joining again only moves its seat to the new connection.
  for (SessionPlayer& p : s->Players) {
    // A rejoin replaces only Client, leaving the rest of the seat and LobbyRevision as they were
    // and skipping the capacity check.
    if (p.PlayerID == player.PlayerID) {
      p.Client = player.Client;
      return SessionView{s, snapshotOf(*s)};
    }
  }
  if (static_cast<int64_t>(s->Players.size()) >= s->MaxPlayers)
    return std::unexpected(protocol::ErrSessionFull.Err());

  s->Players.push_back(std::move(player));
  // A player who gets no lobby slot is removed again, leaving Players and LobbyRevision unchanged.
  if (!ensureLobbySlotForPlayer(s.get(), s->Players.back())) {
    s->Players.pop_back();  // as it was before
    return std::unexpected(protocol::ErrNoFreeSlots.Err());
  }
  // The revision moves only when a new player is seated.
  ++s->LobbyRevision;
  return SessionView{s, snapshotOf(*s)};
}

std::vector<protocol::SessionSummary> Hub::PublicSessions(int64_t rating) {
  std::lock_guard lock(mu);
  std::vector<protocol::SessionSummary> out;
  out.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    if (s->Type != SessionPublic) continue;
    if (s->Status != StatusWaiting && s->Status != StatusReady) continue;
    out.push_back(sessionSummary(*s));
  }
  auto distance = [rating](const protocol::SessionSummary& x) -> uint64_t {
    // In unsigned arithmetic, so extreme ratings cannot overflow.
    uint64_t a = static_cast<uint64_t>(x.AverageRating), b = static_cast<uint64_t>(rating);
    return x.AverageRating >= rating ? a - b : b - a;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const protocol::SessionSummary& x, const protocol::SessionSummary& y) {
                     uint64_t dx = distance(x), dy = distance(y);
                     if (dx != dy) return dx < dy;
                     // Equal distances put the older session first; stable_sort keeps iteration
                     // order when both tie.
                     return x.CreatedAt < y.CreatedAt;
                   });
  return out;
}

size_t Hub::SessionCount() {
  std::lock_guard lock(mu);
  return sessions.size();
}

size_t Hub::QueueLength() {
  std::lock_guard lock(mu);
  return queue.size();
}

}  // namespace server
