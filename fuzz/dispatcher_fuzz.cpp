// Feeds arbitrary sequences of messages from three connections to one in-process server:
// the dispatcher, every handler, the hub and the store see whatever a confused or hostile
// client could send, in any order. There is no socket: a stand-in writer drains each
// connection's queue, so the waiting sends behave as they do with a peer that reads.
//
// Input, one step per line:
//   "a<text>", "b<text>", "c<text>"  a message from connection 0, 1 or 2
//   "X<k>"                            connection k vanishes; a fresh one takes its place
//   "W<n>"                            the clock moves n minutes on, then the expiry sweep
//   anything else                     a message from connection 0
// Inside a message "$S", "$J", "$V" and "$M" stand for the last session identifier, join
// code, invite token and match identifier the server sent anyone, and "$P<k>", "$T<k>" for
// the player identifier and token connection k was given, so that inputs reach past the
// identifiers the server draws at random.
//
// Checked beyond the sanitizers: every handler finishes, and every frame the server sends
// reads back as an envelope.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/clock.hpp"
#include "server/hub.hpp"
#include "server/persistence.hpp"
#include "server/server.hpp"

namespace server {

// Reaches what the real connection task does around the dispatcher.
struct DispatchPeer {
  static asio::awaitable<errors::Result<>> handle(Server& s, Client& c, const protocol::Envelope& env) {
    return s.handleEnvelope(c, env);
  }
  static void sweep(Server& s) { s.sweep(); }
  static void raiseDone(Client& c) { c.raiseDone(); }
  // Stands in for the writer: takes every frame until the queue is closed.
  static asio::awaitable<void> drain(std::shared_ptr<Client> c, std::vector<std::string>* out) {
    for (;;) {
      auto [ec, frame] = co_await c->send.async_receive(nothrow);
      if (ec) co_return;
      out->push_back(*frame);
    }
  }
};

}  // namespace server

namespace {

using namespace server;

// Draws from a generator seeded the same for every input, so a crash replays exactly.
struct SeededRandom : RandomSource {
  std::mt19937_64 gen{7};
  errors::Result<> Bytes(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(gen());
    return {};
  }
  errors::Result<std::string> Token(int64_t n) override {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int64_t i = 0; i < (n < 1 ? 16 : n); ++i) {
      auto b = static_cast<unsigned>(gen() & 0xff);
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
    return out;
  }
  errors::Result<int64_t> Index(int64_t n) override {
    return n <= 1 ? 0 : static_cast<int64_t>(gen() % static_cast<uint64_t>(n));
  }
};

// One database for the whole run, removed at exit.
struct SharedStore {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  Config cfg = DefaultConfig();

  SharedStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-dispatch-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    cfg.Database.Path = (dir / "fuzz.db").string();
    auto opened = OpenStore(cfg);
    if (!opened) std::abort();
    store = std::move(*opened);
    // One account made on the worker thread before any input runs: SQLite and the
    // digest library set up their lasting state there, which is not an input's leak.
    std::promise<void> primed;
    store->Submit([&] {
      Context ctx;
      (void)store->AuthenticateOrCreate(ctx, "", "", "prime");
      primed.set_value();
    });
    primed.get_future().wait();
  }
  ~SharedStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

SharedStore& shared() {
  static SharedStore s;
  return s;
}

// The value of "key":"..." in a frame, or empty.
std::string field(std::string_view frame, std::string_view key) {
  std::string pat = "\"";
  pat += key;
  pat += "\":\"";
  size_t at = frame.rfind(pat);
  if (at == std::string_view::npos) return {};
  size_t start = at + pat.size();
  size_t end = frame.find('"', start);
  return end == std::string_view::npos ? std::string() : std::string(frame.substr(start, end - start));
}

class World {
 public:
  World()
      : clock(std::make_shared<FakeClock>(protocol::Time(std::chrono::seconds(1767323045)))),
        hub(std::make_unique<Hub>(shared().cfg, shared().store.get(), clock,
                                  std::make_shared<SeededRandom>())),
        srv(New(shared().cfg, shared().store.get(), hub.get())) {
    for (size_t k = 0; k < conns.size(); ++k) open(k);
  }

  ~World() {
    for (Conn& c : conns) DispatchPeer::raiseDone(*c.client);
    ioc->run();
    srv.reset();
    hub.reset();
  }

