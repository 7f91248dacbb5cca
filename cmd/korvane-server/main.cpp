// korvane-server: reads the flags, the YAML configuration and the environment
// overrides, then serves until the first SIGINT or SIGTERM.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.hpp"
#include "entry.hpp"
#include "server/config.hpp"
#include "server/log.hpp"
#include "server/persistence.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  entry::ParsedFlags flags = entry::parseFlags(args);
  if (flags.Outcome != entry::FlagOutcome::Run) {
    std::fputs(flags.Stderr.c_str(), stderr);
    return flags.ExitCode();
  }
  if (flags.Values.Version) {
    // Nothing else runs: the configuration is not even read.
    std::fputs((buildinfo::String() + "\n").c_str(), stdout);
    return 0;
  }

  // Before any thread exists (the store and the server start their own), so that
  // all of them inherit the blocked mask and only the stop hook takes the signals.
  if (auto r = entry::StopHook::Block(); !r) server::Fatalf(r.error().Message);

  auto loaded = server::LoadConfig(flags.Values.Config);
  if (!loaded) server::Fatalf("load config: " + loaded.error().Message);
  server::Config cfg = std::move(*loaded);
  if (auto r = entry::applyOverrides(cfg, entry::processEnv()); !r)
    server::Fatalf(r.error().Message);

  // ---- player store ----
  auto opened = server::Store::OpenStore(cfg);
  if (!opened) server::Fatalf("open store: " + opened.error().Message);
  // From here on a normal exit closes the store (its result is ignored).
  std::unique_ptr<server::Store> owned = std::move(*opened);
  server::Store* store = owned.get();

  // ---- session hub: wired in with the hub ----
  // auto hub = server::NewHub(cfg, store);
  server::Hub* hub = nullptr;

  std::unique_ptr<server::Server> srv = server::New(cfg, store, hub);

  // Installed once the server exists: the first signal asks it to shut down. A
  // signal that came earlier was held pending by the blocked mask and is taken now.
  entry::StopHook hook;
  if (auto r = hook.Install([s = srv.get()] { s->Shutdown(); }); !r)
    server::Fatalf(r.error().Message);

  if (auto r = srv->Run(); !r) server::Fatalf(r.error().Message);

  hook.Remove();
  (void)store->Close();

  // Open WebSocket connections are not waited for: end the process now, without
  // running destructors that could block on them.
  std::fflush(nullptr);
  std::_Exit(0);
}
