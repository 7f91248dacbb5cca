// loadgen: the load generator for the game endpoint. It opens many WebSocket
// connections over loopback and drives one scenario for a bounded time:
//
//   ping     C connections in a closed ping/pong loop: round trips per second,
//            latency p50/p99
//   connect  C connections that each say "hello" and hold: connections per
//            second and the server's resident memory per held connection
//   match    C/2 quick matches in which the player whose turn it is fires a shot
//            that cannot hurt anyone (angle 90, power 0: the shell lands on the
//            shooter, whose tank is never damaged): shots per second and the
//            shooter's fire -> shot_result latency p50/p99
//   relay    C/10 public sessions of ten players; after the host starts the
//            lobby game every player relays "online_game_command" in a closed
//            loop (the next one when its own copy comes back): deliveries per
//            second and delivery latency, from the send time carried in
//            "camera_x" to the arrival at each member
//
// With --pid it reads the server's user+system CPU time (/proc/PID/stat) before
// and after the measured window and reports CPU microseconds per operation, and
// for "connect" its VmRSS (/proc/PID/status). It prints one summary line and one
// "RESULT key=value ..." line. Every loop is bounded: the run stops by itself
// after the setup time-out plus the duration plus a short close.
//
// The generator speaks the wire format itself (minijson.hpp) and does not link
// the server's protocol library, so it can be built and tested on its own.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "histogram.hpp"
#include "minijson.hpp"
#include "procstat.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using loadgen::Histogram;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// ---- options ---------------------------------------------------------------

struct Options {
  std::string url = "ws://127.0.0.1:8765/game";
  std::string host, port, path;
  std::string scenario = "ping";
  int conns = 50;
  double duration = 10;      // seconds of the measured window (connect: how long to hold)
  int pid = 0;               // the server's process, for CPU and memory figures
  int threads = 1;           // generator threads, each with its own io_context
  int thinkMs = 0;           // pause before a connection's next operation
  int connectParallel = 128; // handshakes in progress at once
  double setupTimeout = 60;  // seconds allowed for connecting, hello and pairing
  int relayCommandTimeoutMs = 2000;  // a relay command whose copy never came back is resent
};

void usage() {
  std::fprintf(stderr,
               "usage: loadgen --url ws://127.0.0.1:PORT/game --scenario ping|connect|match|relay\n"
               "               [--conns N] [--duration SECONDS] [--pid SERVER_PID] [--threads N]\n"
               "               [--think-ms MS] [--connect-parallel N] [--setup-timeout SECONDS]\n"
               "  ping: N connections; connect: N connections; match: N/2 matches (N players);\n"
               "  relay: N/10 sessions of ten players. Loopback addresses only.\n");
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (a != "-h" && a != "--help") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "loadgen: %s needs a value\n", a.c_str());
        return std::nullopt;
      }
      v = argv[++i];
    }
    char* end = nullptr;
    auto num = [&](double lo, double hi) -> std::optional<double> {
      double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || d < lo || d > hi) {
        std::fprintf(stderr, "loadgen: %s must be a number in %g..%g\n", a.c_str(), lo, hi);
        return std::nullopt;
      }
      return d;
    };
    std::optional<double> d;
    if (a == "--url") o.url = v;
    else if (a == "--scenario") o.scenario = v;
    else if (a == "--conns") { if (!(d = num(1, 100000))) return std::nullopt; o.conns = int(*d); }
    else if (a == "--duration") { if (!(d = num(0, 3600))) return std::nullopt; o.duration = *d; }
    else if (a == "--pid") { if (!(d = num(0, 1 << 30))) return std::nullopt; o.pid = int(*d); }
    else if (a == "--threads") { if (!(d = num(1, 64))) return std::nullopt; o.threads = int(*d); }
    else if (a == "--think-ms") { if (!(d = num(0, 60000))) return std::nullopt; o.thinkMs = int(*d); }
    else if (a == "--connect-parallel") { if (!(d = num(1, 10000))) return std::nullopt; o.connectParallel = int(*d); }
    else if (a == "--setup-timeout") { if (!(d = num(1, 600))) return std::nullopt; o.setupTimeout = *d; }
    else { usage(); return std::nullopt; }
  }
  if (o.scenario != "ping" && o.scenario != "connect" && o.scenario != "match" && o.scenario != "relay") {
    std::fprintf(stderr, "loadgen: unknown scenario %s\n", o.scenario.c_str());
    return std::nullopt;
  }
  // ws://HOST:PORT/PATH, loopback only: this tool must never load another machine.
  std::string_view u = o.url;
  if (!u.starts_with("ws://")) {
    std::fprintf(stderr, "loadgen: --url must start with ws://\n");
    return std::nullopt;
  }
  u.remove_prefix(5);
  auto slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  o.path = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    std::fprintf(stderr, "loadgen: --url needs a port\n");
    return std::nullopt;
  }
  o.host = std::string(hostport.substr(0, colon));
  o.port = std::string(hostport.substr(colon + 1));
  if (o.host == "localhost") o.host = "127.0.0.1";
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(o.host, ec);
  if (ec || !ip.is_loopback()) {
    std::fprintf(stderr, "loadgen: only loopback addresses are allowed, got %s\n", o.host.c_str());
    return std::nullopt;
  }
  if (o.scenario == "match" && o.conns % 2) ++o.conns;
  if (o.scenario == "relay" && o.conns % 10) o.conns += 10 - o.conns % 10;
  return o;
}

