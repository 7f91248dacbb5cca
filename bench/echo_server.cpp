// echo_server: the least a WebSocket server on our stack can do per message, as
// the ceiling that the real server's "ping" path is measured against.
//
// Same shape as the real front end: one io_context run by one thread per core,
// TCP_NODELAY on every accepted socket, and per connection a reading coroutine
// plus a single writer coroutine that drains a concurrent_channel of capacity 32,
// both on the connection's strand. It answers "ping" with the exact pong bytes
// of the real server and "hello" with a fixed "hello_ack" (so the connect
// scenario of the load generator can hold connections); everything else is read
// and dropped. There is no JSON parsing: the difference to the real server is
// what decoding, dispatch and encoding cost.
//
// Usage: echo_server ADDRESS:PORT   (loopback addresses only)

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

const std::string kPong = "{\"type\":\"pong\",\"data\":{}}\n";
const std::string kHelloAck =
    "{\"type\":\"hello_ack\",\"data\":{\"player_id\":\"plr_echo\",\"display_name\":\"echo\","
    "\"rating\":1000,\"score\":0}}\n";

// The envelope type of a message, found by its leading bytes only. Clients of
// the benchmark write {"type":"..."} first; anything else counts as unknown.
std::string_view messageType(std::string_view msg) {
  constexpr std::string_view prefix = "{\"type\":\"";
  if (!msg.starts_with(prefix)) return {};
  msg.remove_prefix(prefix.size());
  auto end = msg.find('"');
  return end == std::string_view::npos ? std::string_view{} : msg.substr(0, end);
}

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, const std::string*)>;

struct Connection : std::enable_shared_from_this<Connection> {
  websocket::stream<beast::tcp_stream> ws;
  Channel send;  // the bounded send queue; its one consumer is writeLoop

  Connection(tcp::socket s, asio::strand<asio::io_context::executor_type> strand)
      : ws(std::move(s)), send(strand, 32) {}

  // The only writer of ws, so messages leave in the order they were queued.
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, msg] = co_await send.async_receive(nothrow);
      if (ec) co_return;  // closed by the reader
      auto [wec, n] = co_await ws.async_write(asio::buffer(*msg), nothrow);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(65536);
    auto [aec] = co_await ws.async_accept(nothrow);
    if (aec) co_return;
    ws.text(true);
    asio::co_spawn(ws.get_executor(), writeLoop(), asio::detached);
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, nothrow);
      if (ec) break;
      auto data = buf.data();
      std::string_view msg(static_cast<const char*>(data.data()), data.size());
      std::string_view type = messageType(msg);
      const std::string* reply = type == "ping" ? &kPong : type == "hello" ? &kHelloAck : nullptr;
      buf.consume(buf.size());
      if (!reply) continue;
      // The waiting send: room in the queue, as the real server's direct replies.
      if (!send.try_send(boost::system::error_code{}, reply)) {
        auto [sec] = co_await send.async_send(boost::system::error_code{}, reply, nothrow);
        if (sec) break;
      }
    }
    send.close();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

asio::awaitable<void> acceptLoop(asio::io_context& ioc, tcp::acceptor& acceptor) {
  for (;;) {
    auto strand = asio::make_strand(ioc);
    auto [ec, sock] = co_await acceptor.async_accept(strand, nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and similar: wait a little rather than spin.
      asio::steady_timer t(ioc, std::chrono::milliseconds(10));
      co_await t.async_wait(nothrow);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(sock), strand);
    asio::co_spawn(strand, c->run(), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS:PORT\n", argv[0]);
    return 2;
  }
  std::string addr = argv[1];
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "echo_server: address must be HOST:PORT\n");
    return 2;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  int port = std::atoi(addr.c_str() + colon + 1);
  if (ec || !ip.is_loopback() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "echo_server: need a loopback HOST:PORT, got %s\n", addr.c_str());
    return 2;
  }

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "echo_server: listen on %s: %s\n", addr.c_str(), ec.message().c_str());
    return 1;
  }
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ioc.stop();
  });
  asio::co_spawn(ioc, acceptLoop(ioc, acceptor), asio::detached);
  std::fprintf(stderr, "echo server listening on %s\n", addr.c_str());

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
