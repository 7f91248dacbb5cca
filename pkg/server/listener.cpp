/*
 * Runs the server's HTTP front door. Run resolves and binds the address, starts the accept loop on
 * the control strand and the periodic sweep on its own strand, then runs one io thread per
 * hardware thread. It blocks until acceptLoop reports through finishServing. Each accepted socket
 * gets its own strand and a serveHTTP coroutine. That coroutine reads requests under per-phase
 * deadlines, hands game-route requests to handleGame and answers the rest itself. Shutdown sets
 * stopFlag, closes the acceptor and idle connections, and closes the remaining plain connections
 * after a grace period.
 */
#include <malloc.h>

#include <chrono>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/log.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"

namespace server {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;  // deadlines; server::Clock is the hub's wall clock

namespace {

// Header bytes a request may carry. Past this the parser fails with header_limit and the client
// gets a 431 before the connection closes.
constexpr size_t headerLimit = 8192;
// In-flight plain HTTP exchanges get this long after Shutdown before they are cut.
constexpr auto shutdownGrace = 5s;

// Sets the stream's deadline; a zero duration means none.
void expireAt(beast::tcp_stream& s, SteadyClock::time_point start, Duration d) {
  // A negative duration is treated like zero, so it also means no deadline.
  if (d <= Duration::zero())
    s.expires_never();
  else
    s.expires_at(start + std::chrono::duration_cast<SteadyClock::duration>(d));
}

std::string lowerFirst(std::string s) {
  // Only the first character, and only an ASCII capital, is lowered, so a library message reads as
  // the tail of the "address …: " sentence.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The listening endpoint of "host:port", ":port" (every interface) or "[::1]:port".
errors::Result<tcp::endpoint> resolveAddress(asio::io_context& ioc, const std::string& address) {
  // The last colon splits off the port, so an IPv6 literal keeps its inner colons. "[::1]:8080"
  // gives host "[::1]" and port "8080", and the brackets are then stripped to "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    // Every interface: the dual-stack wildcard when the machine has IPv6.
    boost::system::error_code ec;
    tcp::resolver r(ioc);
    // When the IPv6 wildcard does not resolve, the IPv4 wildcard is tried instead. A failure
    // reports the second attempt's error.
    auto res = r.resolve("::", port, tcp::resolver::passive, ec);
    if (!ec && !res.empty()) return res.begin()->endpoint();
    res = r.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec || res.empty()) return errors::Fail("address " + address + ": " + lowerFirst(ec.message()));
    return res.begin()->endpoint();
  }
  boost::system::error_code ec;
  tcp::resolver r(ioc);
  auto res = r.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || res.empty()) return errors::Fail("address " + address + ": " + lowerFirst(ec.message()));
  // Only the first resolved endpoint is used, so a name with several addresses listens on just
  // one.
  return res.begin()->endpoint();
}

}  // namespace

// Nothing starts here. control and sweepStrand are strands on the one io_context that Run later
// drives.
Server::Server(Config c, Store* s, Hub* h)
    : cfg(std::move(c)),
      store(s),
      hub(h),
      ioc(std::make_shared<asio::io_context>()),
      control(asio::make_strand(*ioc)),
      sweepStrand(asio::make_strand(*ioc)),
      maxConnections(cfg.Server.MaxConnections) {}

// Shutdown does nothing if already called. closeAll then reaches both plain and WebSocket
// connections. The timers are cancelled on the strands that own them, and dropping work lets run
// return once the handlers finish.
Server::~Server() {
  Shutdown();
  closeAll();
  asio::post(control, [this] {
    if (graceTimer) graceTimer->cancel();
  });
  asio::post(sweepStrand, [this] {
    if (sweepTimer) sweepTimer->cancel();
  });
  work.reset();
  // Give the closed connections a moment to finish their tasks, then stop.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(connsMu);
      if (conns.empty() && clients.empty()) break;
    }
    // Without threads, nothing would run the posted closes, so the wait is skipped. Otherwise it
    // lasts at most 200 × 10 ms, which is 2 s.
    if (threads.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Makes every run call return, so the joins below end even if connections remain.
  ioc->stop();
  for (std::thread& t : threads) t.join();
}

