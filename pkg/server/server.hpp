#pragma once
// The front end: the HTTP listener, WebSocket connections and the message dispatcher.
// This is the one header that includes Beast and Asio; the hub, the store and the
// rules never include it.
//
// Threads: one io_context run by one thread per core. Every TCP connection lives on a
// strand of its own; its reading task and its writer run there.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "errors/errors.hpp"
#include "protocol/messages.hpp"
#include "server/config.hpp"
#include "server/context.hpp"
#include "server/hub.hpp"
#include "server/persistence.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Asio completions as (error, values...) tuples instead of exceptions.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The error meant for a client: a machine-readable code and a short message.
errors::Error protocolError(std::string code, std::string message);
inline errors::Error protocolError(const protocol::ErrorText& e) { return e.Err(); }

// The trimmed display name: "Player" when nothing is left, else its first 16 code
// points (the cut is not trimmed again).
std::string validateName(std::string_view name);

// One outgoing WebSocket message: an encoded envelope with its final line feed.
// Shared, so that a broadcast is encoded once for all its receivers.
using Frame = std::shared_ptr<const std::string>;

// One WebSocket connection on "/game", made when the handshake succeeds and never
// reused. Sessions keep it (through shared_ptr) after it has closed.
//
// Thread safety: conn is used only on the connection's strand (the reading task and
// writeLoop). send is a concurrent channel: any thread may queue into it. done is
// atomic and raised once by the reading task. player is guarded by playerMu, and
// written whole, because other connections read it for lobby updates.
//
// The sends are coroutines: pass them named values, never temporaries built inside
// the co_await expression (GCC 12 can destroy such a temporary twice).
class Client : public std::enable_shared_from_this<Client> {
 public:
  // A bare socket below the WebSocket: the HTTP layer's timed stream is not needed
  // once upgraded, and its timers would cost every idle connection memory.
  using Socket = websocket::stream<tcp::socket>;
  static constexpr size_t QueueCapacity = 32;

  Client(std::shared_ptr<asio::io_context> ioc, Socket conn, Duration sendTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The waiting send of one envelope, unchanged: queued, or "client_slow" after
  // sendTimeout without room, or "client_closed" once the connection has ended.
  asio::awaitable<errors::Result<>> sendEnvelope(protocol::MessageType type, int64_t sequence,
                                                 std::string matchID, std::string data);

  // The waiting send of bytes already encoded (see sendEnvelope).
  asio::awaitable<errors::Result<>> sendFrame(Frame frame);

  // Wraps payload (no sequence, no match identifier) and sends it with the waiting
  // send; an encoding failure is returned and nothing is sent.
  template <protocol::Payload T>
  asio::awaitable<errors::Result<>> sendMessage(std::string_view type, const T& payload) {
    errors::Result<std::string> text = protocol::EncodeMessage(type, payload);
    if (!text) co_return std::unexpected(text.error());
    Frame frame = std::make_shared<const std::string>(std::move(*text));
    co_return co_await sendFrame(std::move(frame));
  }

  // Sends err as an "error" message: its own code, or "server_error" with its text
  // when it has none. A failure to queue it is dropped.
  asio::awaitable<void> enqueueError(errors::Error err);

  // The broadcast send: queues frame when there is room at once, never waits.
  // False when the queue is full or the connection has ended.
  bool trySend(const Frame& frame);

  // No error once a hello has succeeded; "unauthenticated" before.
  errors::Result<> requireAuth() const;

  // A copy of the account of this connection; empty PlayerID before hello.
  PlayerRecord player() const;
  // Publishes a new identity whole.
  void setPlayer(PlayerRecord p);

  // The seat this connection takes in a session: the identity of player(), not
  // ready, delivering to this connection.
  SessionPlayer sessionPlayer();

  // The cancellation of calls made for this connection: raised with done.
  Context context() const { return Context{done}; }
  bool isDone() const { return done->load(std::memory_order_acquire); }

 private:
  friend class Server;
  friend struct ClientTestPeer;  // unit tests reach the queue and done
  friend struct DispatchPeer;    // the dispatcher's fuzz target stands in for the socket

  // The only writer to conn: drains send until it is closed or a write fails.
  asio::awaitable<void> writeLoop(std::shared_ptr<Client> self);
  // Raises done and closes send: the writer stops, waiting senders get "client_closed".
  void raiseDone();

  // The queue keeps its frames in a list: it allocates nothing while empty, where the
  // default deque holds a block of 512 bytes for every connection from the start.
  template <class... Signatures>
  struct QueueTraits : asio::experimental::channel_traits<Signatures...> {
    template <class... Other>
    struct rebind {
      using other = QueueTraits<Other...>;
    };
    template <class Element>
    struct container {
      using type = std::list<Element>;
    };
  };
  using Channel = asio::experimental::basic_concurrent_channel<
      asio::any_io_executor, QueueTraits<>, void(boost::system::error_code, Frame)>;

  std::shared_ptr<asio::io_context> ioc;  // first: the I/O objects below need it alive
  Socket conn;
  Channel send;
  std::shared_ptr<std::atomic<bool>> done;
  Duration sendTimeout;

  mutable std::mutex playerMu;  // guards player
  PlayerRecord player_;
};

// Serves HTTP and WebSocket on the configured address. Holds its own copy of the
// configuration; the store and hub are shared and outlive it.
//
// Thread safety: Run is called once; Shutdown from any thread, any number of times.
// connSlots is atomic; the registries of open connections are guarded by connsMu;
// the acceptor and the sweep timer live on the control strand.
class Server {
 public:
  Server(Config cfg, Store* store, Hub* hub);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Shutdown is called (no error) or the listener fails (its error).
  errors::Result<> Run();

