#include "server/server.hpp"

namespace server {

// The dispatcher's one table: every type a client may send, whether it needs a
// completed hello, and its case. Types are matched as exact bytes. A null case is a
// type whose handler is not written yet: it passes the gate and is then answered
// "unknown_message". Session cases live in handlers_session.cpp, match cases in
// handlers_match.cpp; adding one means filling its row here and nothing else.
const std::vector<Server::Route>& Server::routes() {
  static const std::vector<Route> table = {
      {protocol::TypePing, false, &Server::handlePing},
      {protocol::TypeHello, false, &Server::handleHello},
      {protocol::TypeGetLeaderboard, false, &Server::handleGetLeaderboard},
      {protocol::TypeCreatePublicSession, true, &Server::handleCreatePublicSession},
      {protocol::TypeCreatePrivateSession, true, &Server::handleCreatePrivateSession},
      {protocol::TypeJoinSession, true, &Server::handleJoinSession},
      {protocol::TypeReady, true, &Server::handleReady},
      {protocol::TypeLeaveSession, true, &Server::handleLeaveSession},
      {protocol::TypeListSessions, true, &Server::handleListSessions},
      {protocol::TypeLobbyUpdate, true, &Server::handleLobbyUpdate},
      {protocol::TypeStartLobbyGame, true, &Server::handleStartLobbyGame},
      {protocol::TypeQuickMatch, true, &Server::handleQuickMatch},
      {protocol::TypeCancelQuickMatch, true, &Server::handleCancelQuickMatch},
      {protocol::TypeFire, true, &Server::handleFire},
      {protocol::TypeMatchComplete, true, &Server::handleMatchComplete},
      {protocol::TypeOnlineGameCommand, true, &Server::handleOnlineGameCommand},
      {protocol::TypeReconnect, true, &Server::handleReconnect},
  };
  return table;
}

asio::awaitable<errors::Result<>> Server::handleEnvelope(Client& c, const protocol::Envelope& env) {
  for (const Route& r : routes()) {
    if (r.Type != env.Type) continue;
    // The gate comes before the payload is looked at, so a malformed payload from
    // an unauthenticated connection is still "unauthenticated".
    if (r.NeedsAuth) {
      errors::Result<> authed = c.requireAuth();
      if (!authed) co_return authed;
    }
    if (r.Handle == nullptr) break;
    asio::awaitable<errors::Result<>> run = (this->*r.Handle)(c, env);
    co_return co_await std::move(run);
  }
  co_return std::unexpected(protocolError(protocol::ErrUnknownMessage));
}

asio::awaitable<errors::Result<>> Server::handlePing(Client& c, const protocol::Envelope&) {
  // "pong" never changes: encoded once, shared by every connection, and queued
  // without a further coroutine when there is room.
  static const Frame pong = [] {
    protocol::Empty empty;
    errors::Result<std::string> text = protocol::EncodeMessage(protocol::TypePong, empty);
    return text ? std::make_shared<const std::string>(std::move(*text)) : Frame{};
  }();
  if (!pong) {
    protocol::Empty empty;
    co_return co_await c.sendMessage(protocol::TypePong, empty);
  }
  if (c.trySend(pong)) co_return errors::Result<>{};
  Frame frame = pong;
  co_return co_await c.sendFrame(std::move(frame));
}

}  // namespace server
