// Whole games through the real binary: sessions created, joined by code and by
// invite, lobbies edited and started, a quick match fired to its end, results
// reported, commands relayed, reconnects with and without replay, and a leave that
// closes a session. Every read has a deadline.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "process.hpp"
#include "wsclient.hpp"

namespace {

using e2e::WsClient;
using namespace std::chrono_literals;

#define START_SERVER(var, ...)                               \
  auto var##Started = e2e::StartServer(__VA_ARGS__);         \
  ASSERT_TRUE(var##Started) << var##Started.error().Message; \
  e2e::RunningServer& var = *var##Started

// One connected, authenticated player.
struct Peer {
  std::unique_ptr<WsClient> ws;
  protocol::HelloAck ack;
  std::string id() const { return ack.PlayerID; }
};

// The next envelope; a failure as an envelope of type "<failure text>".
protocol::Envelope next(WsClient& c) {
  auto env = c.ReadEnvelope(5s);
  if (!env) return protocol::Envelope{"<" + env.error().Message + ">", 0, "", ""};
  return *env;
}

// The next envelope, which must be of this type.
protocol::Envelope expect(Peer& p, std::string_view type) {
  protocol::Envelope env = next(*p.ws);
  EXPECT_EQ(env.Type, type) << p.ack.DisplayName << ": " << env.Data;
  return env;
}

template <class T>
T payload(const protocol::Envelope& env) {
  auto v = protocol::Decode<T>(env.Data);
  EXPECT_TRUE(v.has_value()) << env.Type << ": " << env.Data;
  return v ? *v : T{};
}

// Nothing is waiting for p: a "ping" sent now is answered first. (A read that times
// out would close the test's connection.)
void expectQuiet(Peer& p) {
  ASSERT_TRUE(p.ws->Send("ping"));
  protocol::Envelope env = next(*p.ws);
  EXPECT_EQ(env.Type, "pong") << p.ack.DisplayName << " got " << env.Type << " " << env.Data;
}

// Reads whatever is waiting for p, up to the answer of a "ping" sent now.
void drain(Peer& p) {
  ASSERT_TRUE(p.ws->Send("ping"));
  for (int i = 0; i < 64; ++i) {
    std::string type = next(*p.ws).Type;
    if (type == "pong" || type.starts_with("<")) return;
  }
}

protocol::Error expectError(Peer& p, std::string_view code, std::string_view message) {
  protocol::Envelope env = expect(p, "error");
  protocol::Error e = payload<protocol::Error>(env);
  EXPECT_EQ(e.Code, code);
  EXPECT_EQ(e.Message, message);
  return e;
}

// A new connection that says hello with these fields and has read its "hello_ack".
Peer helloPeer(int port, const std::string& fields) {
  Peer p;
  auto c = WsClient::Dial(port);
  EXPECT_TRUE(c) << c.error().Message;
  if (!c) return p;
  p.ws = std::move(*c);
  EXPECT_TRUE(p.ws->Send("hello", R"({"protocol_version":1,)" + fields + "}"));
  p.ack = payload<protocol::HelloAck>(expect(p, "hello_ack"));
  return p;
}

Peer connect(int port, std::string_view name) {
  return helloPeer(port, R"("display_name":")" + std::string(name) + "\"");
}

// The player of who, back on a new connection with its identifier and token.
Peer comeBack(int port, const Peer& who, std::string_view name) {
  return helloPeer(port, R"("player_id":")" + who.id() + R"(","player_token":")" + who.ack.PlayerToken +
                             R"(","display_name":")" + std::string(name) + "\"");
}

