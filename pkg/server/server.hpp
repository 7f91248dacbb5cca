#pragma once
// The front end: the HTTP listener, WebSocket connections and the message dispatcher.

#include <memory>

#include "errors/errors.hpp"
#include "server/config.hpp"

namespace server {

class Store;
class Hub;

// Serves HTTP and WebSocket on the configured address. Holds its own copy of the
// configuration; the store and hub are shared and outlive it.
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

 private:
  Config cfg;
  Store* store;
  Hub* hub;
};

std::unique_ptr<Server> New(Config cfg, Store* store, Hub* hub);

}  // namespace server
