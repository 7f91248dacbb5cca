// The hub's busiest operations on a full hub: 128 registered sessions and 256 queued
// players (the default limits). Target: each operation under 20 microseconds.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "server/hub.hpp"

namespace {

using server::Hub;
using server::SessionPlayer;

constexpr int kSessions = 128;
constexpr int kQueued = 256;

server::Config benchConfig() {
  server::Config cfg = server::DefaultConfig();
  cfg.Server.MaxSessions = 4 * kSessions;  // room for the sessions that pairings make
  cfg.Server.MaxQueueLength = kQueued;
  return cfg;
}

// prefix and n; appended rather than added, which GCC 12 misreads at -O3 (-Wrestrict).
std::string name(std::string_view prefix, int64_t n, std::string_view more = {}, int64_t m = -1) {
  std::string s(prefix);
  s += std::to_string(n);
  s += more;
  if (m >= 0) s += std::to_string(m);
  return s;
}

SessionPlayer seat(std::string id, int64_t rating = 1000) {
  return SessionPlayer{std::move(id), "Bench Player", rating, false, nullptr};
}

// A hub with kSessions private sessions, each with its host only, and a full queue of
// players whose ratings lie 1000 apart, so that none is in range of another.
struct FullHub {
  std::unique_ptr<Hub> hub = std::make_unique<Hub>(benchConfig(), nullptr);
  std::vector<std::string> ids;
  std::vector<std::string> codes;

  FullHub() {
    for (int i = 0; i < kSessions; ++i) {
      auto v = hub->CreateSession("private", 3, seat(name("host", i)));
      ids.push_back(v->Snap.ID);
      codes.push_back(v->Snap.JoinCode);
    }
    for (int i = 0; i < kQueued; ++i) (void)hub->QuickMatch(seat(name("q", i), i * 1000));
  }
};

// A new player joins; every session takes 9 joiners, then the hub is built again.
void joinBench(benchmark::State& state, bool byCode) {
  auto h = std::make_unique<FullHub>();
  int64_t n = 0;
  for (auto _ : state) {
    if (n == kSessions * 9) {
      state.PauseTiming();
      h = std::make_unique<FullHub>();
      n = 0;
      state.ResumeTiming();
    }
    const size_t target = static_cast<size_t>(n % kSessions);
    std::string id = name("joiner", n++);
    auto r = byCode ? h->hub->JoinSession("", h->codes[target], "", seat(std::move(id)))
                    : h->hub->JoinSession(h->ids[target], "", "", seat(std::move(id)));
    if (!r) state.SkipWithError(r.error().Message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_JoinSessionByID(benchmark::State& state) { joinBench(state, false); }
void BM_JoinSessionByCode(benchmark::State& state) { joinBench(state, true); }

// A seated player re-sends its human seat and a computer seat in a session of ten
// players with ten seats.
void BM_UpdateLobby(benchmark::State& state) {
  FullHub h;
  for (int s = 0; s < kSessions; ++s)
    for (int j = 1; j < 10; ++j)
      (void)h.hub->JoinSession(h.ids[static_cast<size_t>(s)], "", "",
                               seat(name("s", s, "p", j)));
  // Each session now has nine joiners at seats 0..8; joiner 1 holds seat 0 and adds 9.
  std::vector<std::vector<protocol::LobbySlot>> requests(kSessions);
  for (int s = 0; s < kSessions; ++s) {
    protocol::LobbySlot human;
    human.Index = 0;
    human.Kind = "human";
    human.Name = "Bench Player";
    protocol::LobbySlot bot = human;
    bot.Index = 9;
    bot.Kind = "computer";
    bot.ComputerID = 3;
    requests[static_cast<size_t>(s)] = {human, bot};
  }
  int64_t n = 0;
  for (auto _ : state) {
    const size_t s = static_cast<size_t>(n++ % kSessions);
    auto r = h.hub->UpdateLobby(h.ids[s], name("s", static_cast<int64_t>(s), "p", 1), requests[s], 5,
                                protocol::LobbyOptions{1, 1, 50, true});
    if (!r) state.SkipWithError(r.error().Message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// A requester pairs with the last queued player, so the walk visits every entry; after
// half the queue is paired away, the hub is built again.
void BM_QuickMatchPairing(benchmark::State& state) {
  auto h = std::make_unique<FullHub>();
  int left = kQueued;
  for (auto _ : state) {
    if (left == kQueued / 2) {
      state.PauseTiming();
      h = std::make_unique<FullHub>();
      left = kQueued;
      state.ResumeTiming();
    }
    --left;
    auto r = h->hub->QuickMatch(seat(name("r", left), int64_t{left} * 1000 + 50));
    if (!r || !r->Paired) state.SkipWithError("not paired");
    benchmark::DoNotOptimize(r);
  }
}

// The walk alone: nobody in range of a full queue, so the request is refused after
// visiting all 256 entries. The hub is unchanged, so no rebuild is needed.
void BM_QuickMatchQueueFull(benchmark::State& state) {
  FullHub h;
  for (auto _ : state) {
    auto r = h.hub->QuickMatch(seat("outsider", -100000));
    if (r) state.SkipWithError("queued");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_JoinSessionByID);
BENCHMARK(BM_JoinSessionByCode);
BENCHMARK(BM_UpdateLobby);
BENCHMARK(BM_QuickMatchPairing);
BENCHMARK(BM_QuickMatchQueueFull);

}  // namespace

BENCHMARK_MAIN();