template <class T>
std::string json(const T& v) {
  auto text = protocol::EncodePayload(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

const protocol::LobbySlot* slotOf(const std::vector<protocol::LobbySlot>& slots, std::string_view owner,
                                  std::string_view kind) {
  for (const auto& s : slots)
    if (s.OwnerID == owner && s.Kind == kind) return &s;
  return nullptr;
}

// The angle and power whose impact lands nearest (tx, ty) from a tank at (x, y) in
// this wind, by the server's impact formula.
std::pair<double, double> aim(double x, double y, int64_t wind, double tx, double ty) {
  double best = 1e18, ba = 0, bp = 0;
  for (int ai = 0; ai <= 720; ++ai) {
    for (int pi = 0; pi <= 400; ++pi) {
      double a = ai * 0.25, pw = pi * 0.25;
      double r = (3.141592653589793 * a) / 180;
      double ix = 7.0 * (std::cos(r) * pw) + x + 0.8 * static_cast<double>(wind);
      double iy = y - 2.8 * (std::sin(r) * pw) + 1.7 * pw;
      double d = std::hypot(ix - tx, iy - ty);
      if (d < best) best = d, ba = a, bp = pw;
    }
  }
  return {ba, bp};
}

const gamecore::TankState* tankOf(const gamecore::MatchState& m, std::string_view id) {
  for (const auto& t : m.Tanks)
    if (t.PlayerID == id) return &t;
  return nullptr;
}

std::string fireJSON(const std::string& matchID, double angle, double power) {
  protocol::FireCommand f{matchID, "atom_bomb", angle, power};
  return json(f);
}

// Reads the three broadcasts of a match start from p; gives back the state and the
// sequence of "match_found".
std::pair<gamecore::MatchState, int64_t> expectStart(Peer& p, std::string_view sessionID) {
  protocol::Envelope found = expect(p, "match_found");
  protocol::MatchFound mf = payload<protocol::MatchFound>(found);
  EXPECT_EQ(mf.SessionID, sessionID);
  EXPECT_FALSE(mf.MatchID.empty());
  EXPECT_EQ(found.MatchID, mf.MatchID);
  protocol::Envelope gs = expect(p, "game_start");
  protocol::Envelope ts = expect(p, "turn_start");
  EXPECT_EQ(gs.Sequence, found.Sequence + 1);
  EXPECT_EQ(ts.Sequence, found.Sequence + 2);
  EXPECT_EQ(gs.MatchID, mf.MatchID);
  EXPECT_EQ(ts.MatchID, mf.MatchID);
  protocol::StateUpdate st = payload<protocol::StateUpdate>(gs);
  EXPECT_EQ(st.State.MatchID, mf.MatchID);
  EXPECT_TRUE(st.ControlledPlayerIDs.empty());
  EXPECT_TRUE(st.LobbySlots.empty());
  return {st.State, found.Sequence};
}

TEST(MessagesE2E, PrivateLobbyJoinedByCodeAndInviteThenStartedByReady) {
  START_SERVER(srv);
  Peer ann = connect(srv.Port, "Ann");
  Peer bob = connect(srv.Port, "Bob");
  Peer cid = connect(srv.Port, "Cid");

  // The payload's name is not used: the session shows the account's.
  ASSERT_TRUE(ann.ws->Send("create_private_session", R"({"display_name":"Other","rounds":3})"));
  auto created = payload<protocol::SessionCreated>(expect(ann, "session_created"));
  EXPECT_EQ(created.Session.Type, "private");
  EXPECT_EQ(created.Session.HostName, "Ann");
  EXPECT_EQ(created.Session.Rounds, 3);
  auto invite = payload<protocol::InviteCreated>(expect(ann, "invite_created"));
  EXPECT_EQ(invite.SessionID, created.Session.ID);
  ASSERT_FALSE(invite.JoinCode.empty());
  auto slash = invite.InviteURL.rfind("/join/");
  ASSERT_NE(slash, std::string::npos) << invite.InviteURL;
  std::string token = invite.InviteURL.substr(slash + 6);
  const std::string sid = created.Session.ID;
  expectQuiet(bob);

  // Joined by code: everyone seated hears "session_joined" (logged, sequence 1), then
  // their own lobby update (not logged).
  ASSERT_TRUE(bob.ws->Send("join_session", R"({"join_code":")" + invite.JoinCode + "\"}"));
  for (Peer* p : {&ann, &bob}) {
    protocol::Envelope j = expect(*p, "session_joined");
    EXPECT_EQ(j.Sequence, 1);
    EXPECT_TRUE(j.MatchID.empty());
    EXPECT_EQ(payload<protocol::SessionJoined>(j).Session.PlayerCount, 2);
    protocol::Envelope u = expect(*p, "lobby_update");
    EXPECT_EQ(u.Sequence, 0);
    auto lu = payload<protocol::LobbyUpdate>(u);
    EXPECT_EQ(lu.SessionID, sid);
    ASSERT_TRUE(lu.Slots.has_value());
    const protocol::LobbySlot* own = slotOf(*lu.Slots, p->id(), "human");
    if (p == &ann) {
      // The creator has no seat until their own lobby edit.
      EXPECT_EQ(own, nullptr);
      EXPECT_TRUE(lu.ControlledPlayerIDs.empty());
      EXPECT_EQ(u.Data.find("controlled_player_ids"), std::string::npos);
      continue;
    }
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(lu.ControlledPlayerIDs, std::vector<std::string>{own->PlayerID});
  }

  // Joined by invite: sequence 2.
  ASSERT_TRUE(cid.ws->Send("join_session", R"({"invite_token":")" + token + "\"}"));
  int64_t lastRevision = 0;
  for (Peer* p : {&ann, &bob, &cid}) {
    EXPECT_EQ(expect(*p, "session_joined").Sequence, 2);
    lastRevision = payload<protocol::LobbyUpdate>(expect(*p, "lobby_update")).Revision;
  }

  // Lobby edit: Ann takes a free seat with her own colour and adds a computer seat;
  // the stale revision she sends is applied all the same.
  protocol::LobbyUpdate edit;
  edit.SessionID = sid;
  edit.Revision = 1;
  edit.Rounds = 5;
  edit.Options.PalmCount = 1;
  protocol::LobbySlot mine{2, "human", "", "", "Ann", 0, {1, 2, 3, 255}};
  protocol::LobbySlot bot{5, "computer", "", "", "Bot", 2, {9, 9, 9, 255}};
  edit.Slots = std::vector<protocol::LobbySlot>{mine, bot};
  ASSERT_TRUE(ann.ws->Send("lobby_update", json(edit)));
  std::vector<std::string> annControls;
  for (Peer* p : {&ann, &bob, &cid}) {
    auto lu = payload<protocol::LobbyUpdate>(expect(*p, "lobby_update"));
    EXPECT_GT(lu.Revision, lastRevision);
    EXPECT_EQ(lu.Rounds, 5);
    EXPECT_EQ(lu.Options.PalmCount, 1);
    ASSERT_TRUE(lu.Slots.has_value());
    const protocol::LobbySlot* bs = slotOf(*lu.Slots, ann.id(), "computer");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->Index, 5);
    EXPECT_EQ(bs->Color, (protocol::RGBA{9, 9, 9, 255}));
    const protocol::LobbySlot* hs = slotOf(*lu.Slots, ann.id(), "human");
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->Color, (protocol::RGBA{1, 2, 3, 255}));
    if (p == &ann) {
      annControls = lu.ControlledPlayerIDs;
      EXPECT_EQ(annControls.size(), 2u);
    } else {
      EXPECT_EQ(lu.ControlledPlayerIDs.size(), 1u);
    }
  }

  // Readiness: each accepted "ready" but the last is a "session_updated"; the last
  // starts the match with three consecutive broadcasts.
  int64_t seq = 2;
  for (Peer* ready : {&ann, &bob}) {
    ASSERT_TRUE(ready->ws->Send("ready", R"({"session_id":")" + sid + R"(","ready":true})"));
    ++seq;
    for (Peer* p : {&ann, &bob, &cid}) EXPECT_EQ(expect(*p, "session_updated").Sequence, seq);
  }
  ASSERT_TRUE(cid.ws->Send("ready", R"({"session_id":")" + sid + R"(","ready":true})"));
  for (Peer* p : {&ann, &bob, &cid}) {
    auto [state, foundSeq] = expectStart(*p, sid);
    EXPECT_EQ(foundSeq, seq + 1);
    EXPECT_EQ(state.Players.size(), 3u);
  }
  for (Peer* p : {&ann, &bob, &cid}) expectQuiet(*p);
}

