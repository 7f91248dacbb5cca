// soak: a bounded mixed-traffic run against a server it starts itself (loopback only,
// a temporary config and database). Many clients each do random valid and invalid
// actions: hello (new and resumed), ping, malformed JSON, frames above the read limit,
// abrupt resets and orderly closes, joins of sessions that do not exist, quick
// matches, fire, reconnects with an old sequence number, the leaderboard; every tenth
// client instead plays private matches with another such client to a reported result,
// so that results are recorded while the others disrupt. At the end:
//
//   - the server still answers a fresh client's ping
//   - its resident memory came back near where it started once the clients left
//   - every reconnect that named a sequence got the events after it, consecutively
//     from after_sequence+1, or a "state_update"
//   - the database passes "PRAGMA integrity_check" (opened read-only after the stop)
//   - the leaderboard adds up: sum of wins == sum of losses, and
//     matches_played == wins + losses for every player
//
// It prints the figures and one "RESULT key=value ..." line and exits 1 when a check
// failed. Types the server does not handle yet are answered "unknown_message"; those
// are counted, not failed. Every loop is bounded by --seconds and --actions.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "gamecore/match.hpp"
#include "protocol/messages.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "minijson.hpp"
#include "procstat.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Texts the server must refuse with an error and go on.
const std::vector<std::string> kMalformed = {
    "{", "not json", "{\"type\":5}", "[]", "{\"type\":\"ping\",\"data\":", "null",
    "{\"type\":\"hello\",\"data\":{\"protocol_version\":\"x\"}}", "{\"type\":\"nope\"}",
    "{\"type\":\"fire\",\"data\":[1,2,3]}", "{\"type\":\"ping\"}{}"};

struct Options {
  std::string serverBin;
  int clients = 300;
  double seconds = 30;
  int actions = 5000;  // per client
  unsigned seed = 1;
  bool keep = false;   // keep the temporary folder
};

// ---- the server under test -----------------------------------------------------

int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool portOpen(int port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  return !ec;
}

struct ServerProc {
  pid_t pid = -1;
  int port = 0;
  fs::path dir, db;

  bool start(const Options& o) {
    char tmpl[] = "/tmp/korvane-soak-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    db = dir / "korvane.db";
    port = freePort();
    fs::path cfg = dir / "server.yaml";
    std::ofstream(cfg) << "server:\n  address: \"127.0.0.1:" << port << "\"\n  public_url: \"http://127.0.0.1:"
                       << port << "\"\n  max_connections: 100000\n  max_sessions: 1000\ndatabase:\n  driver: sqlite\n  path: \""
                       << db.string()
                       // Sessions outlive their players; a short life and a frequent sweep
                       // keep matches being made, and sessions expire while clients use them.
                       << "\"\nsessions:\n  max_session_lifetime: 10s\n  cleanup_interval: 1s\n";
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execl(o.serverBin.c_str(), o.serverBin.c_str(), "-config", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      if (portOpen(port)) return true;
    }
    return false;
  }
  // SIGTERM, then SIGKILL after a while; true when it ended by itself with status 0.
  bool stop() {
    if (pid <= 0) return false;
    kill(pid, SIGTERM);
    int st = 0;
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    pid = -1;
    return false;
  }
  std::string log() const {
    std::ifstream in(dir / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// ---- run state -------------------------------------------------------------------

struct Stats {
  std::atomic<int64_t> actions{0}, connects{0}, connectFailures{0}, hellos{0}, pongs{0},
      malformed{0}, oversize{0}, resets{0}, closes{0}, joins{0}, quickMatches{0}, fires{0}, duelsFinished{0},
      reconnects{0}, replays{0}, eventsMissed{0}, eventsRecovered{0}, stateUpdates{0},
      leaderboards{0}, unknownMessage{0}, serverErrors{0}, serverCloses{0}, timeouts{0},
      failures{0}, messages{0};
  std::mutex mu;
  std::map<std::string, int64_t> errorCodes;
  std::vector<std::string> notes;

  void error(std::string_view code) {
    std::lock_guard l(mu);
    ++errorCodes[std::string(code)];
  }
  void fail(std::string what) {
    ++failures;
    std::lock_guard l(mu);
    if (notes.size() < 20) notes.push_back(std::move(what));
  }
};

struct Shared {
  Options opt;
  int port = 0;
  Clock::time_point deadline;
  Stats st;
  std::mutex duelMu;
  std::string duelCode;  // a dueller's private session waiting for its opponent
};

using Ws = websocket::stream<beast::tcp_stream>;

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// One simulated player. It lives across its connections: the identity from the first
// hello_ack is resumed on the next connection, and the sequence last seen in each match
// is what a reconnect names.
struct Player {
  Shared& sh;
  int id;
  std::mt19937 rng;
  std::string playerID, token;
  std::map<std::string, int64_t> lastSeq;  // match -> highest sequence seen
  std::map<std::string, gamecore::MatchState> states;  // match -> latest state seen
  std::unique_ptr<Ws> ws;
  bool authed = false;

  Player(Shared& s, int i) : sh(s), id(i), rng(s.opt.seed * 7919u + static_cast<unsigned>(i)) {}

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  asio::awaitable<bool> connect() {
    auto ex = co_await asio::this_coro::executor;
    ws = std::make_unique<Ws>(ex);
    authed = false;
    beast::get_lowest_layer(*ws).expires_after(5s);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(sh.port));
    auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(ep, nothrow);
    if (!cec) {
      auto [hec] = co_await ws->async_handshake("127.0.0.1:" + std::to_string(sh.port), "/game", nothrow);
      if (!hec) {
        ++sh.st.connects;
        co_return true;
      }
    }
    ++sh.st.connectFailures;
    ws.reset();
    co_return false;
  }

  void drop(bool reset) {
    if (!ws) return;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    if (reset) sock.set_option(tcp::socket::linger(true, 0), ec);
    sock.close(ec);
    ws.reset();
  }

  asio::awaitable<bool> send(std::string_view text) {
    if (!ws) co_return false;
    beast::get_lowest_layer(*ws).expires_after(5s);
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text.data(), text.size()), nothrow);
    if (ec) {
      drop(false);
      co_return false;
    }
    co_return true;
  }

