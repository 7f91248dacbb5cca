// The listener, the invite page, connections and the account messages, driven over
// loopback against the built server.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "process.hpp"
#include "wsclient.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::WsClient;

// Starts a server or fails the test.
#define START_SERVER(var, ...)                                  \
  auto var##Started = e2e::StartServer(__VA_ARGS__);            \
  ASSERT_TRUE(var##Started) << var##Started.error().Message;    \
  e2e::RunningServer& var = *var##Started

std::unique_ptr<WsClient> mustDial(int port, e2e::DialOptions opts = {}) {
  auto c = WsClient::Dial(port, std::move(opts));
  EXPECT_TRUE(c) << c.error().Message;
  return c ? std::move(*c) : nullptr;
}

// The next envelope; a failure as an envelope of type "<failure text>".
protocol::Envelope next(WsClient& c) {
  auto env = c.ReadEnvelope(3s);
  if (!env) return protocol::Envelope{"<" + env.error().Message + ">", 0, "", ""};
  return *env;
}

protocol::Error errorOf(const protocol::Envelope& env) {
  EXPECT_EQ(env.Type, "error");
  auto e = protocol::Decode<protocol::Error>(env.Data);
  return e ? *e : protocol::Error{"<undecodable>", env.Data};
}

protocol::HelloAck hello(WsClient& c, std::string_view data) {
  EXPECT_TRUE(c.Send("hello", data));
  protocol::Envelope env = next(c);
  EXPECT_EQ(env.Type, "hello_ack") << env.Data;
  auto ack = protocol::Decode<protocol::HelloAck>(env.Data);
  return ack ? *ack : protocol::HelloAck{};
}

TEST(FrontendE2E, HttpRoutes) {
  START_SERVER(srv);
  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto r = e2e::Http(srv.Port, method, "/healthz");
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, 200) << method;
    EXPECT_EQ(r->Body, "ok\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  for (std::string path : {"/healthz/", "/nope", "/game/x", "/", "/joinx"}) {
    auto r = e2e::Http(srv.Port, "GET", path);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, 404) << path;
  }
  auto redirect = e2e::Http(srv.Port, "GET", "/join");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->Status, 301);
  EXPECT_EQ(redirect->Header("Location"), "/join/");

  // The token is the decoded path; the query is not part of it. POST gets the same page.
  auto page = e2e::Http(srv.Port, "POST", "/join/a%20b%3C&/c?q=%3E");
  ASSERT_TRUE(page) << page.error().Message;
  EXPECT_EQ(page->Status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->Body,
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvane Invite</title></head>"
            "<body><h1>Korvane</h1><p>Open Korvane and paste this invite token in Join Session.</p>"
            "<pre>a b&lt;&amp;/c</pre><p><a href=\"korvane://join/a%20b%3C&amp;%2Fc\">Open in Korvane</a>"
            "</p></body></html>");

  // A header block beyond 8192 bytes is refused with 431.
  auto huge = e2e::Http(srv.Port, "GET", "/healthz", {{"X-Filler", std::string(9000, 'a')}});
  ASSERT_TRUE(huge) << huge.error().Message;
  EXPECT_EQ(huge->Status, 431);

  // Keep-alive: two requests on one connection.
  auto two = e2e::RawExchange(srv.Port,
                              "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              3s);
  ASSERT_TRUE(two);
  EXPECT_EQ(std::count(two->begin(), two->end(), '\n') >= 2, true);
  EXPECT_NE(two->find("ok\n"), two->rfind("ok\n")) << *two;
}

TEST(FrontendE2E, SlowHeadersAreDropped) {
  START_SERVER(srv, "  read_header_timeout: 300ms\n");
  // Half a request line and then nothing: the server drops the connection.
  auto start = std::chrono::steady_clock::now();
  auto got = e2e::RawExchange(srv.Port, "GET /healthz HT", 5s);
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(*got, "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(FrontendE2E, StopSignalWithOpenConnections) {
  START_SERVER(srv);
  auto ws = mustDial(srv.Port);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Send("ping"));
  EXPECT_EQ(next(*ws).Type, "pong");
  // An idle keep-alive connection and an open WebSocket do not hold the exit up.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(srv.Proc->Signal(SIGTERM));
  auto st = srv.Proc->Wait(4s);
  ASSERT_TRUE(st) << "still running";
  EXPECT_EQ(*st, (e2e::ExitStatus{true, 0, 0})) << srv.Proc->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(std::regex_search(srv.Proc->Stderr(),
                                std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d korvane server listening on 127\.0\.0\.1:\d+$)",
                                           std::regex::multiline)))
      << srv.Proc->Stderr();
}

