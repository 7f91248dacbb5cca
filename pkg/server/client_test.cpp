/*
 * Tests Client's outgoing queue, its time-out and its error payloads without a live connection.
 * ClientTestPeer reaches into the queue to take frames or raise done, standing in for the writer
 * that a real connection would run. Fixture builds clients on one io_context and fills the queue
 * to QueueCapacity, so the next send has to wait. Each test spawns the sending coroutine and then
 * drives the context with poll, run or run_for, which fixes the order between a waiting sender and
 * the queue changes made from the test.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace server {

// Reaches the queue of a Client without a socket behind it.
struct ClientTestPeer {
  static void raiseDone(Client& c) { c.raiseDone(); }
  // Takes at most one frame, which frees exactly one slot for a sender that is waiting for room;
  // false means the queue was empty.
  static bool take(Client& c) {
    bool got = false;
    c.send.try_receive([&](boost::system::error_code, Frame) { got = true; });
    return got;
  }
  static std::vector<std::string> drain(Client& c) {
    std::vector<std::string> out;
    // Pops frames in queue order until try_receive finds nothing left.
    while (c.send.try_receive([&](boost::system::error_code, Frame f) { out.push_back(*f); })) {
    }
    return out;
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  Frame frame = std::make_shared<const std::string>("{\"type\":\"pong\",\"data\":{}}\n");

  std::shared_ptr<Client> client(Duration timeout) {
    // The socket is never connected and no writeLoop runs, so queued frames stay in the queue
    // until the peer takes them.
    return std::make_shared<Client>(ioc, Client::Socket(asio::make_strand(*ioc)), timeout);
  }
  void fill(Client& c) {
    // After QueueCapacity frames the queue is full, so any further trySend returns false.
    for (size_t i = 0; i < Client::QueueCapacity; ++i) ASSERT_TRUE(c.trySend(frame));
  }
};

// With a 50ms time-out and nobody reading, sendFrame loses its race to the timer and reports
// client_slow instead of client_closed, because done is never raised.
TEST(ClientTest, FullQueueTimesOutAsSlow) {
  Fixture f;
  auto c = f.client(50ms);
  f.fill(*c);
  EXPECT_FALSE(c->trySend(f.frame));  // broadcasts skip a full queue

  std::optional<errors::Result<>> got;
  Clock::duration took{};
  auto send = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    got = co_await c->sendFrame(f.frame);
    took = Clock::now() - start;
  };
  asio::co_spawn(*f.ioc, send(), asio::detached);
  // run returns once the timer has fired and the coroutine has finished, since nothing else is
  // pending.
  f.ioc->run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), (errors::Error{"client_slow", "client is not reading messages"}));
  EXPECT_GE(took, 50ms);
}

TEST(ClientTest, WaitingSenderGetsRoomOrClosed) {
  Fixture f;
  auto c = f.client(5s);
  f.fill(*c);

  // Room appears: the waiting send queues its envelope.
  std::optional<errors::Result<>> first;
  auto send1 = [&]() -> asio::awaitable<void> { first = co_await c->sendFrame(f.frame); };
  asio::co_spawn(*f.ioc, send1(), asio::detached);
  // poll runs the send until it suspends in async_send on the full queue, so no result is set yet.
  f.ioc->poll();
  EXPECT_FALSE(first.has_value());
  // Freeing one slot lets the waiting async_send complete and return success.
  ASSERT_TRUE(ClientTestPeer::take(*c));
  f.ioc->run_for(1s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);

  // The connection ends: a waiting send returns at once with "client_closed".
  f.ioc->restart();
  std::optional<errors::Result<>> second;
  auto start = Clock::now();
  auto send2 = [&]() -> asio::awaitable<void> { second = co_await c->sendFrame(f.frame); };
  asio::co_spawn(*f.ioc, send2(), asio::detached);
  f.ioc->poll();
  EXPECT_FALSE(second.has_value());
  // raiseDone cancels and then closes the queue, which ends the waiting async_send with an error
  // long before its 5s time-out.
  ClientTestPeer::raiseDone(*c);
  f.ioc->run_for(1s);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().Code, "client_closed");
  // Finishing within a second shows the sender did not sit out its 5s timer.
  EXPECT_LT(Clock::now() - start, 1s);

  // After done nothing is queued, waiting or not.
  EXPECT_FALSE(c->trySend(f.frame));
  EXPECT_TRUE(c->context().Cancelled());
}

TEST(ClientTest, ErrorsAndGate) {
  Fixture f;
  auto c = f.client(50ms);
  // A fresh client has an empty PlayerID, so the gate refuses it until setPlayer fills one in.
  EXPECT_EQ(c->requireAuth().error(), (errors::Error{"unauthenticated", "send hello first"}));
  PlayerRecord p;
  p.PlayerID = "plr_1";
  c->setPlayer(p);
  EXPECT_TRUE(c->requireAuth());
  EXPECT_EQ(c->player().PlayerID, "plr_1");

  // An error without a code goes out as "server_error" with its own text.
  auto run = [&]() -> asio::awaitable<void> {
    // Named first: GCC 12 frees temporaries in co_await arguments twice.
    errors::Error plain{"", "disk I/O error"};
    // The queue is empty, so each error goes straight in without waiting on the 50ms time-out.
    co_await c->enqueueError(std::move(plain));
    errors::Error coded = protocolError("session_not_found", "session not found");
    co_await c->enqueueError(std::move(coded));
  };
  asio::co_spawn(*f.ioc, run(), asio::detached);
  f.ioc->run();
  std::vector<std::string> sent = ClientTestPeer::drain(*c);
  // Both payloads are still queued, since nothing reads them.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "{\"type\":\"error\",\"data\":{\"code\":\"server_error\",\"message\":\"disk I/O error\"}}\n");
  EXPECT_EQ(sent[1],
            "{\"type\":\"error\",\"data\":{\"code\":\"session_not_found\",\"message\":\"session not found\"}}\n");
}

}  // namespace
}  // namespace server
