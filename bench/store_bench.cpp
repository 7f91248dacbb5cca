// The player store on a temporary database file: accounts created, hellos of
// returning players and results recorded per second, called directly and through
// the store's worker.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "server/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using server::Context;

// A store on a fresh file in its own folder, removed afterwards.
struct TempStore {
  // Unique folder made by mkdtemp; the destructor deletes it with everything inside, the database
  // file included.
  fs::path dir;
  std::unique_ptr<server::Store> store;

  TempStore() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must live in a writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    server::Config cfg = server::DefaultConfig();
    cfg.Database.Path = (dir / "korvane.db").string();
    auto s = server::OpenStore(cfg);
    if (!s) std::abort();
    store = std::move(*s);
  }
  ~TempStore() {
    // Closes the store before its folder is deleted, so its file is no longer in use when removed.
    store.reset();
    fs::remove_all(dir);
  }
  server::PlayerRecord newPlayer() {
    // Empty id and token ask for a new account; the record it returns carries the id and token
    // later hellos present.
    auto a = store->AuthenticateOrCreate(Context::Background(), "", "", "");
    if (!a) std::abort();
    return a->Player;
  }
};

void BM_CreateAccount(benchmark::State& state) {
  TempStore t;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // Each iteration adds one account, so the table keeps growing during the run.
    auto a = t.store->AuthenticateOrCreate(ctx, "", "", "Player");
    if (!a) state.SkipWithError(a.error().Message.c_str());
    benchmark::DoNotOptimize(a);
  }
  // One item per iteration turns the report into operations per second.
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because the cost is mostly file work that the benchmark thread's CPU time would
// not show.
BENCHMARK(BM_CreateAccount)->UseRealTime();

void BM_ReturningHello(benchmark::State& state) {
  TempStore t;
  const Context ctx = Context::Background();
  server::PlayerRecord p = t.newPlayer();
  for (auto _ : state) {
    // Created must stay false; if it were true, the known id and token were not recognised and a
    // new account was made.
    auto a = t.store->AuthenticateOrCreate(ctx, p.PlayerID, p.Token, "");
    if (!a || a->Created) state.SkipWithError("hello failed");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReturningHello)->UseRealTime();

void BM_RecordMatchResult(benchmark::State& state) {
  TempStore t;
  const Context ctx = Context::Background();
  server::PlayerRecord a = t.newPlayer(), b = t.newPlayer();
  bool flip = false;
  for (auto _ : state) {
    // Swaps winner and loser each iteration, so both players' records are updated in turn with the
    // same 3, 2, 5 arguments.
    flip = !flip;
    auto r = t.store->RecordMatchResult(ctx, flip ? a.PlayerID : b.PlayerID,
                                        flip ? b.PlayerID : a.PlayerID, 3, 2, 5);
    if (!r) state.SkipWithError(r.error().Message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordMatchResult)->UseRealTime();

// The way the front end calls: a job on the worker, its result handed back.
void BM_RecordWinThroughWorker(benchmark::State& state) {
  TempStore t;
  const Context ctx = Context::Background();
  server::PlayerRecord a = t.newPlayer(), b = t.newPlayer();
  for (auto _ : state) {
    std::promise<errors::Result<>> done;
    // done is captured by reference; waiting on its future before the iteration ends keeps it
    // alive, and the time includes the hand-off to the worker and back.
    t.store->Submit([&] { done.set_value(t.store->RecordWin(ctx, a.PlayerID, b.PlayerID)); });
    if (!done.get_future().get()) state.SkipWithError("record failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWinThroughWorker)->UseRealTime();

void BM_Leaderboard(benchmark::State& state) {
  TempStore t;
  const Context ctx = Context::Background();
  // 1000 players, so the top 50 is a real selection out of a larger table.
  for (int i = 0; i < 1000; ++i) t.newPlayer();
  for (auto _ : state) {
    auto l = t.store->Leaderboard(ctx, 50);
    if (!l || l->size() != 50) state.SkipWithError("leaderboard failed");
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Leaderboard)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