TEST(MessagesE2E, PayloadAndHubErrors) {
  START_SERVER(srv);
  auto raw = WsClient::Dial(srv.Port);
  ASSERT_TRUE(raw);
  Peer anon{std::move(*raw), {}};
  ASSERT_TRUE(anon.ws->Send("create_public_session", "{}"));
  expectError(anon, "unauthenticated", "send hello first");

  Peer ann = connect(srv.Port, "Ann");
  struct Case {
    std::string type, data, code, message;
  };
  const Case cases[] = {
      {"create_public_session", "", "bad_message", "invalid create session request"},
      {"create_private_session", "[1]", "bad_message", "invalid create session request"},
      {"join_session", "", "bad_message", "invalid join request"},
      {"join_session", R"({"session_id":"nope"})", "session_not_found", "session not found"},
      {"ready", R"({"ready":"yes"})", "bad_message", "invalid ready request"},
      {"lobby_update", "{}", "bad_message", "invalid lobby update"},
      {"start_lobby_game", R"({"session_id":""})", "bad_message", "invalid lobby start"},
      {"fire", "", "bad_message", "invalid fire request"},
      {"fire", R"({"match_id":"mat_none"})", "session_not_found", "session not found"},
      {"match_complete", R"({"scores":{}})", "bad_message", "invalid match result"},
      {"match_complete", R"({"match_id":"mat_none"})", "match_not_found", "match not found"},
      {"online_game_command", R"({"match_id":"m"})", "bad_message", "invalid online game command"},
      {"online_game_command", R"({"match_id":"m","kind":"aim","player_id":"x"})", "match_not_found",
       "match not found"},
      {"reconnect", "{}", "bad_message", "invalid reconnect request"},
      {"reconnect", R"({"match_id":"mat_none"})", "match_not_found", "match not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    ASSERT_TRUE(ann.ws->Send(c.type, c.data));
    expectError(ann, c.code, c.message);
  }

  // Replies that need no session; a leave from nowhere is not answered.
  ASSERT_TRUE(ann.ws->Send("list_sessions"));
  auto list = expect(ann, "session_list");
  EXPECT_NE(list.Data.find("\"sessions\":[]"), std::string::npos) << list.Data;
  ASSERT_TRUE(ann.ws->Send("cancel_quick_match"));
  EXPECT_EQ(expect(ann, "matchmaking_cancelled").Data, "{}");
  ASSERT_TRUE(ann.ws->Send("leave_session"));
  expectQuiet(ann);

  // A public session: only its creator hears of it; "data": {} means one round.
  ASSERT_TRUE(ann.ws->Send("create_public_session", "{}"));
  auto created = payload<protocol::SessionCreated>(expect(ann, "session_created"));
  EXPECT_EQ(created.Session.Rounds, 1);
  expectQuiet(ann);
  ASSERT_TRUE(ann.ws->Send("start_lobby_game", R"({"session_id":")" + created.Session.ID + "\"}"));
  expectError(ann, "not_enough_players", "at least two players are required");
}

