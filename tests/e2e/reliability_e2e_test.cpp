// The real binary against peers that misbehave at the socket: one that never reads
// while it makes the server answer it again and again, one that resets the connection
// in the middle of a frame, one that sends a frame above the read limit, one that
// sends garbage instead of a handshake. Through all of them the server must keep
// answering everyone else quickly, and a stuck peer must not make it grow.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "process.hpp"
#include "wsclient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's resident memory in KiB (VmRSS), 0 when it cannot be read.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// A client frame: FIN, the opcode, masked with a zero key (the payload goes as is).
std::string maskedFrame(std::string_view payload, uint8_t opcode = 0x1) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

// A bare TCP connection to the server, upgraded to WebSocket by hand so that the test
// controls the socket: its receive buffer, when it reads (never, here), how it ends.
class RawPeer {
 public:
  // rcvbuf > 0 shrinks the receive buffer before connecting.
  static std::optional<RawPeer> Connect(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    RawPeer p(fd);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    return p;
  }
  RawPeer(RawPeer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~RawPeer() {
    if (fd >= 0) close(fd);
  }

  // Sends the upgrade request and reads the answer's head; true on 101.
  bool Upgrade(int port) {
    std::string req = "GET /game HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(req)) return false;
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && head.size() < 4096 && recv(fd, &c, 1, 0) == 1)
      head.push_back(c);
    return head.starts_with("HTTP/1.1 101");
  }

  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends what fits without waiting; false once the socket takes no more now.
  bool TrySend(std::string_view bytes) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n > 0) SendAll(bytes.substr(static_cast<size_t>(n)));  // never leave half a frame
    return false;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(std::exchange(fd, -1));
  }

 private:
  explicit RawPeer(int f) : fd(f) {}
  int fd = -1;
};

// One ping round trip on c; nullopt when no pong came within the timeout.
std::optional<std::chrono::milliseconds> pingRoundTrip(e2e::WsClient& c,
                                                       std::chrono::milliseconds timeout = 2s) {
  auto start = Clock::now();
  if (!c.Send("ping")) return std::nullopt;
  for (;;) {
    auto env = c.ReadEnvelope(timeout);
    if (!env) return std::nullopt;
    if (env->Type == "pong")
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
}

// A fresh client still gets a pong promptly.
void expectServing(const e2e::RunningServer& srv, const char* after) {
  ASSERT_FALSE(srv.Proc->Poll()) << "server ended after " << after << "\n" << srv.Proc->Stderr();
  auto c = e2e::WsClient::Dial(srv.Port);
  ASSERT_TRUE(c) << after << ": " << c.error().Message;
  auto rtt = pingRoundTrip(**c);
  ASSERT_TRUE(rtt) << "no pong after " << after;
  EXPECT_LT(*rtt, 500ms) << after;
}

#define START_SERVER(name)                                           \
  auto name##_r = e2e::StartServer();                                \
  ASSERT_TRUE(name##_r) << name##_r.error().Message;                 \
  e2e::RunningServer& name = *name##_r

TEST(ReliabilityE2E, PeerThatNeverReadsStaysContained) {
  START_SERVER(srv);
  auto other = e2e::WsClient::Dial(srv.Port);
  ASSERT_TRUE(other) << other.error().Message;
  ASSERT_TRUE(pingRoundTrip(**other));

  auto stuck = RawPeer::Connect(srv.Port, 2048);
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->Upgrade(srv.Port));
  ASSERT_TRUE(stuck->SendAll(maskedFrame(R"({"type":"hello","data":{"protocol_version":1,"display_name":"Stuck"}})")));

  long before = rssKiB(srv.Proc->Pid());
  ASSERT_GT(before, 0);
  // Pings the stuck peer never collects: the pongs fill its socket, then its queue,
  // then each further one waits out the send timeout and is dropped. Meanwhile the
  // other client's round trips are timed.
  const std::string ping = maskedFrame(R"({"type":"ping"})");
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += ping;
  int sent = 0;
  std::chrono::milliseconds worst{0};
  int trips = 0;
  auto end = Clock::now() + 4s;
  while (Clock::now() < end && sent < 200000) {
    if (stuck->TrySend(burst)) sent += 64;
    auto rtt = pingRoundTrip(**other);
    ASSERT_TRUE(rtt) << "the other client got no pong while the stuck peer was flooded";
    worst = std::max(worst, *rtt);
    ++trips;
    std::this_thread::sleep_for(20ms);
  }
  long after = rssKiB(srv.Proc->Pid());
  std::printf("stuck peer: %d pings sent, other client %d round trips, worst %lld ms, RSS %ld -> %ld KiB\n",
              sent, trips, static_cast<long long>(worst.count()), before, after);
  EXPECT_GT(sent, 32);  // enough to overflow the queue of 32
  EXPECT_LT(worst, 500ms);
  // What a stuck peer may hold: its queue and the socket buffers, far below this.
  // Under AddressSanitizer freed memory sits in its quarantine (up to 256 MiB), so
  // the server's RSS says nothing about what it still holds; the other builds check.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 16 * 1024) << "RSS " << before << " -> " << after << " KiB";
#endif

  stuck->Reset();
  expectServing(srv, "the stuck peer went away");
}

TEST(ReliabilityE2E, BrokenPeersLeaveTheServerServing) {
  START_SERVER(srv);
  {
    // A reset in the middle of a frame that announced more bytes than came.
    auto p = RawPeer::Connect(srv.Port);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Upgrade(srv.Port));
    std::string frame = maskedFrame(std::string(1000, 'x'));
    ASSERT_TRUE(p->SendAll(std::string_view(frame).substr(0, 40)));
    std::this_thread::sleep_for(50ms);
    p->Reset();
  }
  expectServing(srv, "a reset mid-frame");
  {
    // A reset right after the handshake request, before the answer was read.
    auto p = RawPeer::Connect(srv.Port);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendAll("GET /game HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"));
    p->Reset();
  }
  expectServing(srv, "a reset mid-handshake");
  {
    // A message above the read limit ends that connection with "message too big".
    auto c = e2e::WsClient::Dial(srv.Port);
    ASSERT_TRUE(c) << c.error().Message;
    (void)(*c)->SendText(std::string(200000, 'a'));
    auto r = (*c)->Read(3s);
    EXPECT_FALSE(r);
    if ((*c)->CloseCode()) {
      EXPECT_EQ(*(*c)->CloseCode(), 1009);
    }
  }
  expectServing(srv, "an oversize frame");
  for (std::string_view junk :
       {std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
        std::string_view("\0\0\0\0\xff\xff\xff\xff\r\n\r\n", 12),
        std::string_view("GET /game HTTP/1.1\r\nHost: \xff\xfe\r\nUpgrade: websocket\r\n\r\n"),
        std::string_view("NOT HTTP AT ALL\r\n\r\n")}) {
    auto r = e2e::RawExchange(srv.Port, junk, 2s);
    (void)r;  // an error answer or a closed connection are both fine
  }
  expectServing(srv, "garbage instead of a handshake");
}

}  // namespace
