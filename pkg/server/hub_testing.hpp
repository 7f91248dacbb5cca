#pragma once
// The fixture the hub's tests share: a hub on a settable clock and a random source
// that can be made to fail or to give fixed bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "server/hub.hpp"

namespace server::testing {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z, a whole second.
inline const protocol::Time T0 = protocol::Time(std::chrono::seconds(1767323045));

// The secure source by default; counts calls, fails from call number FailFrom on
// (0: never), and gives Fixed (repeated) instead of random bytes when it is set.
struct TestRandom : RandomSource {
  int Calls = 0;
  int FailFrom = 0;
  bool FailIndex = false;
  std::string Fixed;

  bool failNow() {
    ++Calls;
    return FailFrom > 0 && Calls >= FailFrom;
  }
  errors::Result<> Bytes(void* buf, size_t n) override {
    if (failNow()) return errors::Fail("read random source: broken");
    if (Fixed.empty()) return RandomSource::Bytes(buf, n);
    auto* p = static_cast<char*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = Fixed[i % Fixed.size()];
    return {};
  }
  errors::Result<std::string> Token(int64_t n) override {
    if (failNow()) return errors::Fail("read random source: broken");
    return RandomSource::Token(n);
  }
  errors::Result<int64_t> Index(int64_t n) override {
    if (FailIndex) return errors::Fail("read random source: broken");
    return RandomSource::Index(n);
  }
};

// A distinct connection pointer for identity checks; never dereferenced.
inline std::shared_ptr<Client> fakeClient() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<Client>(owner, reinterpret_cast<Client*>(owner.get()));
}

// prefix followed by n. Appended, not added: GCC 12 at -O3 misreads "p" + std::to_string(n)
// as an overlapping copy (-Wrestrict).
inline std::string numbered(std::string_view prefix, int64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

inline SessionPlayer player(std::string id, int64_t rating = 1000, std::string name = "") {
  if (name.empty()) name = "name-" + id;
  return SessionPlayer{std::move(id), std::move(name), rating, false, fakeClient()};
}

inline protocol::LobbySlot slot(int64_t index, std::string kind, std::string owner = "",
                                std::string name = "") {
  protocol::LobbySlot s;
  s.Index = index;
  s.Kind = std::move(kind);
  s.OwnerID = std::move(owner);
  s.Name = std::move(name);
  return s;
}

class HubTest : public ::testing::Test {
 protected:
  Config cfg = DefaultConfig();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
  std::shared_ptr<TestRandom> rnd = std::make_shared<TestRandom>();

  // Made on first use, so a test can change cfg before.
  Hub& hub() {
    if (!h) h = std::make_unique<Hub>(cfg, nullptr, clock, rnd);
    return *h;
  }

  // A session created by host and joined by the others, in order.
  SessionView lobby(std::string_view type, const std::vector<std::string>& ids) {
    auto v = hub().CreateSession(type, 3, player(ids.at(0)));
    EXPECT_TRUE(v.has_value());
    for (size_t i = 1; i < ids.size(); ++i) {
      auto j = hub().JoinSession(v->Snap.ID, "", "", player(ids[i]));
      EXPECT_TRUE(j.has_value()) << ids[i];
      v = std::move(j);
    }
    return *v;
  }

  // A running two-player match made by the queue: a is host and first player.
  SessionView paired(const std::string& a = "a", const std::string& b = "b") {
    EXPECT_TRUE(hub().QuickMatch(player(a)).has_value());
    auto q = hub().QuickMatch(player(b));
    EXPECT_TRUE(q.has_value() && q->Paired);
    return *q->View;
  }

  static void expectError(const errors::Error& e, std::string_view code, std::string_view msg) {
    EXPECT_EQ(e.Code, code);
    EXPECT_EQ(e.Message, msg);
  }

 private:
  std::unique_ptr<Hub> h;
};

}  // namespace server::testing