  // Records what every message says about matches and errors.
  void observe(const minijson::Value& v, std::string_view type, std::string_view text) {
    ++sh.st.messages;
    if (type == "error") {
      std::string_view code;
      if (auto* c = v.at({"data", "code"})) code = c->str();
      if (code == "unknown_message") ++sh.st.unknownMessage;
      else ++sh.st.serverErrors;
      sh.st.error(code);
      return;
    }
    if (type == "state_update") ++sh.st.stateUpdates;
    auto* mid = v.get("match_id");
    auto* seq = v.get("sequence");
    if (mid && seq && !mid->str().empty() && seq->num()) {
      auto s = static_cast<int64_t>(*seq->num());
      int64_t& last = lastSeq[std::string(mid->str())];
      if (s > last) last = s;
    }
    if (dueller()) keepState(type, text);
  }

  // Plays whole matches (duel) instead of random actions.
  bool dueller() const { return id % 10 == 0; }

  // The latest state of each match this client is in, read with the server's own
  // decoder (a few of the last matches only).
  void keepState(std::string_view type, std::string_view text) {
    if (type != "game_start" && type != "turn_start" && type != "shot_result" && type != "state_update" &&
        type != "game_over")
      return;
    auto env = protocol::DecodeEnvelope(text);
    if (!env) return;
    auto update = protocol::Decode<protocol::StateUpdate>(env->Data);
    if (!update || update->State.MatchID.empty()) return;
    if (update->State.Status == gamecore::StatusFinished) {
      states.erase(update->State.MatchID);
      return;
    }
    states[update->State.MatchID] = std::move(update->State);
    if (states.size() > 8) states.erase(states.begin());
  }


  // Reads one message within timeout; nullopt when the connection ended or timed out
  // (the connection is gone then).
  asio::awaitable<std::optional<std::pair<std::string, minijson::Value>>> next(
      std::chrono::milliseconds timeout, bool timeoutIsFault) {
    if (!ws) co_return std::nullopt;
    beast::get_lowest_layer(*ws).expires_after(timeout);
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws->async_read(buf, nothrow);
    if (ec) {
      if (ec == beast::error::timeout) {
        if (timeoutIsFault) {
          ++sh.st.timeouts;
          sh.st.fail("no answer within " + std::to_string(timeout.count()) + " ms");
        }
      } else {
        ++sh.st.serverCloses;
      }
      drop(false);
      co_return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buf.data());
    auto v = minijson::Parse(text);
    if (!v) {
      sh.st.fail("unreadable message: " + text.substr(0, 80));
      co_return std::nullopt;
    }
    std::string type(v->get("type") ? v->get("type")->str() : "");
    observe(*v, type, text);
    co_return std::make_pair(type, std::move(*v));
  }