// ---- /proc readings of the server ------------------------------------------

using loadgen::processCPUMicros;
using loadgen::processRSSKiB;

// ---- shared run state --------------------------------------------------------

enum Phase : int { kSetup = 0, kRun = 1, kStop = 2 };

struct Shared {
  Options opt;
  Clock::time_point epoch = Clock::now() - std::chrono::seconds(1);  // timestamps are never 0
  std::atomic<int> phase{kSetup};
  std::atomic<int64_t> ready{0};       // connections through the scenario's setup
  std::atomic<int64_t> failed{0};      // connections that failed or ended early
  std::atomic<int64_t> ops{0};         // completed operations in the window
  std::atomic<int64_t> deliveries{0};  // relay: messages received in the window
  std::atomic<int64_t> errors{0};      // "error" messages from the server
  std::atomic<int64_t> timeouts{0};    // relay commands resent after their copy never came
  std::atomic<int64_t> gameOvers{0};   // matches that ended (should not happen)
  std::mutex noteMu;
  std::vector<std::string> notes;  // the first few problems, for the report

  int64_t nowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count();
  }
  void note(std::string s) {
    std::lock_guard lock(noteMu);
    if (notes.size() < 8) notes.push_back(std::move(s));
  }
};

struct Worker;

// One relay session: a host and nine joiners, all on the same worker.
struct Session {
  std::string id;
  std::vector<std::shared_ptr<struct Conn>> members;  // members[0] is the host
  bool startSent = false;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Shared& sh;
  Worker& w;
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outq;
  bool writing = false;
  bool open = false;
  bool dead = false;

  std::string playerID;
  bool authed = false;
  bool counted = false;  // counted in sh.ready
  // One operation in flight per connection: the closed loop.
  bool inflight = false;
  int64_t sentAt = 0;
  int64_t seq = 0;

  // match and relay
  std::string matchID;
  int myIndex = -1;
  int current = -1;
  Session* session = nullptr;
  bool host = false;

  // Each worker runs its io_context on one thread, so a connection needs no strand.
  Conn(Shared& s, Worker& wk, asio::io_context& ioc) : sh(s), w(wk), ws(ioc) {}

