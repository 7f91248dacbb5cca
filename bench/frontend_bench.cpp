// The front end's hot path: one "ping" round trip over loopback WebSocket against
// an in-process server (reading task, dispatcher, queue, writer).

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/server.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Binding port 0 lets the system choose an unused loopback port; the acceptor closes on return,
// leaving the port for the server to bind.
int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A server on a loopback port, without store or hub: enough for "ping".
struct LiveServer {
  // Declared before srv and runner, so it is already set when the constructor body builds the
  // address.
  int port = freePort();
  std::unique_ptr<server::Server> srv;
  std::thread runner;

  LiveServer() {
    server::Config cfg = server::DefaultConfig();
    cfg.Server.Address = "127.0.0.1:" + std::to_string(port);
    srv = server::New(cfg, nullptr, nullptr);
    runner = std::thread([this] { (void)srv->Run(); });
  }
  ~LiveServer() {
    srv->Shutdown();
    runner.join();
  }
};

void BM_PingRoundTrip(benchmark::State& state) {
  LiveServer live;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(live.port));
  // The server comes up on its own thread, so connecting is retried every 10 ms, giving up after
  // about 500 tries (roughly 5 s).
  for (int i = 0;; ++i) {
    boost::system::error_code ec;
    ws.next_layer().connect(ep, ec);
    if (!ec) break;
    if (i > 500) {
      state.SkipWithError("server did not come up");
      return;
    }
    // Closing after a failed attempt lets the next connect open a fresh socket.
    ws.next_layer().close();
    std::this_thread::sleep_for(10ms);
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/game");
  const std::string ping = R"({"type":"ping"})";
  beast::flat_buffer buf;
  // One iteration is one full round trip; consume empties the buffer so the next read does not
  // append to the last pong.
  for (auto _ : state) {
    ws.write(asio::buffer(ping));
    ws.read(buf);
    buf.consume(buf.size());
  }
  ws.close(websocket::close_code::normal);
}
// Real time is measured because most of the work runs on the server's thread, outside this
// thread's CPU time.
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
