// The match messages: shots the server resolves, results reported by clients that
// ran the game, commands relayed between such clients, and the return of a client
// to a running match. The match is addressed by its identifier.

#include "server/broadcast.hpp"
#include "server/log.hpp"
#include "server/server.hpp"

namespace server {

asio::awaitable<errors::Result<>> Server::handleFire(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::FireCommand> cmd = protocol::Decode<protocol::FireCommand>(env.Data);
  if (!cmd) co_return std::unexpected(protocolError(protocol::ErrInvalidFireRequest));
  // An empty match identifier is left to the hub and the rules to refuse.
  std::string sessionID = findSessionForMatch(cmd->MatchID);
  PlayerRecord who = c.player();
  errors::Result<Fired> fired = hub->Fire(sessionID, who.PlayerID, *cmd);
  if (!fired) co_return std::unexpected(std::move(fired.error()));

  const SessionSnapshot& snap = fired->View.Snap;
  protocol::ShotResult shot{fired->Result, snap.Match};
  errors::Result<> r = broadcast(fired->View.Handle, protocol::TypeShotResult, shot);
  if (!r) co_return r;

  if (snap.Status != StatusFinished || snap.Match.WinnerID.empty() || snap.Players.size() != 2)
    co_return errors::Result<>{};
  std::string winner = snap.Match.WinnerID;
  std::string loser = snap.Players[0].PlayerID != winner ? snap.Players[0].PlayerID
                                                          : snap.Players[1].PlayerID;
  Store* st = store;
  auto record = [st, winner, loser](const Context& ctx) { return st->RecordWin(ctx, winner, loser); };
  // The match is over whether or not the shooter stays connected, so its result is
  // not tied to this connection's cancellation.
  Context ctx = Context::Background();
  errors::Result<> recorded = co_await storeCall(std::move(ctx), std::move(record));
  if (!recorded) Logf("record match result: " + recorded.error().Message);

  protocol::StateUpdate over;
  over.State = snap.Match;
  co_return broadcast(fired->View.Handle, protocol::TypeGameOver, over);
}

asio::awaitable<errors::Result<>> Server::handleMatchComplete(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::MatchComplete> req = protocol::Decode<protocol::MatchComplete>(env.Data);
  if (!req || req->MatchID.empty()) co_return std::unexpected(protocolError(protocol::ErrInvalidMatchResult));
  PlayerRecord who = c.player();
  std::map<std::string, int64_t> scores = req->Scores.value_or(std::map<std::string, int64_t>{});
  errors::Result<Completed> done = hub->CompleteMatch(req->MatchID, who.PlayerID, scores);
  if (!done) co_return std::unexpected(std::move(done.error()));

  // No winner: the match had been finished before and its result is not recorded again.
  if (!done->Winner.empty()) {
    Store* st = store;
    auto record = [st, winner = done->Winner, loser = done->Loser, ws = done->WinnerScore,
                   ls = done->LoserScore,
                   rounds = normalizedRounds(done->View.Snap.Match.TotalRounds)](const Context& ctx) {
      return st->RecordMatchResult(ctx, winner, loser, ws, ls, rounds);
    };
    Context ctx = Context::Background();  // as for a shot: the finished match is not undone
    errors::Result<> recorded = co_await storeCall(std::move(ctx), std::move(record));
    if (!recorded) Logf("record match result: " + recorded.error().Message);
  }

  protocol::StateUpdate over;
  over.State = done->View.Snap.Match;
  co_return broadcast(done->View.Handle, protocol::TypeGameOver, over);
}

asio::awaitable<errors::Result<>> Server::handleOnlineGameCommand(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::OnlineGameCommand> cmd = protocol::Decode<protocol::OnlineGameCommand>(env.Data);
  if (!cmd || cmd->MatchID.empty() || cmd->Kind.empty())
    co_return std::unexpected(protocolError(protocol::ErrInvalidOnlineGameCommand));
  std::optional<SessionView> view = findSessionForMatchState(cmd->MatchID);
  if (!view) co_return std::unexpected(protocolError(protocol::ErrMatchNotFound));
  PlayerRecord who = c.player();
  if (!sessionHasPlayer(view->Snap, who.PlayerID))
    co_return std::unexpected(protocolError(protocol::ErrNotInMatch));
  if (!sessionCanControlPlayerID(view->Snap, who.PlayerID, cmd->PlayerID))
    co_return std::unexpected(protocolError(protocol::ErrNotSlotController));
  // Relayed as the record holds it, to everyone seated, the sender included; the
  // server does not apply it to its own match state.
  co_return broadcast(view->Handle, protocol::TypeOnlineGameCommand, *cmd);
}

asio::awaitable<errors::Result<>> Server::handleReconnect(Client& c, const protocol::Envelope& env) {
  errors::Result<protocol::Reconnect> req = protocol::Decode<protocol::Reconnect>(env.Data);
  if (!req || req->MatchID.empty()) co_return std::unexpected(protocolError(protocol::ErrInvalidReconnect));
  errors::Result<SessionView> view = hub->Reconnect(req->MatchID, c.sessionPlayer());
  if (!view) co_return std::unexpected(std::move(view.error()));

  if (req->AfterSequence > 0) {
    errors::Result<bool> replayed = co_await sendSessionEventsAfter(view->Handle, c, req->AfterSequence);
    if (!replayed) co_return std::unexpected(std::move(replayed.error()));
    if (*replayed) co_return errors::Result<>{};
  }
  // Nothing to replay from, or the log no longer reaches back far enough.
  protocol::StateUpdate state;
  state.State = view->Snap.Match;
  co_return co_await c.sendMessage(protocol::TypeStateUpdate, state);
}

}  // namespace server