  void send(std::string msg) {
    if (dead) return;
    outq.push_back(std::move(msg));
    if (!writing) {
      writing = true;
      asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
    }
  }
  static asio::awaitable<void> writer(std::shared_ptr<Conn> self) {
    while (!self->outq.empty() && !self->dead) {
      std::string m = std::move(self->outq.front());
      self->outq.pop_front();
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(m), nothrow);
      if (ec) {
        self->dead = true;
        break;
      }
    }
    self->writing = false;
  }
  void close() {
    dead = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void markReady() {
    if (!counted) {
      counted = true;
      sh.ready.fetch_add(1, std::memory_order_relaxed);
    }
  }
  bool running() const { return sh.phase.load(std::memory_order_relaxed) == kRun; }

  // Runs fn now, or after a think time when one is set.
  void next(void (Conn::*fn)());
  void after(int64_t delayUs, void (Conn::*fn)());
  bool phased = false;  // the paced start has been drawn

  void sendPing() {
    inflight = true;
    sentAt = sh.nowUs();
    send("{\"type\":\"ping\"}");
  }
  void sendHello() { send("{\"type\":\"hello\",\"data\":{\"protocol_version\":1}}"); }
  void fire() {
    if (inflight || matchID.empty() || current != myIndex || !running()) return;
    inflight = true;
    sentAt = sh.nowUs();
    send("{\"type\":\"fire\",\"data\":{\"match_id\":\"" + matchID +
         "\",\"weapon\":\"shell\",\"angle\":90,\"power\":0}}");
  }
  void relay() {
    if (inflight || matchID.empty() || !running()) return;
    inflight = true;
    sentAt = sh.nowUs();
    ++seq;
    send("{\"type\":\"online_game_command\",\"data\":{\"match_id\":\"" + matchID + "\",\"player_id\":\"" +
         playerID + "\",\"player_index\":" + std::to_string(std::max(myIndex, 0)) +
         ",\"kind\":\"aim\",\"command_sequence\":" + std::to_string(seq) +
         ",\"camera_x\":" + std::to_string(sentAt) + "}}");
  }
  void joinSession() {
    if (session && !session->id.empty() && authed && !host)
      send("{\"type\":\"join_session\",\"data\":{\"session_id\":\"" + session->id + "\"}}");
  }

  void kick();  // start of the measured window
  void tick();  // periodic check in the window
  void onOpen();
  void onMessage(std::string_view msg);
  void readState(const minijson::Value* state);

  static asio::awaitable<void> run(std::shared_ptr<Conn> self);
};

struct Worker {
  Shared& sh;
  asio::io_context ioc{1};
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Session>> sessions;
  Histogram hist;
  int opening = 0;  // handshakes in progress

  explicit Worker(Shared& s) : sh(s) {}
};

// Paced connections do not act in step: each starts at a random point of its first
// think time, and every think time is drawn from [T/2, 3T/2] (mean T). Fixed times
// started together would send the whole population's operations in bursts and
// measure the queue of a burst, not the server at that rate.
int64_t thinkJitterUs(int64_t meanUs, bool firstPhase) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  if (firstPhase) return std::uniform_int_distribution<int64_t>(0, meanUs)(gen);
  return std::uniform_int_distribution<int64_t>(meanUs / 2, meanUs * 3 / 2)(gen);
}

void Conn::after(int64_t delayUs, void (Conn::*fn)()) {
  auto t = std::make_shared<asio::steady_timer>(ws.get_executor(), std::chrono::microseconds(delayUs));
  t->async_wait([self = shared_from_this(), t, fn](boost::system::error_code ec) {
    if (!ec && !self->dead) ((*self).*fn)();
  });
}

void Conn::next(void (Conn::*fn)()) {
  if (sh.opt.thinkMs <= 0) {
    (this->*fn)();
    return;
  }
  after(thinkJitterUs(sh.opt.thinkMs * 1000LL, false), fn);
}

void Conn::kick() {
  if (dead) return;
  if (sh.opt.thinkMs > 0 && !phased) {
    phased = true;
    after(thinkJitterUs(sh.opt.thinkMs * 1000LL, true), &Conn::kick);
    return;
  }
  const auto& s = sh.opt.scenario;
  if (s == "ping") sendPing();
  else if (s == "match") fire();
  else if (s == "relay") relay();
}

void Conn::tick() {
  if (dead || !running()) return;
  if (sh.opt.scenario == "relay" && inflight && sh.nowUs() - sentAt > sh.opt.relayCommandTimeoutMs * 1000LL) {
    // The copy of our own command never came back (a broadcast the server
    // skipped): count it and keep the loop going.
    sh.timeouts.fetch_add(1, std::memory_order_relaxed);
    inflight = false;
    relay();
  }
}

void Conn::onOpen() {
  const auto& s = sh.opt.scenario;
  if (s == "ping") markReady();
  else sendHello();
}

