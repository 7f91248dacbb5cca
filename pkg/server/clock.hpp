#pragma once
// The wall clock the hub reads its times from. Every creation time, invite deadline,
// queue age and match seed comes through one Clock, so tests move time instead of
// sleeping.

#include <chrono>
#include <mutex>

#include "protocol/messages.hpp"

namespace server {

// A source of the current wall-clock time (UTC). Implementations are safe for
// concurrent use.
struct Clock {
  virtual ~Clock() = default;
  virtual protocol::Time Now() = 0;
};

// The system's wall clock.
struct SystemClock final : Clock {
  protocol::Time Now() override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until told to move. Guarded by its own mutex, so a test
// may move it while another thread reads it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(protocol::Time start) : now(start) {}

  protocol::Time Now() override {
    std::lock_guard lock(m);
    return now;
  }
  void Set(protocol::Time t) {
    std::lock_guard lock(m);
    now = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(m);
    now += d;
  }

 private:
  std::mutex m;
  protocol::Time now;  // guarded by m
};

}  // namespace server