  void step(std::string_view line) {
    if (line.size() >= 2 && line[0] == 'X') {
      vanish(static_cast<size_t>(line[1]) % conns.size());
    } else if (line.size() >= 2 && line[0] == 'W') {
      int minutes = 0;
      for (char ch : line.substr(1, 4))
        if (ch >= '0' && ch <= '9') minutes = minutes * 10 + (ch - '0');
      clock->Advance(std::chrono::minutes(minutes));
      DispatchPeer::sweep(*srv);
    } else if (!line.empty() && line[0] >= 'a' && line[0] <= 'c') {
      message(static_cast<size_t>(line[0] - 'a'), line.substr(1));
    } else {
      message(0, line);
    }
    collect();
  }

 private:
  struct Conn {
    std::shared_ptr<Client> client;
    std::vector<std::string> got;
    size_t seen = 0;
    std::string playerID, token;  // kept across a reopen: the account outlives its connection
  };

  void open(size_t k) {
    Conn& c = conns[k];
    c.client = std::make_shared<Client>(ioc, Client::Socket(asio::make_strand(*ioc)),
                                        shared().cfg.Server.ErrorChannelTimeout);
    c.got.clear();
    c.seen = 0;
    asio::co_spawn(*ioc, DispatchPeer::drain(c.client, &c.got), asio::detached);
  }

  // What the connection task does when a peer goes away, then a new connection.
  void vanish(size_t k) {
    Client& c = *conns[k].client;
    DispatchPeer::raiseDone(c);
    PlayerRecord who = c.player();
    if (!who.PlayerID.empty()) hub->CancelQuickMatch(who.PlayerID);
    ioc->poll();
    open(k);
  }

  std::string expand(std::string_view text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '$' || i + 1 >= text.size()) {
        out.push_back(text[i]);
        continue;
      }
      char what = text[i + 1];
      size_t k = i + 2 < text.size() ? static_cast<size_t>(text[i + 2]) % conns.size() : 0;
      switch (what) {
        case 'S': out += sessionID; break;
        case 'J': out += joinCode; break;
        case 'V': out += inviteToken; break;
        case 'M': out += matchID; break;
        case 'P': out += conns[k].playerID; ++i; break;
        case 'T': out += conns[k].token; ++i; break;
        default: out.push_back('$'); continue;
      }
      ++i;
    }
    return out;
  }

  void message(size_t k, std::string_view raw) {
    std::string text = expand(raw);
    errors::Result<protocol::Envelope> env = protocol::DecodeEnvelope(text);
    if (!env) {
      vanish(k);  // the connection closes on a message that is not one JSON object
      return;
    }
    std::shared_ptr<Client> c = conns[k].client;
    bool finished = false;
    auto run = [](Server& s, std::shared_ptr<Client> c, protocol::Envelope env,
                  bool& finished) -> asio::awaitable<void> {
      errors::Result<> handled = co_await DispatchPeer::handle(s, *c, env);
      if (!handled) co_await c->enqueueError(std::move(handled.error()));
      finished = true;
    };
    asio::co_spawn(*ioc, run(*srv, c, std::move(*env), finished), asio::detached);
    while (!finished)
      if (ioc->run_one() == 0) std::abort();  // a handler waits for something that never comes
    ioc->poll();
  }

  void collect() {
    for (Conn& c : conns) {
      for (; c.seen < c.got.size(); ++c.seen) {
        const std::string& frame = c.got[c.seen];
        // KORVANE_FUZZ_TRACE=1 prints what each connection receives, to read a crash input.
        static const bool trace = std::getenv("KORVANE_FUZZ_TRACE") != nullptr;
        if (trace) std::fprintf(stderr, "%c< %s", static_cast<char>('a' + (&c - conns.data())), frame.c_str());
        errors::Result<protocol::Envelope> env = protocol::DecodeEnvelope(frame);
        if (!env) std::abort();
        if (env->Type == protocol::TypeHelloAck) {
          c.playerID = field(frame, "player_id");
          if (std::string tok = field(frame, "player_token"); !tok.empty()) c.token = tok;
        }
        if (std::string v = field(frame, "session_id"); !v.empty()) sessionID = v;
        if (std::string v = field(frame, "session\":{\"id"); !v.empty()) sessionID = v;
        if (std::string v = field(frame, "join_code"); !v.empty()) joinCode = v;
        if (std::string v = field(frame, "invite_url"); !v.empty())
          inviteToken = v.substr(v.rfind('/') + 1);
        if (std::string v = field(frame, "match_id"); !v.empty()) matchID = v;
      }
    }
  }

  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<Server> srv;
  std::array<Conn, 3> conns;
  std::string sessionID, joinCode, inviteToken, matchID;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  World world;
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    size_t nl = in.find('\n');
    world.step(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  return 0;
}
