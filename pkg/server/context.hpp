#pragma once
// The cancellation of the connection a call is made for. A connection raises its
// done flag when it closes; work that only that connection was waiting for is then
// given up instead of run.

#include <atomic>
#include <memory>

#include "errors/errors.hpp"

namespace server {

// The error of a call made under a cancelled Context.
inline const errors::Error ErrCanceled{"", "context canceled"};

// Holds the calling connection's done flag, shared with the connection (which is
// the only one to raise it). A null flag is never cancelled. Cheap to copy.
struct Context {
  std::shared_ptr<const std::atomic<bool>> Done;

  // True once the connection's done flag has been raised.
  bool Cancelled() const { return Done && Done->load(std::memory_order_acquire); }

  // A Context that is never cancelled: opening the store, tests, benchmarks.
  static Context Background() { return Context{}; }
};

}  // namespace server