  // Sends text and reads until a message of one of the wanted types (or "error")
  // arrives; gives its type, or "" when the connection ended.
  // (Two fixed parameters rather than a list: g++ 12 miscompiles a braced list in a co_await.)
  asio::awaitable<std::string> exchange(std::string text, std::string want1 = "", std::string want2 = "") {
    if (!co_await send(text)) co_return "";
    for (int i = 0; i < 64; ++i) {
      auto m = co_await next(10s, true);
      if (!m) co_return "";
      if (m->first == "error") co_return "error";
      if (!want1.empty() && (m->first == want1 || m->first == want2)) co_return m->first;
    }
    co_return "";
  }

  asio::awaitable<void> hello() {
    std::string data = "{\"protocol_version\":1";
    if (!playerID.empty() && pick(4) != 0)
      data += ",\"player_id\":" + jsonString(playerID) + ",\"player_token\":" + jsonString(token);
    else
      data += ",\"display_name\":\"soak" + std::to_string(id) + "\"";
    data += "}";
    if (!co_await send("{\"type\":\"hello\",\"data\":" + data + "}")) co_return;
    for (int i = 0; i < 64; ++i) {
      auto m = co_await next(10s, true);
      if (!m) co_return;
      if (m->first == "error") co_return;
      if (m->first == "hello_ack") {
        ++sh.st.hellos;
        authed = true;
        if (auto* p = m->second.at({"data", "player_id"})) playerID = p->str();
        if (auto* t = m->second.at({"data", "player_token"})) token = t->str();
        co_return;
      }
    }
  }

  asio::awaitable<void> reconnect() {
    ++sh.st.reconnects;
    std::string match = "mat_unknown" + std::to_string(pick(1000));
    int64_t after = 0;
    int64_t last = 0;
    if (!lastSeq.empty() && pick(4) != 0) {
      auto it = lastSeq.begin();
      std::advance(it, pick(static_cast<int>(lastSeq.size())));
      match = it->first;
      last = it->second;
      after = last > 0 ? pick(static_cast<int>(last)) : 0;
    }
    if (!co_await send("{\"type\":\"reconnect\",\"data\":{\"match_id\":" + jsonString(match) +
                       ",\"after_sequence\":" + std::to_string(after) + "}}"))
      co_return;
    // The replay: every event of this match from after+1 to the newest seen, or a
    // state_update. Live broadcasts of the same match may arrive in between (they are
    // fanned out after the lock, so their order against the replay is free), so the
    // check is that each number of the gap arrives, not their order.
    std::set<int64_t> gap;
    for (int64_t s = after + 1; s <= last; ++s) gap.insert(s);
    for (int i = 0; i < 4096 && !gap.empty(); ++i) {
      auto m = co_await next(last > 0 ? 1000ms : 10000ms, last == 0);
      if (!m) break;
      if (m->first == "error") co_return;  // an unknown match, or one that expired
      if (m->first == "state_update") co_return;
      auto* mid = m->second.get("match_id");
      auto* seq = m->second.get("sequence");
      if (!mid || mid->str() != match || !seq || !seq->num()) continue;
      if (gap.erase(static_cast<int64_t>(*seq->num()))) ++sh.st.eventsRecovered;
    }
    if (!gap.empty() && ws) {
      sh.st.eventsMissed += static_cast<int64_t>(gap.size());
      sh.st.fail("replay of " + match + " after " + std::to_string(after) + " lacked " +
                 std::to_string(gap.size()) + " events, first " + std::to_string(*gap.begin()));
    }
    ++sh.st.replays;
  }