TEST(FrontendE2E, DispatchBeforeHello) {
  START_SERVER(srv);
  auto ws = mustDial(srv.Port);
  ASSERT_TRUE(ws);

  ASSERT_TRUE(ws->Send("ping", "[1,2]"));  // "data" of ping is ignored
  auto pong = ws->Read(3s);
  ASSERT_TRUE(pong) << pong.error().Message;
  EXPECT_EQ(*pong, "{\"type\":\"pong\",\"data\":{}}\n");

  // The gate comes before the payload: a malformed "fire" is still unauthenticated.
  ASSERT_TRUE(ws->Send("fire", "\"not an object\""));
  protocol::Error e = errorOf(next(*ws));
  EXPECT_EQ(e.Code, "unauthenticated");
  EXPECT_EQ(e.Message, "send hello first");

  for (std::string type : {"Ping", "PING", "nope", ""}) {
    ASSERT_TRUE(ws->Send(type));
    e = errorOf(next(*ws));
    EXPECT_EQ(e.Code, "unknown_message") << type;
    EXPECT_EQ(e.Message, "unknown message type");
  }

  // The leaderboard is served before hello; an empty store gives "entries": null,
  // and a payload that does not decode counts as no limit.
  for (std::string data : {"", "{\"limit\":\"x\"}", "{\"limit\":5}"}) {
    ASSERT_TRUE(ws->Send("get_leaderboard", data));
    protocol::Envelope env = next(*ws);
    EXPECT_EQ(env.Type, "leaderboard") << data;
    EXPECT_EQ(env.Data, "{\"entries\":null}");
  }

  // A binary message holding an envelope is handled like a text message.
  ASSERT_TRUE(ws->SendBinary("{\"type\":\"ping\"}"));
  EXPECT_EQ(next(*ws).Type, "pong");
  EXPECT_TRUE(ws->Close());
}

TEST(FrontendE2E, Hello) {
  START_SERVER(srv);
  auto a = mustDial(srv.Port);
  ASSERT_TRUE(a);

  // Refusals leave the connection unauthenticated.
  struct Refusal {
    std::string data;  // "" sends no "data" key
    std::string code;
    std::string message;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"", "bad_message", "invalid hello"},
           {"[]", "bad_message", "invalid hello"},
           {"{\"protocol_version\":\"1\"}", "bad_message", "invalid hello"},
           {"null", "protocol_version", "incompatible protocol version"},
           {"{}", "protocol_version", "incompatible protocol version"},
           {"{\"protocol_version\":2}", "protocol_version", "incompatible protocol version"},
       }) {
    ASSERT_TRUE(a->Send("hello", r.data));
    protocol::Error e = errorOf(next(*a));
    EXPECT_EQ(e.Code, r.code) << r.data;
    EXPECT_EQ(e.Message, r.message) << r.data;
    ASSERT_TRUE(a->Send("fire", "{}"));
    EXPECT_EQ(errorOf(next(*a)).Code, "unauthenticated") << r.data;
  }

  // A new account: its token comes back once.
  protocol::HelloAck made = hello(*a, R"({"protocol_version":1,"display_name":"  Ann  "})");
  EXPECT_TRUE(std::regex_match(made.PlayerID, std::regex("plr_[0-9a-f]{36}"))) << made.PlayerID;
  EXPECT_TRUE(std::regex_match(made.PlayerToken, std::regex("[0-9a-f]{64}"))) << made.PlayerToken;
  EXPECT_EQ(made.DisplayName, "Ann");
  EXPECT_EQ(made.Rating, 1000);
  EXPECT_EQ(made.Score, 0);
  // Authenticated now: the gate lets session types through.
  ASSERT_TRUE(a->Send("fire", "{}"));
  EXPECT_NE(errorOf(next(*a)).Code, "unauthenticated");

  // Returning on another connection: no token in the reply, and the name given
  // (none here) replaces the stored one.
  auto b = mustDial(srv.Port);
  ASSERT_TRUE(b);
  std::string back = R"({"protocol_version":1,"player_id":")" + made.PlayerID + R"(","player_token":")" +
                     made.PlayerToken + R"("})";
  ASSERT_TRUE(b->Send("hello", back));
  protocol::Envelope ackEnv = next(*b);
  ASSERT_EQ(ackEnv.Type, "hello_ack");
  EXPECT_EQ(ackEnv.Data.find("player_token"), std::string::npos) << ackEnv.Data;
  auto returned = protocol::Decode<protocol::HelloAck>(ackEnv.Data);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->PlayerID, made.PlayerID);
  EXPECT_EQ(returned->DisplayName, "Player");

  // A wrong token makes a new account.
  protocol::HelloAck other = hello(
      *b, R"({"protocol_version":1,"player_id":")" + made.PlayerID +
              R"(","player_token":"0000","display_name":"abcdefghijklmno pq"})");
  EXPECT_NE(other.PlayerID, made.PlayerID);
  EXPECT_FALSE(other.PlayerToken.empty());
  EXPECT_EQ(other.DisplayName, "abcdefghijklmno ");

  ASSERT_TRUE(b->Send("get_leaderboard", "{\"limit\":1}"));
  protocol::Envelope board = next(*b);
  ASSERT_EQ(board.Type, "leaderboard");
  auto entries = protocol::Decode<protocol::Leaderboard>(board.Data);
  ASSERT_TRUE(entries && entries->Entries) << board.Data;
  EXPECT_EQ(entries->Entries->size(), 1u);
}

