#include "server/server.hpp"
#include "server/utf8.hpp"

namespace server {

namespace {

// Unicode white space, as trimmed from display names.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One character of text: where it starts, how many bytes it takes, its code point.
// A byte that starts no valid UTF-8 sequence is a character of its own.
struct Char {
  size_t Start;
  size_t Len;
  char32_t Code;
};

std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    UTF8Char c = decodeUTF8(s, i);
    out.push_back({i, c.Len, c.Valid ? c.Code : char32_t{0xFFFD}});
    i += c.Len;
  }
  return out;
}

constexpr size_t maxNameChars = 16;

}  // namespace

std::string validateName(std::string_view name) {
  std::vector<Char> chars = characters(name);
  size_t first = 0;
  size_t last = chars.size();
  while (first < last && isSpace(chars[first].Code)) ++first;
  while (last > first && isSpace(chars[last - 1].Code)) --last;
  if (first == last) return "Player";
  // The cut text keeps a blank at its end: it is not trimmed again.
  if (last - first > maxNameChars) last = first + maxNameChars;
  size_t from = chars[first].Start;
  size_t to = chars[last - 1].Start + chars[last - 1].Len;
  return std::string(name.substr(from, to - from));
}

asio::awaitable<errors::Result<>> Server::handleHello(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::Hello> hello = protocol::Decode<protocol::Hello>(env.Data);
  if (!hello) co_return std::unexpected(protocolError(protocol::ErrInvalidHello));
  if (hello->ProtocolVersion != protocol::ProtocolVersion)
    co_return std::unexpected(protocolError(protocol::ErrProtocolVersion));
  std::string name = validateName(hello->DisplayName);

  Store* st = store;
  auto authenticate = [st, id = hello->PlayerID, token = hello->PlayerToken,
                       name = std::move(name)](const Context& ctx) {
    return st->AuthenticateOrCreate(ctx, id, token, name);
  };
  Context ctx = c.context();  // named: GCC 12 mishandles temporaries in co_await arguments
  errors::Result<Authenticated> auth = co_await storeCall(std::move(ctx), std::move(authenticate));
  // A failed store call leaves the identity the connection had.
  if (!auth) co_return std::unexpected(std::move(auth.error()));

  PlayerRecord record = std::move(auth->Player);
  // The token goes out once, to the connection that made the account.
  std::string token = auth->Created ? record.Token : std::string();
  protocol::HelloAck ack{record.PlayerID, std::move(token), record.DisplayName, record.Rating, record.Score};
  c.setPlayer(std::move(record));

  // The player's seats deliver to this connection from now on.
  std::vector<SessionView> attached;
  if (hub != nullptr) attached = hub->AttachClient(ack.PlayerID, c.shared_from_this());

  errors::Result<> sent = co_await c.sendMessage(protocol::TypeHelloAck, ack);
  if (!sent) co_return sent;

  // A lobby gets its current state at once; a running match is caught up by the
  // client's own "reconnect".
  for (const SessionView& v : attached) {
    if (v.Snap.Status != StatusWaiting && v.Snap.Status != StatusReady) continue;
    errors::Result<> lobby = co_await sendLobbyUpdateToClient(v.Handle, c);
    if (!lobby) co_return lobby;
  }
  co_return errors::Result<>{};
}

asio::awaitable<errors::Result<>> Server::handleGetLeaderboard(Client& c, const protocol::Envelope& env) {
  // A payload that does not decode, or none at all, asks for the default limit.
  errors::Result<protocol::LeaderboardRequest> req = protocol::Decode<protocol::LeaderboardRequest>(env.Data);
  int64_t limit = req ? req->Limit : 0;
  Store* st = store;
  auto read = [st, limit](const Context& ctx) { return st->Leaderboard(ctx, limit); };
  Context ctx = c.context();
  errors::Result<std::vector<protocol::LeaderboardEntry>> entries =
      co_await storeCall(std::move(ctx), std::move(read));
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  protocol::Leaderboard board;
  // An empty table is written as "entries": null.
  if (!entries->empty()) board.Entries = std::move(*entries);
  co_return co_await c.sendMessage(protocol::TypeLeaderboard, board);
}

}  // namespace server