  // Every tenth client plays whole matches against another such client: one opens a
  // private session and leaves its join code, the next one joins by it, both say
  // ready, and once the match starts the host reports a result it won. Shots seldom
  // end a two-player match (the tanks stand farther apart than a shell flies), so
  // reported results are what puts rows on the leaderboard while the other clients
  // disrupt. An opponent silent for 10 s ends the attempt.
  asio::awaitable<void> duel() {
    auto ex = co_await asio::this_coro::executor;
    while (Clock::now() < sh.deadline) {
      if (!ws && !co_await connect()) {
        asio::steady_timer t(ex, 100ms);
        co_await t.async_wait(nothrow);
        continue;
      }
      if (!authed) co_await hello();
      if (!ws || !authed) continue;
      ++sh.st.actions;
      states.clear();
      std::string code;
      {
        std::lock_guard lock(sh.duelMu);
        code.swap(sh.duelCode);
      }
      std::string request = code.empty()
                                ? "{\"type\":\"create_private_session\",\"data\":{\"rounds\":1}}"
                                : "{\"type\":\"join_session\",\"data\":{\"join_code\":" + jsonString(code) + "}}";
      if (!co_await send(request)) continue;
      bool readied = false;
      while (Clock::now() < sh.deadline) {
        auto m = co_await next(10s, false);
        if (!m) break;
        const std::string& type = m->first;
        if (type == "error" && !readied) break;
        if (type == "invite_created") {
          if (auto* c = m->second.at({"data", "join_code"})) {
            std::lock_guard lock(sh.duelMu);
            sh.duelCode = c->str();
          }
        }
        if (type == "session_joined" && !readied) {
          auto* sid = m->second.at({"data", "session", "id"});
          if (!sid || !co_await send("{\"type\":\"ready\",\"data\":{\"session_id\":" + jsonString(sid->str()) +
                                     ",\"ready\":true}}"))
            break;
          readied = true;
        }
        if (type == "game_over") {
          ++sh.st.duelsFinished;
          break;
        }
        if (type != "game_start" || !code.empty()) continue;  // the host reports
        auto st = states.begin();
        if (st == states.end() || st->second.Players.size() != 2) continue;
        std::string scores;
        for (const gamecore::Player& p : st->second.Players)
          scores += (scores.empty() ? "" : ",") + jsonString(p.ID) + ":" + (p.ID == playerID ? "3" : "1");
        if (!co_await send("{\"type\":\"match_complete\",\"data\":{\"match_id\":" + jsonString(st->first) +
                           ",\"scores\":{" + scores + "}}}"))
          break;
      }
      if (ws) drop(false);  // a fresh connection for the next match
    }
  }

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer stagger(ex, std::chrono::milliseconds(pick(1000)));
    co_await stagger.async_wait(nothrow);
    if (dueller()) co_await duel();
    for (int done = 0; done < sh.opt.actions && Clock::now() < sh.deadline; ++done) {
      if (!ws && !co_await connect()) {
        asio::steady_timer t(ex, 100ms);
        co_await t.async_wait(nothrow);
        continue;
      }
      ++sh.st.actions;
      int r = pick(100);
      if (!authed && r < 60) r = 0;  // most new connections say hello first
      if (r < 12) {
        co_await hello();
      } else if (r < 32) {
        if (co_await exchange("{\"type\":\"ping\"}", "pong") == "pong") ++sh.st.pongs;
      } else if (r < 40) {
        ++sh.st.malformed;
        co_await exchange(kMalformed[pick(static_cast<int>(kMalformed.size()))]);
      } else if (r < 42) {
        ++sh.st.oversize;
        if (co_await send(std::string(70000 + pick(50000), 'x'))) {
          // The server ends the connection; anything else is a fault.
          for (int i = 0; i < 64 && ws; ++i) {
            auto m = co_await next(10s, true);
            if (m && m->first == "error") continue;
          }
        }
        drop(false);
      } else if (r < 48) {
        ++sh.st.resets;
        if (pick(2) == 0 && co_await send("{\"type\":\"ping\"}")) {
          // Half a message, then the reset.
          std::string head = "\x81\xfe\x01\x00\x00\x00\x00\x00{\"type\":";
          asio::const_buffer b(head.data(), head.size());
          boost::system::error_code ec;
          asio::write(beast::get_lowest_layer(*ws).socket(), b, ec);
        }
        drop(true);
      } else if (r < 51) {
        ++sh.st.closes;
        beast::get_lowest_layer(*ws).expires_after(5s);
        co_await ws->async_close(websocket::close_code::normal, nothrow);
        drop(false);
      } else if (r < 60) {
        ++sh.st.joins;
        std::string sid = pick(2) ? "ses_" + std::to_string(rng()) : "expired-" + std::to_string(pick(100));
        co_await exchange("{\"type\":\"join_session\",\"data\":{\"session_id\":" + jsonString(sid) + "}}",
                          "session_joined", "lobby_update");
      } else if (r < 70) {
        ++sh.st.quickMatches;
        co_await exchange("{\"type\":\"quick_match\",\"data\":{}}", "matchmaking_queued", "match_found");
      } else if (r < 80) {
        ++sh.st.fires;
        std::string match = lastSeq.empty() ? "mat_none" : lastSeq.begin()->first;
        int angle = pick(180), power = pick(100);
        co_await exchange("{\"type\":\"fire\",\"data\":{\"match_id\":" + jsonString(match) +
                              ",\"weapon\":\"shell\",\"angle\":" + std::to_string(angle) +
                              ",\"power\":" + std::to_string(power) + "}}",
                          "shot_result");
      } else if (r < 92) {
        co_await reconnect();
      } else {
        if (co_await exchange("{\"type\":\"get_leaderboard\",\"data\":{}}", "leaderboard") == "leaderboard")
          ++sh.st.leaderboards;
      }
    }
    if (ws) {
      beast::get_lowest_layer(*ws).expires_after(5s);
      co_await ws->async_close(websocket::close_code::normal, nothrow);
      drop(false);
    }
  }
};

