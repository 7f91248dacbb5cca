#include <chrono>

#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/origin.hpp"
#include "server/server.hpp"

namespace server {

using namespace std::chrono_literals;

namespace {

// How long the closing handshake may take before the socket is simply closed.
constexpr auto closeTimeout = 5s;

// Gives a connection slot back on every way out, last of all, unless dismissed
// because another task took the slot over.
class SlotGuard {
 public:
  explicit SlotGuard(std::function<void()> release) : release(std::move(release)) {}
  ~SlotGuard() {
    if (release) release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  void dismiss() { release = nullptr; }

 private:
  std::function<void()> release;
};

}  // namespace

bool Server::acquireConnectionSlot() {
  if (maxConnections <= 0) return true;  // no counter: no limit
  int64_t taken = connSlots.load(std::memory_order_relaxed);
  while (taken < maxConnections) {
    if (connSlots.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Server::releaseConnectionSlot() {
  if (maxConnections <= 0) return;
  int64_t taken = connSlots.load(std::memory_order_relaxed);
  while (taken > 0) {
    if (connSlots.compare_exchange_weak(taken, taken - 1, std::memory_order_acq_rel)) return;
  }
}

asio::awaitable<bool> Server::handleGame(std::shared_ptr<HttpConn> hc, Request req) {
  auto writeTimeout = [this](beast::tcp_stream& s) {
    if (cfg.Server.WriteTimeout > Duration::zero())
      s.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.Server.WriteTimeout));
    else
      s.expires_never();
  };

  // Admission never waits: with every slot taken the request is refused at once.
  if (!acquireConnectionSlot()) {
    Response res{http::status::service_unavailable, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "too many connections\n";
    res.keep_alive(req.keep_alive() && !stopFlag.load(std::memory_order_acquire));
    res.prepare_payload();
    writeTimeout(hc->stream);
    auto [ec, n] = co_await http::async_write(hc->stream, res, nothrow);
    co_return !ec && res.keep_alive();
  }
  SlotGuard slot([this] { releaseConnectionSlot(); });

  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!originAllowed(origin, req[http::field::host], cfg.Server.AllowedOrigins)) {
    Response res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "request origin not allowed\n";
    res.keep_alive(false);
    res.prepare_payload();
    writeTimeout(hc->stream);
    co_await http::async_write(hc->stream, res, nothrow);
    co_return false;
  }

  // From here the socket belongs to the WebSocket; shutdown no longer touches it.
  hc->upgraded = true;
  Client::Socket ws(hc->stream.release_socket());
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = cfg.Server.WriteTimeout > Duration::zero()
                                 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.Server.WriteTimeout)
                                 : std::chrono::steady_clock::duration(closeTimeout);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  // No permessage-deflate: the default options leave it off. No subprotocol is echoed.
  ws.read_message_max(static_cast<std::uint64_t>(
      cfg.Server.WebSocketReadLimit > 0 ? cfg.Server.WebSocketReadLimit : 65536));
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(req, nothrow);
  if (aec) {
    // The WebSocket layer has already answered with its HTTP error.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    co_return false;
  }
  limits.handshake_timeout = std::chrono::steady_clock::duration(closeTimeout);
  ws.set_option(limits);

  auto client = std::make_shared<Client>(ioc, std::move(ws), cfg.Server.ErrorChannelTimeout);
  uint64_t id = 0;
  {
    std::lock_guard lock(connsMu);
    id = nextConnID++;
    clients.emplace(id, client);
  }
  asio::co_spawn(client->conn.get_executor(), client->writeLoop(client), asio::detached);
  // The slot goes with the connection to its own task; this task and the HTTP one
  // end now, and their frames, buffers and the upgrade request with them.
  slot.dismiss();
  asio::co_spawn(client->conn.get_executor(), serveClient(client, id), asio::detached);
  co_return false;
}

asio::awaitable<void> Server::serveClient(std::shared_ptr<Client> client, uint64_t id) {
  SlotGuard slot([this] { releaseConnectionSlot(); });
  // This frame lives as long as the connection, so it holds only what waiting for
  // the next message needs; handling and clean-up run in frames of their own.
  beast::flat_buffer buf;
  bool badJSON = false;
  for (;;) {
    auto [ec, n] = co_await client->conn.async_read(buf, nothrow);
    if (ec) break;  // peer closed, network failed, message too big (closed with 1009)
    if (!co_await handleMessage(*client, buf)) {
      badJSON = true;
      break;
    }
  }
  co_await closeClient(client, badJSON);
  std::lock_guard lock(connsMu);
  clients.erase(id);
}

asio::awaitable<bool> Server::handleMessage(Client& client, beast::flat_buffer& buf) {
  std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
  errors::Result<protocol::Envelope> env = protocol::DecodeEnvelope(text);
  // The buffer is given back after every message: most connections sit idle most
  // of the time, and a kept buffer would cost each of them its largest message.
  buf.consume(buf.size());
  buf.shrink_to_fit();
  if (!env) co_return false;
  errors::Result<> handled = co_await handleEnvelope(client, *env);
  if (!handled) {
    errors::Error err = std::move(handled.error());
    co_await client.enqueueError(std::move(err));
  }
  co_return true;
}

asio::awaitable<void> Server::closeClient(std::shared_ptr<Client> client, bool badJSON) {
  // Done first (the writer stops, waiting senders get "client_closed"), then the
  // closing handshake; the caller's slot comes back after this.
  client->raiseDone();
  if (client->conn.is_open()) {
    websocket::close_reason why = badJSON ? websocket::close_reason(websocket::close_code::bad_payload,
                                                                    "failed to unmarshal JSON")
                                          : websocket::close_reason(websocket::close_code::normal);
    // The close frame may have to wait behind a write to a peer that no longer
    // reads; past closeTimeout the socket is simply closed, so the slot comes back.
    asio::steady_timer limit(client->conn.get_executor(), closeTimeout);
    limit.async_wait([client](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) beast::get_lowest_layer(client->conn).close(ignored);
    });
    co_await client->conn.async_close(why, nothrow);
    limit.cancel();
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(client->conn).close(ignored);

  PlayerRecord who = client->player();
  if (!who.PlayerID.empty()) {
    // Only the matchmaking queue forgets the player; the seats in sessions stay for a
    // later hello or reconnect.
    if (hub != nullptr) hub->CancelQuickMatch(who.PlayerID);
  }
}

}  // namespace server