  // Starts the graceful shutdown; safe from any thread, more than once.
  void Shutdown();

  // A dispatcher case: decodes its payload, does its work, answers or fails.
  using Handler = asio::awaitable<errors::Result<>> (Server::*)(Client&, const protocol::Envelope&);

  // One row of the dispatcher's table.
  struct Route {
    std::string_view Type;
    bool NeedsAuth;
    Handler Handle;  // null: no case yet, answered "unknown_message" after the gate
  };

 private:
  // One plain HTTP connection. Every field is used on the connection's strand only.
  struct HttpConn {
    explicit HttpConn(tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}

    asio::any_io_executor ex;  // kept apart: stream is moved away by an upgrade
    beast::tcp_stream stream;
    bool idle = true;       // waiting for the first bytes of a request
    bool upgraded = false;  // the stream now belongs to a WebSocket Client
  };
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // ---- listener.cpp ----
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveHTTP(tcp::socket sock);
  asio::awaitable<void> cleanupLoop();
  // One sweep of expired sessions and queue entries; runs on the sweep task.
  void sweep();
  void finishServing(errors::Result<> result);
  void closeHTTP(bool force);
  void closeAll();
  Response healthz(const Request& req) const;

  // ---- invite_page.cpp ----
  Response handleJoinPage(const Request& req, std::string_view decodedPath) const;

  // ---- connection.cpp ----
  // Takes the request over: admission and handshake, then hands the connection to
  // its own task (serveClient), so that nothing of the HTTP exchange stays allocated.
  // Gives back true when the HTTP connection may serve another request.
  asio::awaitable<bool> handleGame(std::shared_ptr<HttpConn> hc, Request req);
  // The life of one WebSocket connection: the reading loop, then clean-up, and the
  // connection slot given back last.
  asio::awaitable<void> serveClient(std::shared_ptr<Client> client, uint64_t id);
  // Decodes and dispatches one message read into buf, then empties buf. False when
  // the message is not one JSON object (the connection then closes with 1007).
  asio::awaitable<bool> handleMessage(Client& client, beast::flat_buffer& buf);
  // Ends the connection: done, the closing handshake (1007 after bad JSON, else 1000),
  // and the matchmaking queue forgets the player.
  asio::awaitable<void> closeClient(std::shared_ptr<Client> client, bool badJSON);
  bool acquireConnectionSlot();
  void releaseConnectionSlot();

