#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/server.hpp"

namespace server {

using namespace std::chrono_literals;

errors::Error protocolError(std::string code, std::string message) {
  return errors::Error{std::move(code), std::move(message)};
}

Client::Client(std::shared_ptr<asio::io_context> io, Socket c, Duration timeout)
    : ioc(std::move(io)),
      conn(std::move(c)),
      send(conn.get_executor(), QueueCapacity),
      done(std::make_shared<std::atomic<bool>>(false)),
      // A configuration always has a positive time-out; a zero one means the default.
      sendTimeout(timeout > Duration::zero() ? timeout : Duration(250ms)) {}

Client::~Client() = default;

void Client::raiseDone() {
  done->store(true, std::memory_order_release);
  // close() alone wakes only a waiting receiver; cancel() first ends the senders
  // waiting for room (while the channel still knows they are senders). A sender
  // that slips in between is bounded by its own time-out and then sees done.
  send.cancel();
  send.close();
}

bool Client::trySend(const Frame& frame) {
  if (isDone()) return false;
  return send.try_send(boost::system::error_code{}, frame);
}

asio::awaitable<errors::Result<>> Client::sendFrame(Frame frame) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Client> self = shared_from_this();
  if (isDone()) co_return std::unexpected(protocolError(protocol::ErrClientClosed));
  if (send.try_send(boost::system::error_code{}, frame)) co_return errors::Result<>{};
  if (isDone()) co_return std::unexpected(protocolError(protocol::ErrClientClosed));

  // The queue is full: wait for room, at most sendTimeout. Closing the queue (done)
  // ends the wait with an error.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(sendTimeout));
  auto sendOp = send.async_send(boost::system::error_code{}, frame, nothrow);
  auto waitOp = timer.async_wait(nothrow);
  auto raced = co_await (std::move(sendOp) || std::move(waitOp));
  if (raced.index() == 0) {
    auto [ec] = std::get<0>(raced);
    if (!ec) co_return errors::Result<>{};
    co_return std::unexpected(protocolError(protocol::ErrClientClosed));
  }
  if (isDone()) co_return std::unexpected(protocolError(protocol::ErrClientClosed));
  co_return std::unexpected(protocolError(protocol::ErrClientSlow));
}

asio::awaitable<errors::Result<>> Client::sendEnvelope(protocol::MessageType type, int64_t sequence,
                                                      std::string matchID, std::string data) {
  protocol::Envelope env{std::move(type), sequence, std::move(matchID), std::move(data)};
  Frame frame = std::make_shared<const std::string>(protocol::EncodeEnvelope(env));
  co_return co_await sendFrame(std::move(frame));
}

asio::awaitable<void> Client::enqueueError(errors::Error err) {
  protocol::Error payload;
  if (err.Code.empty()) {
    payload.Code = std::string(protocol::CodeServerError);
    payload.Message = std::move(err.Message);
  } else {
    payload.Code = std::move(err.Code);
    payload.Message = std::move(err.Message);
  }
  // An error that cannot be queued in time is lost without further report.
  errors::Result<> sent = co_await sendMessage(protocol::TypeError, payload);
  (void)sent;
}

errors::Result<> Client::requireAuth() const {
  std::lock_guard lock(playerMu);
  if (player_.PlayerID.empty()) return std::unexpected(protocolError(protocol::ErrUnauthenticated));
  return {};
}

PlayerRecord Client::player() const {
  std::lock_guard lock(playerMu);
  return player_;
}

void Client::setPlayer(PlayerRecord p) {
  std::lock_guard lock(playerMu);
  player_ = std::move(p);
}

SessionPlayer Client::sessionPlayer() {
  PlayerRecord p = player();
  return SessionPlayer{std::move(p.PlayerID), std::move(p.DisplayName), p.Rating, false,
                       shared_from_this()};
}

asio::awaitable<void> Client::writeLoop(std::shared_ptr<Client> self) {
  (void)self;  // keeps the connection alive while the writer runs
  for (;;) {
    auto [ec, frame] = co_await send.async_receive(nothrow);
    // Closed: done is raised and whatever is still queued is dropped.
    if (ec || isDone() || !frame) co_return;
    conn.text(true);
    auto [wec, n] = co_await conn.async_write(asio::buffer(*frame), nothrow);
    if (wec) co_return;  // the reading task sees the failure on its side
  }
}

}  // namespace server