TEST(MessagesE2E, HostStartRelayResultAndReconnect) {
  START_SERVER(srv);
  Peer ann = connect(srv.Port, "Ann");
  Peer bob = connect(srv.Port, "Bob");
  ASSERT_TRUE(ann.ws->Send("create_public_session", R"({"rounds":150})"));
  const std::string sid = payload<protocol::SessionCreated>(expect(ann, "session_created")).Session.ID;

  ASSERT_TRUE(bob.ws->Send("list_sessions"));
  auto list = payload<protocol::SessionList>(expect(bob, "session_list"));
  ASSERT_EQ(list.Sessions.size(), 1u);
  EXPECT_EQ(list.Sessions[0].ID, sid);

  ASSERT_TRUE(bob.ws->Send("join_session", R"({"session_id":")" + sid + "\"}"));
  for (Peer* p : {&ann, &bob}) {
    expect(*p, "session_joined");
    expect(*p, "lobby_update");
  }
  // Bob may not start; Ann adds a computer seat and starts.
  ASSERT_TRUE(bob.ws->Send("start_lobby_game", R"({"session_id":")" + sid + "\"}"));
  expectError(bob, "not_host", "only the session host can start the game");

  protocol::LobbyUpdate edit;
  edit.SessionID = sid;
  edit.Rounds = 150;
  edit.Slots = std::vector<protocol::LobbySlot>{{1, "human", "", "", "Ann", 0, {1, 1, 1, 255}},
                                                {3, "computer", "", "", "Bot", 1, {2, 2, 2, 255}}};
  ASSERT_TRUE(ann.ws->Send("lobby_update", json(edit)));
  for (Peer* p : {&ann, &bob}) expect(*p, "lobby_update");

  ASSERT_TRUE(ann.ws->Send("start_lobby_game", R"({"session_id":")" + sid + "\"}"));
  std::string matchID;
  std::string annBot, annSeat, bobSeat;
  int64_t foundSeq = 0;
  for (Peer* p : {&ann, &bob}) {
    protocol::Envelope found = expect(*p, "match_found");
    EXPECT_EQ(found.Sequence, 2);
    matchID = payload<protocol::MatchFound>(found).MatchID;
    EXPECT_EQ(found.MatchID, matchID);
    foundSeq = found.Sequence;
    // Per-player starts: not logged, so no sequence and no match identifier.
    protocol::Envelope gs = expect(*p, "game_start");
    protocol::Envelope ts = expect(*p, "turn_start");
    EXPECT_EQ(gs.Sequence, 0);
    EXPECT_TRUE(gs.MatchID.empty());
    EXPECT_EQ(gs.Data, ts.Data);
    auto st = payload<protocol::StateUpdate>(gs);
    EXPECT_EQ(st.State.MatchID, matchID);
    EXPECT_EQ(st.State.Players.size(), 3u);
    EXPECT_EQ(st.LobbySlots.size(), 3u);
    if (p == &ann) {
      ASSERT_EQ(st.ControlledPlayerIDs.size(), 2u);
      annSeat = slotOf(st.LobbySlots, ann.id(), "human")->PlayerID;
      annBot = slotOf(st.LobbySlots, ann.id(), "computer")->PlayerID;
      EXPECT_EQ(st.ControlledPlayerIDs, (std::vector<std::string>{annSeat, annBot}));
    } else {
      bobSeat = slotOf(st.LobbySlots, bob.id(), "human")->PlayerID;
      EXPECT_EQ(st.ControlledPlayerIDs, std::vector<std::string>{bobSeat});
    }
  }

  // Relay: Ann acts for her computer seat; unknown keys are dropped; everyone gets it.
  ASSERT_TRUE(ann.ws->Send("online_game_command", R"({"match_id":")" + matchID + R"(","player_id":")" +
                                                      annBot + R"(","kind":"aim","player_index":2,"bogus":1})"));
  for (Peer* p : {&ann, &bob}) {
    protocol::Envelope cmd = expect(*p, "online_game_command");
    EXPECT_EQ(cmd.Sequence, foundSeq + 1);
    EXPECT_EQ(cmd.MatchID, matchID);
    EXPECT_EQ(cmd.Data.find("bogus"), std::string::npos);
    auto c = payload<protocol::OnlineGameCommand>(cmd);
    EXPECT_EQ(c.PlayerID, annBot);
    EXPECT_EQ(c.PlayerIndex, 2);
  }
  // Bob may not act for Ann's seats, nor for nobody.
  ASSERT_TRUE(bob.ws->Send("online_game_command",
                           R"({"match_id":")" + matchID + R"(","player_id":")" + annBot + R"(","kind":"aim"})"));
  expectError(bob, "not_in_match", "player does not control that slot");
  ASSERT_TRUE(bob.ws->Send("online_game_command", R"({"match_id":")" + matchID + R"(","kind":"aim"})"));
  expectError(bob, "not_in_match", "player does not control that slot");
  // Someone not seated is refused.
  Peer eve = connect(srv.Port, "Eve");
  ASSERT_TRUE(eve.ws->Send("online_game_command",
                           R"({"match_id":")" + matchID + R"(","player_id":")" + eve.id() + R"(","kind":"aim"})"));
  expectError(eve, "not_in_match", "player is not in that match");
  ASSERT_TRUE(eve.ws->Send("reconnect", R"({"match_id":")" + matchID + "\"}"));
  expectError(eve, "not_in_match", "player is not in that match");

  // The result, reported by the winner with the members' scores.
  std::string scores = R"({"match_id":")" + matchID + R"(","scores":{")" + ann.id() + R"(":5,")" + bob.id() + R"(":2}})";
  ASSERT_TRUE(bob.ws->Send("match_complete", scores));
  expectError(bob, "not_winner", "only the winner can report the match result");
  ASSERT_TRUE(ann.ws->Send("match_complete", scores));
  for (Peer* p : {&ann, &bob}) {
    protocol::Envelope over = expect(*p, "game_over");
    EXPECT_EQ(over.Sequence, foundSeq + 2);
    EXPECT_EQ(over.MatchID, matchID);
    EXPECT_EQ(payload<protocol::StateUpdate>(over).State.WinnerID, ann.id());
  }
  // A second report records nothing more but announces the end again.
  ASSERT_TRUE(ann.ws->Send("match_complete", scores));
  for (Peer* p : {&ann, &bob}) EXPECT_EQ(expect(*p, "game_over").Sequence, foundSeq + 3);

  ASSERT_TRUE(ann.ws->Send("get_leaderboard", "{}"));
  auto board = payload<protocol::Leaderboard>(expect(ann, "leaderboard"));
  ASSERT_TRUE(board.Entries.has_value());
  int64_t annMatches = -1, bobMatches = -1;
  for (const auto& e : *board.Entries) {
    if (e.PlayerID == ann.id()) {
      EXPECT_GT(e.Rating, 1000);
      EXPECT_EQ(e.Score, 5);
      annMatches = e.MatchesPlayed;
    }
    if (e.PlayerID == bob.id()) {
      EXPECT_LT(e.Rating, 1000);
      bobMatches = e.MatchesPlayed;
    }
  }
  EXPECT_EQ(annMatches, 1);
  EXPECT_EQ(bobMatches, 1);

  // Bob comes back on a new connection: replay from the sequence he last saw.
  Peer back = comeBack(srv.Port, bob, "Bob");
  ASSERT_TRUE(back.ws);
  ASSERT_EQ(back.id(), bob.id());
  ASSERT_TRUE(back.ws->Send("reconnect", R"({"match_id":")" + matchID + R"(","after_sequence":)" +
                                              std::to_string(foundSeq) + "}"));
  std::vector<std::string> replayed;
  for (int i = 0; i < 3; ++i) {
    protocol::Envelope e = next(*back.ws);
    EXPECT_EQ(e.Sequence, foundSeq + 1 + i);
    replayed.push_back(e.Type);
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"online_game_command", "game_over", "game_over"}));
  expectQuiet(back);
  // Up to date: nothing at all. No sequence: the full state.
  ASSERT_TRUE(back.ws->Send("reconnect", R"({"match_id":")" + matchID + R"(","after_sequence":99})"));
  expectQuiet(back);
  ASSERT_TRUE(back.ws->Send("reconnect", R"({"match_id":")" + matchID + "\"}"));
  protocol::Envelope su = expect(back, "state_update");
  EXPECT_EQ(su.Sequence, 0);
  EXPECT_EQ(payload<protocol::StateUpdate>(su).State.MatchID, matchID);
  expectQuiet(back);
  // Later broadcasts reach the re-attached connection, not only the old one.
  ASSERT_TRUE(ann.ws->Send("online_game_command", R"({"match_id":")" + matchID + R"(","player_id":")" +
                                                      ann.id() + R"(","kind":"fire"})"));
  EXPECT_EQ(expect(back, "online_game_command").Sequence, foundSeq + 4);
  EXPECT_EQ(expect(ann, "online_game_command").Sequence, foundSeq + 4);
}