// Blocks the caller until serving ends. The result is whatever finishServing recorded first.
errors::Result<> Server::Run() {
  // The sweep starts first; it stays idle when the listener fails.
  asio::co_spawn(sweepStrand, cleanupLoop(), asio::detached);

  Logf("korvane server listening on " + cfg.Server.Address);
  {
    std::lock_guard lock(stateMu);
    // A Shutdown before Run makes Run return success without binding anything.
    if (stopping) return {};
  }

  errors::Result<tcp::endpoint> ep = resolveAddress(*ioc, cfg.Server.Address);
  if (!ep) return errors::Fail("listen tcp " + cfg.Server.Address + ": " + ep.error().Message);
  tcp::acceptor acc(control);
  boost::system::error_code ec;
  std::string step = "socket";
  acc.open(ep->protocol(), ec);
  if (!ec) {
    // Address reuse and dual-stack are best effort. Their errors are cleared, so only open, bind
    // and listen can fail, and step names which one did.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    // Only for the "::" wildcard: turning off v6-only also accepts IPv4 clients, as mapped
    // addresses.
    if (ep->address().is_v6() && ep->address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
    step = "bind";
    acc.bind(*ep, ec);
  }
  if (!ec) {
    step = "listen";
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return errors::Fail("listen tcp " + cfg.Server.Address + ": " + step + ": " + lowerFirst(ec.message()));
  // Stored only after listen succeeds. Shutdown closes it on the control strand.
  acceptor.emplace(std::move(acc));

  asio::co_spawn(control, acceptLoop(), asio::detached);
  // The work guard keeps run from returning while no handler is queued. The destructor resets it.
  work.emplace(ioc->get_executor());
  // hardware_concurrency may report 0, so at least one thread runs.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([io = ioc] { io->run(); });

  std::unique_lock lock(stateMu);
  stateCv.wait(lock, [this] { return served; });
  return result;
}

void Server::Shutdown() {
  {
    std::lock_guard lock(stateMu);
    if (stopping) return;
    stopping = true;
  }
  stopFlag.store(true, std::memory_order_release);
  asio::post(sweepStrand, [this] {
    if (sweepTimer) sweepTimer->cancel();
  });
  asio::post(control, [this] {
    // The listener closes at once; Run returns when acceptLoop sees it.
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    closeHTTP(false);
    // After shutdownGrace (5 s), the plain connections still open are closed regardless of state.
    // An error means the wait was cancelled, and then nothing more is done.
    graceTimer.emplace(control, shutdownGrace);
    graceTimer->async_wait([this](boost::system::error_code ec) {
      if (!ec) closeHTTP(true);
    });
  });
}

// Only the first outcome counts; later calls leave result untouched.
void Server::finishServing(errors::Result<> r) {
  std::lock_guard lock(stateMu);
  if (served) return;
  served = true;
  result = std::move(r);
  stateCv.notify_all();
}

asio::awaitable<void> Server::acceptLoop() {
  auto backoff = 5ms;
  for (;;) {
    // A new strand per connection serialises that connection's handlers without sharing a strand
    // with others.
    auto strand = asio::make_strand(*ioc);
    auto [ec, sock] = co_await acceptor->async_accept(strand, nothrow);
    if (ec) {
      // Once stopping, or when the acceptor was closed, the loop ends with success.
      if (stopFlag.load(std::memory_order_acquire) || ec == asio::error::operation_aborted) {
        finishServing({});
        co_return;
      }
      // Running out of descriptors passes; wait a little instead of failing.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        asio::steady_timer t(control, backoff);
        co_await t.async_wait(nothrow);
        // The backoff doubles (5, 10, 20 … ms) up to 1 s, and resets after the next successful
        // accept.
        backoff = std::min<decltype(backoff)>(backoff * 2, 1s);
        continue;
      }
      finishServing(errors::Fail("accept tcp " + cfg.Server.Address + ": " + lowerFirst(ec.message())));
      co_return;
    }
    backoff = 5ms;
    // A small reply must not wait for Nagle and delayed acknowledgements.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::any_io_executor ex = sock.get_executor();
    asio::co_spawn(ex, serveHTTP(std::move(sock)), asio::detached);
  }
}

Server::Response Server::healthz(const Request& req) const {
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "ok\n";
  return res;
}

namespace {

using Response = http::response<http::string_body>;

// Every plain-text reply carries nosniff, so browsers keep to the declared type.
Response plainResponse(http::status status, unsigned version, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

}  // namespace

// Keep-alive loop for one connection. conns holds it under id for closeHTTP and closeAll. buf
// carries bytes read past one request into the next, so pipelined requests are parsed without
// another read.
asio::awaitable<void> Server::serveHTTP(tcp::socket sock) {
  auto hc = std::make_shared<HttpConn>(std::move(sock));
  uint64_t id = 0;
  {
    std::lock_guard lock(connsMu);
    id = nextConnID++;
    conns.emplace(id, hc);
  }
  SteadyClock::time_point start = SteadyClock::now();
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (stopFlag.load(std::memory_order_acquire)) break;
    // The loop waits only when nothing is buffered; buffered bytes go straight to the parser.
    if (buf.size() == 0) {
      // Waiting for a request: the connection is idle, and shutdown closes it.
      hc->idle = true;
      // The first request's header must arrive within ReadHeaderTimeout of accept. Later requests
      // get IdleTimeout to begin, or ReadTimeout when IdleTimeout is unset.
      if (first)
        expireAt(hc->stream, start, cfg.Server.ReadHeaderTimeout);
      else
        expireAt(hc->stream, SteadyClock::now(),
                 cfg.Server.IdleTimeout > Duration::zero() ? cfg.Server.IdleTimeout : cfg.Server.ReadTimeout);
      auto [ec, n] = co_await hc->stream.async_read_some(buf.prepare(4096), nothrow);
      if (ec) break;
      buf.commit(n);
      // For later requests, the header and body deadlines count from their first bytes, not from
      // the previous reply.
      if (!first) start = SteadyClock::now();
    }
    hc->idle = false;
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    // Counted from start, so the whole header shares one ReadHeaderTimeout.
    expireAt(hc->stream, start, cfg.Server.ReadHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(hc->stream, buf, parser, nothrow);
    if (hec) {
      std::optional<Response> refusal;
      // Only an oversized or malformed header gets a reply. A socket error, a timeout or a stream
      // that ended mid-header closes the connection silently.
      if (hec == http::error::header_limit)
        refusal = plainResponse(http::status::request_header_fields_too_large, 11,
                                "431 Request Header Fields Too Large");
      else if (hec.category() == http::make_error_code(http::error::bad_method).category() &&
               hec != http::error::end_of_stream && hec != http::error::partial_message)
        refusal = plainResponse(http::status::bad_request, 11, "400 Bad Request");
      if (refusal) {
        refusal->keep_alive(false);
        refusal->prepare_payload();
        // When WriteTimeout is unset, the refusal falls back to a 5 s deadline rather than none.
        expireAt(hc->stream, SteadyClock::now(), cfg.Server.WriteTimeout > Duration::zero() ? cfg.Server.WriteTimeout : Duration(5s));
        co_await http::async_write(hc->stream, *refusal, nothrow);
      }
      break;
    }
    if (!parser.is_done()) {
      // The body shares ReadTimeout, counted from the same start as the header.
      expireAt(hc->stream, start, cfg.Server.ReadTimeout);
      auto [bec, bn] = co_await http::async_read(hc->stream, buf, parser, nothrow);
      if (bec) {
        if (bec == http::error::body_limit) {
          Response tooBig = plainResponse(http::status::payload_too_large, 11, "413 Request Entity Too Large");
          tooBig.keep_alive(false);
          tooBig.prepare_payload();
          co_await http::async_write(hc->stream, tooBig, nothrow);
        }
        break;
      }
    }
    Request req = parser.release();

    std::optional<Target> target = parseTarget(req.target());
    // handleGame reports whether this connection goes on serving HTTP requests.
    if (target && route(target->Path) == RouteKind::Game) {
      // The WebSocket does its own reading; the request buffer would otherwise be
      // held, empty, for the connection's whole life.
      if (buf.size() == 0) buf.shrink_to_fit();
      bool again = co_await handleGame(hc, std::move(req));
      if (!again) break;
      continue;
    }
    Response res;
    if (!target) {
      res = plainResponse(http::status::bad_request, req.version(), "400 Bad Request");
      req.keep_alive(false);
    } else {
      switch (route(target->Path)) {
        // Game requests were handed off above; this case falls through to the health reply.
        case RouteKind::Game:  // served above
        case RouteKind::Health:
          res = healthz(req);
          break;
        case RouteKind::JoinPage:
          res = handleJoinPage(req, target->Path);
          break;
        case RouteKind::JoinRedirect: {
          std::string location = "/join/";
          // The raw query is kept: query "t=x" gives Location "/join/?t=x".
          if (!target->RawQuery.empty()) location += "?" + target->RawQuery;
          res = Response{http::status::moved_permanently, req.version()};
          res.set(http::field::location, location);
          res.set(http::field::content_type, "text/html; charset=utf-8");
          res.body() = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
          break;
        }
        case RouteKind::NotFound:
          res = plainResponse(http::status::not_found, req.version(), "404 page not found\n");
          break;
      }
    }
    // Once stopping, every reply closes the connection. That is how Shutdown lets exchanges in
    // progress finish and then end.
    res.keep_alive(req.keep_alive() && !stopFlag.load(std::memory_order_acquire));
    res.prepare_payload();
    // prepare_payload has already set the length from the body. The body is emptied and the same
    // length is put back.
    if (req.method() == http::verb::head) {
      // The same header as for GET, without the body.
      size_t length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    // Here a zero WriteTimeout means no write deadline.
    expireAt(hc->stream, SteadyClock::now(), cfg.Server.WriteTimeout);
    auto [wec, wn] = co_await http::async_write(hc->stream, res, nothrow);
    if (wec || !res.keep_alive()) break;
  }
  // Upgraded connections are left open. A plain one sends its FIN first, so the peer reads the end
  // of the stream after the last reply.
  if (!hc->upgraded) {
    boost::system::error_code ignored;
    hc->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    hc->stream.close();
  }
  std::lock_guard lock(connsMu);
  conns.erase(id);
}

// With force false, only idle connections close; with force true, every connection that is not
// upgraded closes. Entries whose connection is gone are skipped, and each close runs on that
// connection's own executor.
void Server::closeHTTP(bool force) {
  std::lock_guard lock(connsMu);
  for (auto& [id, weak] : conns) {
    std::shared_ptr<HttpConn> hc = weak.lock();
    if (!hc) continue;
    asio::post(hc->ex, [hc, force] {
      // Exchanges in progress finish and then close (keep-alive is off once
      // stopping); idle connections close now.
      if (!hc->upgraded && (force || hc->idle)) hc->stream.close();
    });
  }
}

// Unlike closeHTTP, this also reaches WebSocket clients. It raises each client's done signal, then
// closes its lowest-layer socket on the client's executor.
void Server::closeAll() {
  std::lock_guard lock(connsMu);
  for (auto& [id, weak] : conns) {
    if (std::shared_ptr<HttpConn> hc = weak.lock())
      asio::post(hc->ex, [hc] {
        if (!hc->upgraded) hc->stream.close();
      });
  }
  for (auto& [id, weak] : clients) {
    if (std::shared_ptr<Client> c = weak.lock())
      asio::post(c->conn.get_executor(), [c] {
        c->raiseDone();
        boost::system::error_code ignored;
        beast::get_lowest_layer(c->conn).close(ignored);
      });
  }
}

// Ticks start one period after launch, with 60 s used when CleanupInterval is unset. With a 60 s
// step and next at 120, a sweep ending at 185 moves next to 180, then to 180 + (5/60 + 1) × 60 =
// 240.
asio::awaitable<void> Server::cleanupLoop() {
  Duration period = cfg.Sessions.CleanupInterval > Duration::zero() ? cfg.Sessions.CleanupInterval : Duration(60s);
  auto step = std::chrono::duration_cast<SteadyClock::duration>(period);
  sweepTimer.emplace(sweepStrand);
  SteadyClock::time_point next = SteadyClock::now() + step;
  for (;;) {
    if (stopFlag.load(std::memory_order_acquire)) co_return;
    sweepTimer->expires_at(next);
    auto [ec] = co_await sweepTimer->async_wait(nothrow);
    if (ec || stopFlag.load(std::memory_order_acquire)) co_return;
    sweep();
    // Missed ticks are dropped, not made up: the next tick is the next one ahead.
    next += step;
    SteadyClock::time_point now = SteadyClock::now();
    if (next <= now) next += ((now - next) / step + 1) * step;
  }
}

void Server::sweep() {
  // With no hub, only the memory trim runs.
  if (hub != nullptr) hub->CleanupExpired();
  // Expired sessions and closed connections leave free memory in the allocator's
  // arenas; give it back to the system, so that a server past a busy hour does not
  // stay at its peak. It walks only the free lists, once a sweep.
  malloc_trim(0);
}

std::unique_ptr<Server> New(Config cfg, Store* store, Hub* hub) {
  return std::make_unique<Server>(std::move(cfg), store, hub);
}

}  // namespace server