TEST(FrontendE2E, ConnectionLimit) {
  START_SERVER(srv, "  max_connections: 2\n");
  auto a = mustDial(srv.Port);
  ASSERT_TRUE(a);
  // A "/game" request without the upgrade is refused and keeps no slot.
  auto plain = e2e::Http(srv.Port, "GET", "/game");
  ASSERT_TRUE(plain) << plain.error().Message;
  EXPECT_NE(plain->Status, 101);
  EXPECT_GE(plain->Status, 400);

  // The refused request gives its slot back when its handler returns, just after
  // the reply: allow a loaded machine a moment for that.
  auto b = WsClient::Dial(srv.Port);
  for (int i = 0; i < 250 && !b; ++i) {
    std::this_thread::sleep_for(20ms);
    b = WsClient::Dial(srv.Port);
  }
  ASSERT_TRUE(b) << b.error().Message;
  auto third = WsClient::Dial(srv.Port);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message, "status 503");
  auto body = e2e::Http(srv.Port, "GET", "/game");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Status, 503);
  EXPECT_EQ(body->Body, "too many connections\n");

  // Once one closes, its slot comes back (the release follows the close shortly).
  ASSERT_TRUE(a->Close());
  a.reset();
  bool admitted = false;
  for (int i = 0; i < 250 && !admitted; ++i) {
    auto again = WsClient::Dial(srv.Port);
    if (again) {
      admitted = true;
      ASSERT_TRUE((*again)->Send("ping"));
      EXPECT_EQ(next(**again).Type, "pong");
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(admitted);
}

TEST(FrontendE2E, OriginCheck) {
  START_SERVER(srv, "  allowed_origins: [\"*.good.example\", \"https://exact.example\"]\n");
  struct Case {
    std::string origin;  // "" sends none
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"http://127.0.0.1:" + std::to_string(srv.Port), true},
           {"http://play.good.example", true},
           {"https://exact.example", true},
           {"http://exact.example", false},
           {"http://evil.example", false},
           {"http://a.b.good.example/x", true},
           {"http://[::1", false},
       }) {
    e2e::DialOptions opts;
    if (!c.origin.empty()) opts.Extra = {{"Origin", c.origin}};
    auto ws = WsClient::Dial(srv.Port, opts);
    if (c.allowed) {
      EXPECT_TRUE(ws) << c.origin << ": " << ws.error().Message;
    } else {
      ASSERT_FALSE(ws) << c.origin;
      EXPECT_EQ(ws.error().Message, "status 403") << c.origin;
    }
  }
}

TEST(FrontendE2E, ReadLimitAndBadJSON) {
  START_SERVER(srv);
  // A ping padded with ignored data to exactly the limit is read and answered.
  auto padded = [](size_t total) {
    std::string head = R"({"type":"ping","data":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto ws = mustDial(srv.Port);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(padded(65536)));
  EXPECT_EQ(next(*ws).Type, "pong");
  ASSERT_TRUE(ws->SendText(padded(65537)));
  EXPECT_EQ(next(*ws).Type, "<closed>");
  EXPECT_EQ(ws->CloseCode(), 1009);

  for (std::string bad : {"{\"type\":", "[1]", "\"ping\"", "{\"type\":\"ping\"} x", "{\"type\":5}"}) {
    auto c = mustDial(srv.Port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendBinary(bad));
    EXPECT_EQ(next(*c).Type, "<closed>") << bad;
    EXPECT_EQ(c->CloseCode(), 1007) << bad;
    EXPECT_EQ(c->CloseReason(), "failed to unmarshal JSON") << bad;
  }

  // A client that closes is answered with 1000.
  auto d = mustDial(srv.Port);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Close());
}

}  // namespace