TEST(MessagesE2E, QuickMatchFiredToTheEndIsRated) {
  START_SERVER(srv);
  Peer ann = connect(srv.Port, "Ann");
  Peer bob = connect(srv.Port, "Bob");

  // The tanks stand 800 apart and a shell flies at most 700 plus the wind's push, so
  // only a wind of some strength lets one side reach the other. Pairs are made until
  // the wind allows it; the attacker is the side the wind blows from.
  gamecore::MatchState state;
  bool usable = false;
  for (int attempt = 0; attempt < 8 && !usable; ++attempt) {
    ASSERT_TRUE(ann.ws->Send("quick_match"));
    EXPECT_EQ(expect(ann, "matchmaking_queued").Data, "{}");
    if (attempt == 0) {
      ASSERT_TRUE(ann.ws->Send("quick_match"));  // queued once, answered again
      expect(ann, "matchmaking_queued");
    }
    ASSERT_TRUE(bob.ws->Send("quick_match"));
    for (Peer* p : {&ann, &bob}) {
      protocol::Envelope found = expect(*p, "match_found");
      EXPECT_EQ(found.Sequence, 1);
      EXPECT_EQ(expect(*p, "game_start").Sequence, 2);
      protocol::Envelope ts = expect(*p, "turn_start");
      EXPECT_EQ(ts.Sequence, 3);
      state = payload<protocol::StateUpdate>(ts).State;
    }
    ASSERT_EQ(state.Tanks.size(), 2u);
    usable = std::abs(state.Wind) >= 35;
    if (usable) break;
    for (Peer* p : {&ann, &bob}) {
      ASSERT_TRUE(p->ws->Send("leave_session"));
      drain(*p);
    }
  }
  ASSERT_TRUE(usable) << "no usable wind in 8 matches";
  const std::string matchID = state.MatchID;
  const gamecore::TankState& left = state.Tanks[0].X < state.Tanks[1].X ? state.Tanks[0] : state.Tanks[1];
  const gamecore::TankState& right = &left == &state.Tanks[0] ? state.Tanks[1] : state.Tanks[0];
  const std::string attacker = state.Wind > 0 ? left.PlayerID : right.PlayerID;
  const std::string victim = attacker == left.PlayerID ? right.PlayerID : left.PlayerID;

  // The attacker aims atom bombs at the victim's tank; the victim fires away. Each
  // shot is "shot_result" to both with the next sequence; the last adds "game_over".
  // Tanks never move and the wind holds for the match: one aim serves every shot.
  const gamecore::TankState* from = tankOf(state, attacker);
  const gamecore::TankState* to = tankOf(state, victim);
  const auto [aimAngle, aimPower] = aim(from->X, from->Y, state.Wind, to->X, to->Y);
  int64_t seq = 3;
  bool over = false;
  for (int shot = 0; shot < 400 && !over; ++shot) {
    const std::string current = state.Players[static_cast<size_t>(state.CurrentPlayerIndex)].ID;
    const gamecore::TankState* me = tankOf(state, current);
    const gamecore::TankState* other = tankOf(state, current == attacker ? victim : attacker);
    ASSERT_NE(me, nullptr);
    ASSERT_NE(other, nullptr);
    double angle = 0, power = 100;
    if (current == attacker)
      angle = aimAngle, power = aimPower;
    else
      angle = other->X > me->X ? 180 : 0;
    Peer& shooter = current == ann.id() ? ann : bob;
    ASSERT_TRUE(shooter.ws->Send("fire", fireJSON(matchID, angle, power)));
    ++seq;
    for (Peer* p : {&ann, &bob}) {
      protocol::Envelope r = expect(*p, "shot_result");
      ASSERT_EQ(r.Sequence, seq);
      EXPECT_EQ(r.MatchID, matchID);
      state = payload<protocol::ShotResult>(r).State;
    }
    if (state.Status == "finished") {
      ++seq;
      for (Peer* p : {&ann, &bob}) {
        protocol::Envelope g = expect(*p, "game_over");
        EXPECT_EQ(g.Sequence, seq);
        EXPECT_EQ(payload<protocol::StateUpdate>(g).State.WinnerID, attacker);
      }
      over = true;
    }
  }
  ASSERT_TRUE(over) << "the match did not end";

  // A shot after the end is refused by the rules.
  Peer& winner = attacker == ann.id() ? ann : bob;
  ASSERT_TRUE(winner.ws->Send("fire", fireJSON(matchID, 45, 50)));
  expectError(winner, "invalid_fire", "match is not active");

  ASSERT_TRUE(ann.ws->Send("get_leaderboard"));
  auto board = payload<protocol::Leaderboard>(expect(ann, "leaderboard"));
  ASSERT_TRUE(board.Entries.has_value());
  ASSERT_EQ(board.Entries->size(), 2u);
  EXPECT_EQ((*board.Entries)[0].PlayerID, attacker);
  EXPECT_EQ((*board.Entries)[0].Rating, 1028);
  EXPECT_EQ((*board.Entries)[0].Score, 100);
  EXPECT_EQ((*board.Entries)[0].Wins, 1);
  EXPECT_EQ((*board.Entries)[1].PlayerID, victim);
  EXPECT_EQ((*board.Entries)[1].Rating, 972);
  EXPECT_EQ((*board.Entries)[1].Losses, 1);
  for (Peer* p : {&ann, &bob}) expectQuiet(*p);
}