void Conn::readState(const minijson::Value* state) {
  if (!state) return;
  if (auto* id = state->get("match_id"); id && !id->str().empty()) matchID = std::string(id->str());
  if (auto* players = state->get("players"); players && players->kind == minijson::Value::Kind::Array) {
    for (size_t i = 0; i < players->items.size(); ++i)
      if (auto* pid = players->items[i].get("id"); pid && pid->str() == playerID) myIndex = int(i);
  }
  if (auto* cur = state->get("current_player_index"); cur && cur->num()) current = int(*cur->num());
}

void Conn::onMessage(std::string_view msg) {
  std::string_view type = minijson::LeadingType(msg);
  bool inRun = running();
  if (type == "pong") {
    if (inflight) {
      inflight = false;
      if (inRun) {
        w.hist.add(sh.nowUs() - sentAt);
        sh.ops.fetch_add(1, std::memory_order_relaxed);
        next(&Conn::sendPing);
      }
    }
    return;
  }
  auto env = minijson::Parse(msg);
  if (!env) {
    sh.note("unreadable message: " + std::string(msg.substr(0, 120)));
    return;
  }
  const minijson::Value* data = env->get("data");
  const auto& s = sh.opt.scenario;

  if (type == "error") {
    sh.errors.fetch_add(1, std::memory_order_relaxed);
    std::string code = data && data->get("code") ? std::string(data->get("code")->str()) : "";
    std::string text = data && data->get("message") ? std::string(data->get("message")->str()) : "";
    sh.note("error " + code + ": " + text);
    if (s == "match" && inflight) inflight = false;  // a refused shot: wait for the next turn
    return;
  }
  if (type == "hello_ack") {
    if (auto* id = env->at({"data", "player_id"})) playerID = std::string(id->str());
    authed = true;
    if (s == "connect") markReady();
    else if (s == "match") send("{\"type\":\"quick_match\",\"data\":{}}");
    else if (s == "relay") {
      if (host) send("{\"type\":\"create_public_session\",\"data\":{\"rounds\":1}}");
      else joinSession();
    }
    return;
  }
  if (type == "session_created" && host && session) {
    if (auto* id = env->at({"data", "session", "id"})) session->id = std::string(id->str());
    for (auto& m : session->members) m->joinSession();
    return;
  }
  if ((type == "session_joined" || type == "session_updated") && host && session && !session->startSent) {
    auto* count = env->at({"data", "session", "player_count"});
    if (count && count->num() && *count->num() >= double(session->members.size())) {
      session->startSent = true;
      send("{\"type\":\"start_lobby_game\",\"data\":{\"session_id\":\"" + session->id + "\"}}");
    }
    return;
  }
  if (type == "match_found") {
    if (auto* id = env->at({"data", "match_id"}); id && !id->str().empty()) matchID = std::string(id->str());
    return;
  }
  if (type == "game_start" || type == "turn_start" || type == "state_update") {
    readState(data ? data->get("state") : nullptr);
    if (s == "match" && type != "game_start" && !matchID.empty()) {
      markReady();
      fire();
    } else if (s == "relay" && !matchID.empty()) {
      markReady();
    }
    return;
  }
  if (type == "shot_result") {
    const minijson::Value* result = data ? data->get("result") : nullptr;
    auto* shooter = result ? result->get("player_id") : nullptr;
    if (shooter && shooter->str() == playerID && inflight) {
      inflight = false;
      if (inRun) {
        w.hist.add(sh.nowUs() - sentAt);
        sh.ops.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (auto* nx = result ? result->get("next_player_index") : nullptr; nx && nx->num()) current = int(*nx->num());
    if (current == myIndex) next(&Conn::fire);
    return;
  }
  if (type == "online_game_command") {
    auto* cam = data ? data->get("camera_x") : nullptr;
    if (inRun && cam && cam->num()) {
      w.hist.add(sh.nowUs() - int64_t(*cam->num()));
      sh.deliveries.fetch_add(1, std::memory_order_relaxed);
    }
    auto* from = data ? data->get("player_id") : nullptr;
    if (from && from->str() == playerID && inflight) {
      inflight = false;
      if (inRun) sh.ops.fetch_add(1, std::memory_order_relaxed);
      next(&Conn::relay);
    }
    return;
  }
  if (type == "game_over") {
    sh.gameOvers.fetch_add(1, std::memory_order_relaxed);
    sh.note("game_over reached: a harmless shot ended a match");
    return;
  }
  // matchmaking_queued, lobby_update and the like need nothing.
}

asio::awaitable<void> Conn::run(std::shared_ptr<Conn> self) {
  auto& sh = self->sh;
  auto& w = self->w;
  ++w.opening;
  auto fail = [&](const char* what, const boost::system::error_code& ec) {
    sh.failed.fetch_add(1, std::memory_order_relaxed);
    sh.note(std::string(what) + ": " + ec.message());
  };
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(sh.opt.host), static_cast<unsigned short>(std::atoi(sh.opt.port.c_str())));
  auto& stream = beast::get_lowest_layer(self->ws);
  stream.expires_after(std::chrono::seconds(30));
  auto [cec] = co_await stream.async_connect(ep, nothrow);
  if (cec) {
    --w.opening;
    fail("connect", cec);
    co_return;
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  auto [hec] = co_await self->ws.async_handshake(sh.opt.host + ":" + sh.opt.port, sh.opt.path, nothrow);
  --w.opening;
  if (hec) {
    fail("handshake", hec);
    co_return;
  }
  stream.expires_never();
  self->ws.text(true);
  self->ws.read_message_max(64u << 20);  // match states grow with every crater
  self->open = true;
  self->onOpen();
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await self->ws.async_read(buf, nothrow);
    if (rec) {
      if (sh.phase.load() != kStop && !self->dead) fail("read", rec);
      break;
    }
    auto d = buf.data();
    self->onMessage(std::string_view(static_cast<const char*>(d.data()), d.size()));
    buf.consume(buf.size());
  }
  self->dead = true;
}

// Opens the worker's connections with a bounded number of handshakes at once,
// so the server's listen queue does not overflow.
asio::awaitable<void> launcher(Worker& w, int parallel) {
  asio::steady_timer t(w.ioc);
  for (auto& c : w.conns) {
    while (w.opening >= parallel) {
      if (w.sh.phase.load() == kStop) co_return;
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(nothrow);
    }
    asio::co_spawn(c->ws.get_executor(), Conn::run(c), asio::detached);
  }
}

asio::awaitable<void> ticker(Worker& w) {
  asio::steady_timer t(w.ioc);
  while (w.sh.phase.load() != kStop) {
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(nothrow);
    for (auto& c : w.conns) c->tick();
  }
}

// This process's own user+system CPU time in microseconds: when the generator
// itself uses a whole core per thread, the rates say more about it than the server.
int64_t selfCPUMicros() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  auto us = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string fmtUs(int64_t us) { return us < 0 ? "n/a" : std::to_string(us); }

std::string fmt(double v, int prec = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseArgs(argc, argv);
  if (!parsed) return 2;
  raiseFileLimit();
  {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur != RLIM_INFINITY && rlim_t(parsed->conns) + 64 > rl.rlim_cur)
      std::fprintf(stderr, "loadgen: warning: %d connections but only %llu descriptors\n", parsed->conns,
                   (unsigned long long)rl.rlim_cur);
  }
  Shared sh;
  sh.opt = *parsed;
  const Options& o = sh.opt;

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>(sh));
  if (o.scenario == "relay") {
    // A session's ten players share one worker, so they share its state without locks.
    for (int s = 0; s < o.conns / 10; ++s) {
      Worker& w = *workers[s % o.threads];
      auto sess = std::make_unique<Session>();
      for (int k = 0; k < 10; ++k) {
        auto c = std::make_shared<Conn>(sh, w, w.ioc);
        c->session = sess.get();
        c->host = k == 0;
        c->myIndex = k;
        sess->members.push_back(c);
        w.conns.push_back(c);
      }
      w.sessions.push_back(std::move(sess));
    }
  } else {
    for (int i = 0; i < o.conns; ++i) {
      Worker& w = *workers[i % o.threads];
      w.conns.push_back(std::make_shared<Conn>(sh, w, w.ioc));
    }
  }

  int64_t cpuStart = processCPUMicros(o.pid);
  int64_t rssStart = processRSSKiB(o.pid);
  if (o.pid > 0 && cpuStart < 0) {
    std::fprintf(stderr, "loadgen: cannot read /proc/%d: is the server running?\n", o.pid);
    return 1;
  }
  auto tStart = Clock::now();

  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  // Closes every connection, gives them 3 s to finish, then stops the workers.
  auto stopWorkers = [&] {
    for (auto& w : workers)
      asio::post(w->ioc, [w = w.get()] {
        for (auto& c : w->conns) c->close();
      });
    auto closeDeadline = Clock::now() + std::chrono::seconds(3);
    while (running.load() > 0 && Clock::now() < closeDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& w : workers) w->ioc.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  };
  for (auto& wp : workers) {
    Worker* w = wp.get();
    int parallel = std::max(1, o.connectParallel / o.threads);
    asio::co_spawn(w->ioc, launcher(*w, parallel), asio::detached);
    asio::co_spawn(w->ioc, ticker(*w), asio::detached);
    running.fetch_add(1);
    threads.emplace_back([w, &running] {
      w->ioc.run();
      running.fetch_sub(1);
    });
  }

  // Setup: wait until every connection is through its scenario's setup, or
  // the setup time-out, or nothing more can happen.
  const int64_t want = o.conns;
  auto setupDeadline = tStart + std::chrono::duration<double>(o.setupTimeout);
  while (Clock::now() < setupDeadline) {
    if (sh.ready.load() >= want || sh.ready.load() + sh.failed.load() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto tReady = Clock::now();
  int64_t ready = sh.ready.load();
  double setupSec = std::chrono::duration<double>(tReady - tStart).count();
  if (ready < want)
    std::fprintf(stderr, "loadgen: %" PRId64 " of %" PRId64 " connections ready after %.1fs (%" PRId64 " failed)\n",
                 ready, want, setupSec, sh.failed.load());

  std::string summary, result;
  auto base = [&](const std::string& extra) {
    result = "RESULT scenario=" + o.scenario + " conns=" + std::to_string(o.conns) + " ready=" +
             std::to_string(ready) + " failed=" + std::to_string(sh.failed.load()) + " threads=" +
             std::to_string(o.threads) + " think_ms=" + std::to_string(o.thinkMs) + extra;
  };

  if (o.scenario == "connect") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // let the server settle its buffers
    int64_t cpuEnd = processCPUMicros(o.pid);
    int64_t rssEnd = processRSSKiB(o.pid);
    double perSec = setupSec > 0 ? double(ready) / setupSec : 0;
    double rssPer = (rssStart >= 0 && rssEnd >= 0 && ready > 0) ? double(rssEnd - rssStart) / double(ready) : -1;
    double cpuPer = (cpuStart >= 0 && cpuEnd >= 0 && ready > 0) ? double(cpuEnd - cpuStart) / double(ready) : -1;
    summary = "connect: " + std::to_string(ready) + "/" + std::to_string(o.conns) + " held, " + fmt(perSec) +
              " conn/s, server RSS " + (rssPer < 0 ? "n/a" : fmt(rssPer, 2) + " KiB/conn") + " (" +
              std::to_string(rssStart) + " -> " + std::to_string(rssEnd) + " KiB), server CPU " +
              (cpuPer < 0 ? "n/a" : fmt(cpuPer) + " us/conn");
    base(" setup_s=" + fmt(setupSec, 3) + " conn_per_s=" + fmt(perSec) + " rss_start_kib=" +
         std::to_string(rssStart) + " rss_end_kib=" + std::to_string(rssEnd) + " rss_per_conn_kib=" +
         fmt(rssPer, 2) + " cpu_us_per_conn=" + fmt(cpuPer) + " errors=" + std::to_string(sh.errors.load()));
    // Hold the connections for the duration, as asked.
    auto holdEnd = Clock::now() + std::chrono::duration<double>(o.duration);
    while (Clock::now() < holdEnd && running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sh.phase.store(kStop);
  } else {
    int64_t cpu0 = processCPUMicros(o.pid);
    int64_t self0 = selfCPUMicros();
    auto t0 = Clock::now();
    sh.phase.store(kRun);
    for (auto& w : workers)
      asio::post(w->ioc, [w = w.get()] {
        for (auto& c : w->conns)
          if (c->open) c->kick();
      });
    auto end = t0 + std::chrono::duration<double>(o.duration);
    while (Clock::now() < end && running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sh.phase.store(kStop);
    auto t1 = Clock::now();
    int64_t cpu1 = processCPUMicros(o.pid);
    int64_t self1 = selfCPUMicros();
    double sec = std::chrono::duration<double>(t1 - t0).count();
    int64_t ops = sh.ops.load();
    double cpuPer = (cpu0 >= 0 && cpu1 >= 0 && ops > 0) ? double(cpu1 - cpu0) / double(ops) : -1;
    double cpuShare = (cpu0 >= 0 && cpu1 >= 0 && sec > 0) ? double(cpu1 - cpu0) / (sec * 1e6) : -1;
    double selfShare = sec > 0 ? double(self1 - self0) / (sec * 1e6) : 0;
    int64_t deliveries = sh.deliveries.load();
    double cpuPerDelivery =
        (cpu0 >= 0 && cpu1 >= 0 && deliveries > 0) ? double(cpu1 - cpu0) / double(deliveries) : -1;
    stopWorkers();
    Histogram all;
    for (auto& w : workers) all.merge(w->hist);
    int64_t p50 = all.quantile(0.50), p99 = all.quantile(0.99), p999 = all.quantile(0.999);
    std::string opName = o.scenario == "ping" ? "round trips" : o.scenario == "match" ? "shots" : "commands";
    double rate = sec > 0 ? double(ops) / sec : 0;
    std::string latName = o.scenario == "relay" ? "delivery" : o.scenario == "match" ? "shot_result" : "rtt";
    summary = o.scenario + ": " + std::to_string(ready) + "/" + std::to_string(o.conns) + " conns, " + fmt(sec, 2) +
              "s, " + std::to_string(ops) + " " + opName + " (" + fmt(rate) + "/s)";
    if (o.scenario == "relay")
      summary += ", " + std::to_string(deliveries) + " deliveries (" + fmt(sec > 0 ? double(deliveries) / sec : 0) +
                 "/s, server CPU " + (cpuPerDelivery < 0 ? "n/a" : fmt(cpuPerDelivery, 2) + " us each") + ")";
    summary += ", " + latName + " p50 " + fmtUs(p50) + " us p99 " + fmtUs(p99) + " us max " + fmtUs(all.max) +
               " us, server CPU " + (cpuPer < 0 ? "n/a" : fmt(cpuPer, 2) + " us/op") +
               (cpuShare < 0 ? "" : " (" + fmt(cpuShare * 100) + "% of a core)") + ", loadgen " +
               fmt(selfShare * 100) + "% of a core";
    base(" duration_s=" + fmt(sec, 3) + " ops=" + std::to_string(ops) + " ops_per_s=" + fmt(rate) +
         " deliveries=" + std::to_string(deliveries) + " deliveries_per_s=" +
         fmt(sec > 0 ? double(deliveries) / sec : 0) + " cpu_us_per_delivery=" + fmt(cpuPerDelivery, 3) + " p50_us=" + fmtUs(p50) + " p99_us=" + fmtUs(p99) +
         " p999_us=" + fmtUs(p999) + " max_us=" + fmtUs(all.max) + " server_cpu_us=" +
         std::to_string(cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1) + " cpu_us_per_op=" + fmt(cpuPer, 3) +
         " server_cores=" + fmt(cpuShare, 3) + " loadgen_cores=" + fmt(selfShare, 3) + " errors=" + std::to_string(sh.errors.load()) + " timeouts=" +
         std::to_string(sh.timeouts.load()) + " game_overs=" + std::to_string(sh.gameOvers.load()));
  }

  if (!threads.empty()) stopWorkers();

  std::printf("%s\n%s\n", summary.c_str(), result.c_str());
  {
    std::lock_guard lock(sh.noteMu);
    for (auto& n : sh.notes) std::fprintf(stderr, "loadgen: note: %s\n", n.c_str());
  }
  return ready > 0 ? 0 : 1;
}