// ---- checks after the run --------------------------------------------------------

bool pingAnswered(int port) {
  try {
    asio::io_context ioc;
    Ws ws(ioc);
    beast::get_lowest_layer(ws).expires_after(5s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/game");
    ws.write(asio::buffer(std::string_view("{\"type\":\"ping\"}")));
    beast::flat_buffer buf;
    ws.read(buf);
    bool ok = minijson::LeadingType(beast::buffers_to_string(buf.data())) == "pong";
    ws.close(websocket::close_code::normal);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: soak --server-bin PATH [--clients N] [--seconds S] [--actions N] [--seed N] [--keep]\n");
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string v = argv[++i];
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    bool num = !v.empty() && *end == '\0' && d >= 0;
    if (a == "--server-bin") o.serverBin = v;
    else if (a == "--clients" && num && d >= 1 && d <= 20000) o.clients = static_cast<int>(d);
    else if (a == "--seconds" && num && d <= 86400) o.seconds = d;
    else if (a == "--actions" && num && d >= 1) o.actions = static_cast<int>(d);
    else if (a == "--seed" && num) o.seed = static_cast<unsigned>(d);
    else return std::nullopt;
  }
  if (o.serverBin.empty()) return std::nullopt;
  o.serverBin = fs::absolute(o.serverBin).string();  // the server runs in its own folder
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parseArgs(argc, argv);
  if (!opt) {
    usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  ServerProc srv;
  if (!srv.start(*opt)) {
    std::fprintf(stderr, "soak: the server did not start\n%s", srv.log().c_str());
    srv.stop();
    return 1;
  }
  Shared sh;
  sh.opt = *opt;
  sh.port = srv.port;
  std::this_thread::sleep_for(300ms);
  int64_t rssStart = loadgen::processRSSKiB(srv.pid);
  std::atomic<int64_t> rssPeak{rssStart};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      int64_t r = loadgen::processRSSKiB(srv.pid);
      if (r > rssPeak) rssPeak = r;
      std::this_thread::sleep_for(100ms);
    }
  });

  auto t0 = Clock::now();
  sh.deadline = t0 + std::chrono::milliseconds(static_cast<int64_t>(opt->seconds * 1000));
  {
    asio::io_context ioc;
    std::vector<std::unique_ptr<Player>> players;
    // A hard stop well after the deadline, in case some wait outlives its time-out.
    asio::steady_timer guard(ioc, sh.deadline - Clock::now() + 60s);
    guard.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      sh.st.fail("the clients did not finish in time");
      ioc.stop();
    });
    int remaining = opt->clients;
    for (int i = 0; i < opt->clients; ++i) {
      players.push_back(std::make_unique<Player>(sh, i));
      asio::co_spawn(ioc, players.back()->run(), [&](std::exception_ptr e) {
        if (e) sh.st.fail("a client ended with an exception");
        if (--remaining == 0) guard.cancel();
      });
    }
    ioc.run();
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  // After the clients left: the server answers, and its memory settles back.
  bool answers = pingAnswered(srv.port);
  int64_t rssEnd = loadgen::processRSSKiB(srv.pid);
  int64_t allowed = std::max<int64_t>(16 * 1024, (rssPeak - rssStart) / 2);
  for (int i = 0; i < 150 && rssEnd - rssStart > allowed; ++i) {
    std::this_thread::sleep_for(100ms);
    rssEnd = loadgen::processRSSKiB(srv.pid);
  }
  running = false;
  sampler.join();
  bool cleanStop = srv.stop();

  bool dbOK = false;
  std::string dbNote;
  int64_t players = 0, wins = 0, losses = 0, badRows = 0;
  try {
    SQLite::Database db(srv.db.string(), SQLite::OPEN_READONLY);
    dbNote = db.execAndGet("PRAGMA integrity_check").getString();
    SQLite::Statement q(db, "SELECT COUNT(*), COALESCE(SUM(wins),0), COALESCE(SUM(losses),0), "
                            "COALESCE(SUM(matches_played != wins + losses),0) FROM players");
    if (q.executeStep()) {
      players = q.getColumn(0).getInt64();
      wins = q.getColumn(1).getInt64();
      losses = q.getColumn(2).getInt64();
      badRows = q.getColumn(3).getInt64();
    }
    dbOK = dbNote == "ok";
  } catch (const std::exception& e) {
    dbNote = e.what();
  }

  Stats& s = sh.st;
  std::printf("soak: %d clients, %.1f s, %lld actions, %lld connects (%lld failed), %lld messages in\n",
              opt->clients, elapsed, (long long)s.actions, (long long)s.connects,
              (long long)s.connectFailures, (long long)s.messages);
  std::printf("  hello %lld, pong %lld, malformed %lld, oversize %lld, resets %lld, closes %lld, "
              "joins %lld, quick %lld, fire %lld, matches reported %lld, leaderboard %lld\n",
              (long long)s.hellos, (long long)s.pongs, (long long)s.malformed, (long long)s.oversize,
              (long long)s.resets, (long long)s.closes, (long long)s.joins, (long long)s.quickMatches,
              (long long)s.fires, (long long)s.duelsFinished, (long long)s.leaderboards);
  std::printf("  reconnect %lld (replays %lld, events recovered %lld, missed %lld, state_update %lld)\n",
              (long long)s.reconnects, (long long)s.replays, (long long)s.eventsRecovered,
              (long long)s.eventsMissed, (long long)s.stateUpdates);
  std::printf("  server: errors %lld, unknown_message %lld, closes %lld, timeouts %lld\n",
              (long long)s.serverErrors, (long long)s.unknownMessage, (long long)s.serverCloses,
              (long long)s.timeouts);
  for (auto& [code, n] : s.errorCodes) std::printf("    error %s: %lld\n", code.c_str(), (long long)n);
  std::printf("  RSS start %lld KiB, peak %lld KiB, end %lld KiB (allowed end %lld KiB)\n",
              (long long)rssStart, (long long)rssPeak.load(), (long long)rssEnd,
              (long long)(rssStart + allowed));
  std::printf("  database: integrity %s, %lld players, wins %lld, losses %lld, rows off %lld\n",
              dbNote.c_str(), (long long)players, (long long)wins, (long long)losses, (long long)badRows);

  std::vector<std::string> failed;
  if (!answers) failed.push_back("the server did not answer a ping after the run");
  if (rssEnd - rssStart > allowed) failed.push_back("resident memory did not come back");
  if (s.failures > 0) failed.push_back(std::to_string(s.failures.load()) + " client checks failed");
  if (!dbOK) failed.push_back("database integrity: " + dbNote);
  if (wins != losses || badRows != 0) failed.push_back("leaderboard does not add up");
  if (!cleanStop) failed.push_back("the server did not stop cleanly on SIGTERM");
  if (s.actions == 0 || s.pongs == 0) failed.push_back("no traffic got through");
  for (auto& n : s.notes) std::printf("  note: %s\n", n.c_str());
  for (auto& f : failed) std::printf("  FAILED: %s\n", f.c_str());
  std::printf("RESULT clients=%d seconds=%.1f actions=%lld rss_start_kib=%lld rss_peak_kib=%lld "
              "rss_end_kib=%lld events_recovered=%lld events_missed=%lld unknown_message=%lld "
              "timeouts=%lld failures=%zu\n",
              opt->clients, elapsed, (long long)s.actions, (long long)rssStart, (long long)rssPeak.load(),
              (long long)rssEnd, (long long)s.eventsRecovered, (long long)s.eventsMissed,
              (long long)s.unknownMessage, (long long)s.timeouts, failed.size());
  if (!failed.empty() || opt->keep) {
    std::printf("  server folder kept: %s\n", srv.dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(srv.dir, ec);
  }
  return failed.empty() ? 0 : 1;
}
