// The session and lobby messages: each decodes its payload, calls one hub operation
// and tells the sender or the session's members. The hub decides everything about
// the session; a failed announcement never undoes its change.

#include "server/server.hpp"

namespace server {

asio::awaitable<errors::Result<>> Server::handleCreatePublicSession(Client& c,
                                                                    const protocol::Envelope& env) {
  co_return co_await createSession(c, env, SessionPublic);
}

asio::awaitable<errors::Result<>> Server::handleCreatePrivateSession(Client& c,
                                                                     const protocol::Envelope& env) {
  co_return co_await createSession(c, env, SessionPrivate);
}

// Shared by both create handlers. The session is created with the account's player, the sender
// alone gets SessionCreated, and a private session also gets an InviteCreated.
asio::awaitable<errors::Result<>> Server::createSession(Client& c, const protocol::Envelope& env,
                                                        std::string_view type) {
  errors::Result<protocol::CreateSession> req = protocol::Decode<protocol::CreateSession>(env.Data);
  if (!req) co_return std::unexpected(protocolError(protocol::ErrInvalidCreateSession));
  // The payload's display name is not used: the session shows the account's name.
  errors::Result<SessionView> view = hub->CreateSession(type, req->Rounds, c.sessionPlayer());
  if (!view) co_return std::unexpected(std::move(view.error()));

  protocol::SessionCreated created{view->Snap.Summary};
  errors::Result<> sent = co_await c.sendMessage(protocol::TypeSessionCreated, created);
  // If SessionCreated fails to send, no invite follows, but the session still exists.
  if (!sent || type != SessionPrivate) co_return sent;

  protocol::InviteCreated invite{view->Snap.ID, view->Snap.JoinCode, view->Snap.InviteURL,
                                 view->Snap.InviteUntil.value_or(protocol::Time{})};
  co_return co_await c.sendMessage(protocol::TypeInviteCreated, invite);
}

asio::awaitable<errors::Result<>> Server::handleJoinSession(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::JoinSession> req = protocol::Decode<protocol::JoinSession>(env.Data);
  if (!req) co_return std::unexpected(protocolError(protocol::ErrInvalidJoin));
  errors::Result<SessionView> view =
      hub->JoinSession(req->SessionID, req->JoinCode, req->InviteToken, c.sessionPlayer());
  if (!view) co_return std::unexpected(std::move(view.error()));

  protocol::SessionJoined joined{view->Snap.Summary};
  // Broadcast goes to every member, the joiner included, and is not awaited. If it fails, the
  // lobby update is skipped but the join is kept.
  errors::Result<> r = broadcast(view->Handle, protocol::TypeSessionJoined, joined);
  if (!r) co_return r;
  co_return co_await broadcastLobbyUpdate(view->Handle);
}

asio::awaitable<errors::Result<>> Server::handleReady(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::Ready> req = protocol::Decode<protocol::Ready>(env.Data);
  if (!req) co_return std::unexpected(protocolError(protocol::ErrInvalidReady));
  PlayerRecord who = c.player();
  errors::Result<Readied> readied = hub->SetReady(req->SessionID, who.PlayerID, req->Ready);
  if (!readied) co_return std::unexpected(std::move(readied.error()));
  // When the second player readies, the hub starts the match, and every member gets a start
  // message instead of an update.
  if (readied->Started) co_return broadcastSessionStart(readied->View);
  // The SessionJoined payload type is reused to carry the summary of a SessionUpdated message.
  protocol::SessionJoined updated{readied->View.Snap.Summary};
  co_return broadcast(readied->View.Handle, protocol::TypeSessionUpdated, updated);
}

asio::awaitable<errors::Result<>> Server::handleLeaveSession(Client& c, const protocol::Envelope&) {
  PlayerRecord who = c.player();
  std::vector<SessionView> left = hub->Leave(who.PlayerID);
  // The leaver is no longer among the receivers and gets no reply; a failed
  // delivery to someone else does not stop the others from hearing of it.
  for (const SessionView& v : left) {
    // Leave returns a session with status finished when leaving closes it, as with the last player
    // leaving a private lobby. The remaining members are told it closed instead of getting a lobby
    // update.
    if (v.Snap.Status == StatusFinished) {
      protocol::SessionJoined closed{v.Snap.Summary};
      (void)broadcast(v.Handle, protocol::TypeSessionClosed, closed);
      continue;
    }
    errors::Result<> r = co_await broadcastLobbyUpdate(v.Handle);
    (void)r;
  }
  co_return errors::Result<>{};
}

asio::awaitable<errors::Result<>> Server::handleListSessions(Client& c, const protocol::Envelope&) {
  PlayerRecord who = c.player();
  // The hub filters the public list using the requester's rating.
  protocol::SessionList list{hub->PublicSessions(who.Rating)};
  co_return co_await c.sendMessage(protocol::TypeSessionList, list);
}

asio::awaitable<errors::Result<>> Server::handleLobbyUpdate(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::LobbyUpdate> req = protocol::Decode<protocol::LobbyUpdate>(env.Data);
  if (!req || req->SessionID.empty()) co_return std::unexpected(protocolError(protocol::ErrInvalidLobbyUpdate));
  // The client's revision and controlled identifiers are not passed on: the hub
  // raises its own revision on every accepted update.
  PlayerRecord who = c.player();
  // A missing slot list reaches the hub as an empty list.
  std::vector<protocol::LobbySlot> slots = req->Slots.value_or(std::vector<protocol::LobbySlot>{});
  errors::Result<SessionView> view =
      hub->UpdateLobby(req->SessionID, who.PlayerID, slots, req->Rounds, req->Options);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return co_await broadcastLobbyUpdate(view->Handle);
}

asio::awaitable<errors::Result<>> Server::handleStartLobbyGame(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::StartLobbyGame> req = protocol::Decode<protocol::StartLobbyGame>(env.Data);
  if (!req || req->SessionID.empty()) co_return std::unexpected(protocolError(protocol::ErrInvalidLobbyStart));
  PlayerRecord who = c.player();
  errors::Result<SessionView> view = hub->StartLobbyGame(req->SessionID, who.PlayerID);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return co_await broadcastLobbyGameStart(*view);
}

asio::awaitable<errors::Result<>> Server::handleQuickMatch(Client& c, const protocol::Envelope&) {
  errors::Result<Quick> quick = hub->QuickMatch(c.sessionPlayer());
  if (!quick) co_return std::unexpected(std::move(quick.error()));
  // A pairing starts a session for both players at once. Otherwise only the sender hears that it
  // was queued.
  if (quick->Paired && quick->View) co_return broadcastSessionStart(*quick->View);
  protocol::Empty queued;
  co_return co_await c.sendMessage(protocol::TypeMatchmakingQueued, queued);
}

asio::awaitable<errors::Result<>> Server::handleCancelQuickMatch(Client& c, const protocol::Envelope&) {
  PlayerRecord who = c.player();
  // CancelQuickMatch returns nothing, so the sender is told it was cancelled even when it was not
  // queued.
  hub->CancelQuickMatch(who.PlayerID);
  protocol::Empty cancelled;
  co_return co_await c.sendMessage(protocol::TypeMatchmakingCancelled, cancelled);
}

}  // namespace server
