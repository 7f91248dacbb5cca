#include "server/server.hpp"

namespace server {

Server::Server(Config c, Store* s, Hub* h) : cfg(std::move(c)), store(s), hub(h) {}
Server::~Server() = default;

errors::Result<> Server::Run() { return errors::Fail("listener not built yet"); }

void Server::Shutdown() {}

std::unique_ptr<Server> New(Config cfg, Store* store, Hub* hub) {
  return std::make_unique<Server>(std::move(cfg), store, hub);
}

}  // namespace server