TEST(MessagesE2E, LeavesUpdateTheLobbyOrCloseTheSession) {
  START_SERVER(srv);
  Peer ann = connect(srv.Port, "Ann");
  Peer bob = connect(srv.Port, "Bob");
  Peer cid = connect(srv.Port, "Cid");
  ASSERT_TRUE(ann.ws->Send("create_public_session", "{}"));
  const std::string sid = payload<protocol::SessionCreated>(expect(ann, "session_created")).Session.ID;
  for (Peer* joiner : {&bob, &cid}) {
    ASSERT_TRUE(joiner->ws->Send("join_session", R"({"session_id":")" + sid + "\"}"));
    for (Peer* p : {&ann, &bob, &cid}) {
      if (p == &cid && joiner == &bob) continue;
      expect(*p, "session_joined");
      expect(*p, "lobby_update");
    }
  }
  // A member leaves: the others get their lobby update, the leaver nothing.
  ASSERT_TRUE(cid.ws->Send("leave_session"));
  for (Peer* p : {&ann, &bob}) {
    auto lu = payload<protocol::LobbyUpdate>(expect(*p, "lobby_update"));
    ASSERT_TRUE(lu.Slots.has_value());
    EXPECT_EQ(slotOf(*lu.Slots, cid.id(), "human"), nullptr);
  }
  expectQuiet(cid);

  // A hello on a new connection gets the lobby's current state after its ack.
  Peer bob2 = comeBack(srv.Port, bob, "Bob");
  ASSERT_TRUE(bob2.ws);
  EXPECT_EQ(payload<protocol::LobbyUpdate>(expect(bob2, "lobby_update")).SessionID, sid);

  // The host leaves: the session closes; the seated player hears "session_closed"
  // with the next sequence and status "finished".
  ASSERT_TRUE(ann.ws->Send("leave_session"));
  protocol::Envelope closed = expect(bob2, "session_closed");
  EXPECT_EQ(closed.Sequence, 3);
  EXPECT_EQ(payload<protocol::SessionJoined>(closed).Session.Status, "finished");
  expectQuiet(ann);
  expectQuiet(bob2);
  ASSERT_TRUE(bob2.ws->Send("list_sessions"));
  EXPECT_TRUE(payload<protocol::SessionList>(expect(bob2, "session_list")).Sessions.empty());
}

}  // namespace