  // ---- dispatcher.cpp ----
  asio::awaitable<errors::Result<>> handleEnvelope(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handlePing(Client& c, const protocol::Envelope& env);

  // ---- handlers_account.cpp ----
  asio::awaitable<errors::Result<>> handleHello(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleGetLeaderboard(Client& c, const protocol::Envelope& env);

  // ---- handlers_session.cpp ----
  asio::awaitable<errors::Result<>> handleCreatePublicSession(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleCreatePrivateSession(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> createSession(Client& c, const protocol::Envelope& env,
                                                  std::string_view type);
  asio::awaitable<errors::Result<>> handleJoinSession(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleReady(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleLeaveSession(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleListSessions(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleLobbyUpdate(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleStartLobbyGame(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleQuickMatch(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleCancelQuickMatch(Client& c, const protocol::Envelope& env);

  // ---- handlers_match.cpp ----
  asio::awaitable<errors::Result<>> handleFire(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleMatchComplete(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleOnlineGameCommand(Client& c, const protocol::Envelope& env);
  asio::awaitable<errors::Result<>> handleReconnect(Client& c, const protocol::Envelope& env);

  // ---- broadcast.cpp ----
  // Records one message in the session's event log (numbered, stamped with the
  // match identifier) and offers the recorded bytes to every seated player's
  // connection without waiting. Fails only when the payload cannot be encoded;
  // then nothing is recorded or sent. A full queue or a closed connection only
  // makes that player miss the message, which stays in the log.
  template <protocol::Payload T>
  errors::Result<> broadcast(const std::shared_ptr<Session>& session, std::string_view type,
                             const T& payload) {
    errors::Result<std::string> data = protocol::EncodePayload(payload);
    if (!data) return std::unexpected(std::move(data.error()));
    broadcastData(session, type, *data);
    return {};
  }
  void broadcastData(const std::shared_ptr<Session>& session, std::string_view type,
                     std::string_view dataJSON);
  // Sends the logged events after sequence `after` to c with the waiting send. True
  // when that covered everything c missed (also when nothing was newer); false when
  // the log cannot cover the gap. The first failed send ends the replay with it.
  asio::awaitable<errors::Result<bool>> sendSessionEventsAfter(std::shared_ptr<Session> session,
                                                               Client& c, int64_t after);
  // "match_found", "game_start" and "turn_start", each broadcast, for a match the hub
  // started by itself; the first failure ends it.
  errors::Result<> broadcastSessionStart(const SessionView& view);
  // A "lobby_update" made for each seated player with a connection, in seat order,
  // with the waiting send; the first failure ends it.
  asio::awaitable<errors::Result<>> broadcastLobbyUpdate(std::shared_ptr<Session> session);
  // One "lobby_update" for c's own player, from a fresh copy of the session.
  asio::awaitable<errors::Result<>> sendLobbyUpdateToClient(std::shared_ptr<Session> session,
                                                            Client& c);
  // "match_found" broadcast, then "game_start" and "turn_start" made for each seated
  // player with a connection, in seat order, with the waiting send.
  asio::awaitable<errors::Result<>> broadcastLobbyGameStart(const SessionView& view);
  // The session whose match has this identifier (none without a hub), and its ID.
  std::optional<SessionView> findSessionForMatchState(std::string_view matchID);
  std::string findSessionForMatch(std::string_view matchID);

  // Runs fn(ctx) on the store's worker thread and resumes the calling coroutine on
  // its own executor with the result. SQLite never runs on an I/O thread.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, const Context&>> storeCall(Context ctx, F fn);

  static const std::vector<Route>& routes();

  friend struct DispatchPeer;  // the dispatcher's fuzz target calls handleEnvelope and sweep

  Config cfg;
  Store* store;
  Hub* hub;

  std::shared_ptr<asio::io_context> ioc;
  asio::strand<asio::io_context::executor_type> control;      // the acceptor, graceTimer
  asio::strand<asio::io_context::executor_type> sweepStrand;  // sweepTimer and the sweeps
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  // Taken WebSocket slots; admission never waits.
  std::atomic<int64_t> connSlots{0};
  int64_t maxConnections;

  std::optional<tcp::acceptor> acceptor;         // on control
  std::optional<asio::steady_timer> graceTimer;  // on control
  std::optional<asio::steady_timer> sweepTimer;  // on sweepStrand
  std::atomic<bool> stopFlag{false};             // raised once by Shutdown

  std::mutex stateMu;  // guards the fields below
  std::condition_variable stateCv;
  bool stopping = false;
  bool served = false;  // the listener has ended; result holds why
  errors::Result<> result;

  std::mutex connsMu;  // guards conns, clients and nextConnID
  uint64_t nextConnID = 0;
  std::unordered_map<uint64_t, std::weak_ptr<HttpConn>> conns;
  std::unordered_map<uint64_t, std::weak_ptr<Client>> clients;
};

std::unique_ptr<Server> New(Config cfg, Store* store, Hub* hub);

template <class F>
asio::awaitable<std::invoke_result_t<F&, const Context&>> Server::storeCall(Context ctx, F fn) {
  using R = std::invoke_result_t<F&, const Context&>;
  if (store == nullptr) co_return R(errors::Fail("store is not open"));
  auto ex = co_await asio::this_coro::executor;
  Store* st = store;
  auto init = [st, ex, ctx, fn = std::move(fn)](auto handler) mutable {
    // Submit takes a copyable job, so the handler is shared; the work guard keeps the
    // io_context running until the result is back.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto guard = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(ex);
    st->Submit([shared, guard, ex, ctx = std::move(ctx), fn = std::move(fn)]() mutable {
      auto out = std::make_shared<R>(fn(ctx));
      asio::post(ex, [shared, out]() mutable { std::move(*shared)(std::move(*out)); });
      guard->reset();
    });
  };
  R out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(init),
                                                                                 asio::use_awaitable);
  co_return out;
}

}  // namespace server
