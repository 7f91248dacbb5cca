/*
 * Checks the protocol layer's JSON both ways: exact bytes for encoded payloads and envelopes, and
 * what the decoders accept, reject or rebuild. Encoding goes through two paths, Wrap followed by
 * EncodeEnvelope and the one-step EncodeMessage, and the helpers require both to give the same
 * bytes. The expected strings fix the encoder's rules: which fields are omitted when empty or
 * zero, null versus [] or {}, sorted map keys, time and number formats, and string escaping. The
 * decoding tables fix the leniencies (case-insensitive keys, duplicate keys, nulls, unknown
 * fields) and the hard failures, such as a wrong JSON type, trailing text, an integer overflow or
 * nesting that is too deep.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

namespace protocol {
namespace {

using namespace std::chrono;

// Encodes through Wrap and EncodeEnvelope, then checks that EncodeMessage with the same type and
// payload gives identical bytes. The envelope output ends in a newline, as the expectations below
// show.
template <class T>
std::string encode(std::string_view type, const T& payload) {
  auto env = Wrap(MessageType(type), payload);
  EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().Message);
  // Returning an empty string on failure lets the caller's EXPECT_EQ report a readable mismatch
  // instead of dereferencing an empty result.
  if (!env) return "";
  std::string text = EncodeEnvelope(*env);
  // The direct path must give the very same bytes.
  auto direct = EncodeMessage(type, payload);
  EXPECT_TRUE(direct.has_value());
  if (direct) {
    EXPECT_EQ(*direct, text);
  }
  return text;
}

// Encodes only the data object, without the envelope or the trailing newline. A failure yields ""
// so the comparison at the call site still fails visibly.
template <class T>
std::string payload(const T& v) {
  auto s = EncodePayload(v);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// Builds a UTC instant from calendar fields through sys_days, plus an optional sub-second part.
// For example, at(1969, 12, 31, 23, 59, 59, 999999999ns) is one nanosecond before the epoch.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + frac);
}

// A fixed two-player match used by the shot-result test. Seed is 0 and is still written as
// "seed":0, whereas terrain_seed disappears when it is zero, as the fresh-match check below shows.
gamecore::MatchState sampleState() {
  gamecore::MatchState s;
  s.MatchID = "mat_1";
  s.Seed = 0;
  s.TerrainSeed = 5;
  s.Players = {{"a", "A", 1200}, {"b", "B", 1180}};
  s.Tanks = {{"a", 112, 560, 65, true}, {"b", 912, 560, 100, true}};
  s.Terrain = std::vector<gamecore::TerrainCrater>{{512.25, 560, 64}};
  s.CurrentPlayerIndex = 1;
  s.Round = 1;
  s.TotalRounds = 3;
  s.Wind = -12;
  s.Status = "in_game";
  return s;
}

// The expectations show the omission rules. An empty player_token is dropped, but a zero score is
// kept. A default Leaderboard writes entries as null, while a default SessionList writes sessions
// as [].
TEST(EncodeTest, ExactBytesOfRepresentativeMessages) {
  EXPECT_EQ(encode("pong", Empty{}), "{\"type\":\"pong\",\"data\":{}}\n");
  EXPECT_EQ(encode("error", Error{"session_not_found", "session not found"}),
            "{\"type\":\"error\",\"data\":{\"code\":\"session_not_found\",\"message\":\"session not found\"}}\n");
  EXPECT_EQ(encode("hello_ack", HelloAck{"plr_1", "tok", "Ann", 1200, 0}),
            "{\"type\":\"hello_ack\",\"data\":{\"player_id\":\"plr_1\",\"player_token\":\"tok\","
            "\"display_name\":\"Ann\",\"rating\":1200,\"score\":0}}\n");
  EXPECT_EQ(payload(HelloAck{"plr_1", "", "Ann", 1200, 7}),
            "{\"player_id\":\"plr_1\",\"display_name\":\"Ann\",\"rating\":1200,\"score\":7}");
  EXPECT_EQ(encode("leaderboard", Leaderboard{}), "{\"type\":\"leaderboard\",\"data\":{\"entries\":null}}\n");
  EXPECT_EQ(payload(Leaderboard{std::vector<LeaderboardEntry>{{1, "p", "P", 10, 1016, 1, 0, 1}}}),
            "{\"entries\":[{\"rank\":1,\"player_id\":\"p\",\"display_name\":\"P\",\"score\":10,"
            "\"rating\":1016,\"wins\":1,\"losses\":0,\"matches_played\":1}]}");
  EXPECT_EQ(encode("session_list", SessionList{}), "{\"type\":\"session_list\",\"data\":{\"sessions\":[]}}\n");
  EXPECT_EQ(payload(MatchComplete{"m", std::nullopt}), "{\"match_id\":\"m\",\"scores\":null}");
  // Map keys come out in byte order, so "B" (0x42) precedes "a" (0x61), which precedes "z".
  EXPECT_EQ(payload(MatchComplete{"m", std::map<std::string, int64_t>{{"z", 1}, {"B", 2}, {"a", 3}}}),
            "{\"match_id\":\"m\",\"scores\":{\"B\":2,\"a\":3,\"z\":1}}");
  EXPECT_EQ(payload(InviteCreated{"ses_1", "ABCD", "http://h/join/t", at(2026, 12, 15, 5, 6, 7)}),
            "{\"session_id\":\"ses_1\",\"join_code\":\"ABCD\",\"invite_url\":\"http://h/join/t\","
            "\"expires_at\":\"2026-12-15T05:06:07Z\"}");
}

// Options are always written, even as {}. Slots are written as null when absent. Revision and
// rounds are left out when zero, as the bare update shows.
TEST(EncodeTest, LobbyUpdateOptionsAlwaysWrittenSlotsNullWhenAbsent) {
  LobbyUpdate bare;
  bare.SessionID = "ses_1";
  EXPECT_EQ(payload(bare),
            "{\"session_id\":\"ses_1\",\"slots\":null,\"options\":{}}");
  LobbyUpdate u;
  u.SessionID = "ses_1";
  u.Revision = 3;
  // In the computer slot, the empty player_id and name are omitted and computer_id 2 appears. A
  // zero colour is still written out in full.
  u.Slots = std::vector<LobbySlot>{{0, "human", "plr_1", "plr_1", "A", 0, {255, 0, 10, 255}},
                                   {1, "computer", "plr_1", "", "", 2, {}}};
  u.Rounds = 5;
  u.Options.PalmCount = 2;
  u.Options.QuickRoundStart = true;
  u.ControlledPlayerIDs = {"plr_1"};
  EXPECT_EQ(payload(u),
            "{\"session_id\":\"ses_1\",\"revision\":3,\"slots\":["
            "{\"index\":0,\"kind\":\"human\",\"owner_id\":\"plr_1\",\"player_id\":\"plr_1\",\"name\":\"A\","
            "\"color\":{\"r\":255,\"g\":0,\"b\":10,\"a\":255}},"
            "{\"index\":1,\"kind\":\"computer\",\"owner_id\":\"plr_1\",\"computer_id\":2,"
            "\"color\":{\"r\":0,\"g\":0,\"b\":0,\"a\":0}}],"
            "\"rounds\":5,\"options\":{\"palm_count\":2,\"quick_round_start\":true},"
            "\"controlled_player_ids\":[\"plr_1\"]}");
  // A present but empty vector is written as [], not as null, so absent and empty stay distinct on
  // the wire.
  u.Slots = std::vector<LobbySlot>{};
  EXPECT_NE(payload(u).find("\"slots\":[]"), std::string::npos);
}

// Times are written in UTC with a Z suffix and trailing fractional zeros trimmed: 120 ms becomes
// ".12", and 1 ns needs all nine digits. An instant before the epoch is written with the fraction
// of the preceding second, not as a negative value. Each encoded form must also decode back to the
// same SessionSummary.
TEST(EncodeTest, SessionSummaryTimes) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {at(2026, 12, 15, 5, 6, 7), "2026-12-15T05:06:07Z"},
      {at(2026, 12, 15, 5, 6, 7, milliseconds(120)), "2026-12-15T05:06:07.12Z"},
      {at(2026, 1, 2, 23, 59, 59, nanoseconds(1)), "2026-01-02T23:59:59.000000001Z"},
      {at(1969, 12, 31, 23, 59, 59, nanoseconds(999999999)), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SessionSummary s{"ses_1", "public", "Ann", 3, 1, 4, 1000, "waiting", c.t};
    std::string want = "{\"session\":{\"id\":\"ses_1\",\"type\":\"public\",\"host_name\":\"Ann\",\"rounds\":3,"
                       "\"player_count\":1,\"max_players\":4,\"average_rating\":1000,\"status\":\"waiting\","
                       "\"created_at\":\"" + c.want + "\"}}";
    EXPECT_EQ(payload(SessionCreated{s}), want);
    auto back = Decode<SessionCreated>(want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->Session, s) << c.want;
  }
  // Offsets are read too.
  auto off = Decode<InviteCreated>("{\"expires_at\":\"2026-12-15T07:06:07.5+02:00\"}");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->ExpiresAt, at(2026, 12, 15, 5, 6, 7, milliseconds(500)));
  // An impossible month or a non-timestamp string fails the whole decode rather than leaving a
  // zero time.
  EXPECT_FALSE(Decode<InviteCreated>("{\"expires_at\":\"2026-13-15T07:06:07Z\"}").has_value());
  EXPECT_FALSE(Decode<InviteCreated>("{\"expires_at\":\"yesterday\"}").has_value());
}

// Doubles use the shortest text that reads back to the same value. Plain notation is used from
// 1e-6 up to 1e20, and exponent notation outside that range, written as "1e-7" or "1e+21". A value
// of 123456789.123456789 is cut to the 17 significant digits that identify it.
TEST(EncodeTest, Doubles) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {450, "450"},
      {72.5, "72.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {123456789.123456789, "123456789.12345679"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload(gamecore::TerrainCrater{c.v, 0, 0}),
              "{\"x\":" + c.want + ",\"y\":0,\"radius\":0}");
    auto back = Decode<gamecore::TerrainCrater>("{\"x\":" + c.want + "}");
    ASSERT_TRUE(back.has_value()) << c.want;
    // Comparing bit patterns makes -0 differ from 0, and requires the decoded value to be exactly
    // the one encoded.
    EXPECT_EQ(std::bit_cast<uint64_t>(back->X), std::bit_cast<uint64_t>(c.v)) << c.want;
  }
  // JSON has no NaN or infinity: the payload cannot be encoded.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    ShotResult sr;
    sr.Result.Angle = bad;
    EXPECT_FALSE(Wrap("shot_result", sr).has_value());
    EXPECT_FALSE(EncodeMessage("shot_result", sr).has_value());
  }
}

TEST(EncodeTest, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x01\x1f\x00", 3), "\\u0001\\u001f\\u0000"},
      {"<a href>&", "\\u003ca href\\u003e\\u0026"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"\x7f é € 😀", "\x7f é € 😀"},
      {"a\xff" "b", "a\\ufffdb"},
      {"\xe2\x82", "\\ufffd\\ufffd"},         // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},         // overlong form
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload(Error{c.in, ""}), "{\"code\":\"" + c.want + "\",\"message\":\"\"}") << c.want;
  }
}

// Envelope fields come out in a fixed order (type, sequence, match_id, data), and damage keys come
// out sorted ("abe" before "zed"), whatever order they were inserted in.
TEST(EncodeTest, ShotResultWithSortedDamage) {
  ShotResult sr;
  sr.Result.PlayerID = "b";
  sr.Result.Weapon = "missile";
  sr.Result.Angle = 45;
  sr.Result.Power = 72.5;
  sr.Result.ImpactX = 512.25;
  sr.Result.ImpactY = 1e-7;
  sr.Result.Damage = {{"zed", 10}, {"abe", 35}};
  sr.Result.TerrainDelta = {{512.25, 560, 64}};
  sr.Result.NextPlayerIndex = 1;
  sr.State = sampleState();
  std::string want =
      "{\"type\":\"shot_result\",\"sequence\":7,\"match_id\":\"mat_1\",\"data\":{"
      "\"result\":{\"player_id\":\"b\",\"weapon\":\"missile\",\"angle\":45,\"power\":72.5,"
      "\"impact_x\":512.25,\"impact_y\":1e-7,\"damage\":{\"abe\":35,\"zed\":10},"
      "\"terrain_delta\":[{\"x\":512.25,\"y\":560,\"radius\":64}],\"next_player_index\":1,"
      "\"match_finished\":false},"
      "\"state\":{\"match_id\":\"mat_1\",\"seed\":0,\"terrain_seed\":5,"
      "\"players\":[{\"id\":\"a\",\"display_name\":\"A\",\"rating\":1200},"
      "{\"id\":\"b\",\"display_name\":\"B\",\"rating\":1180}],"
      "\"tanks\":[{\"player_id\":\"a\",\"x\":112,\"y\":560,\"health\":65,\"alive\":true},"
      "{\"player_id\":\"b\",\"x\":912,\"y\":560,\"health\":100,\"alive\":true}],"
      "\"terrain\":[{\"x\":512.25,\"y\":560,\"radius\":64}],\"current_player_index\":1,"
      "\"round\":1,\"total_rounds\":3,\"wind\":-12,\"status\":\"in_game\"}}}\n";
  auto direct = EncodeMessage("shot_result", sr, 7, "mat_1");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, want);
  auto env = Wrap("shot_result", sr);
  ASSERT_TRUE(env.has_value());
  // Setting the sequence and match id on the wrapped envelope after Wrap gives the same bytes as
  // passing them to EncodeMessage.
  env->Sequence = 7;
  env->MatchID = "mat_1";
  EXPECT_EQ(EncodeEnvelope(*env), want);

  // The records read back unchanged.
  auto back = Decode<ShotResult>(env->Data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sr);

  // A fresh match: terrain null, no winner; a finished one names its winner.
  gamecore::MatchState fresh = sampleState();
  // With terrain reset and TerrainSeed zero, terrain is written as null, while terrain_seed, the
  // empty winner_id and the empty controlled_player_ids are left out entirely.
  fresh.Terrain.reset();
  fresh.TerrainSeed = 0;
  std::string text = payload(StateUpdate{fresh, {}, {}});
  EXPECT_NE(text.find("\"terrain\":null"), std::string::npos);
  EXPECT_EQ(text.find("winner_id"), std::string::npos);
  EXPECT_EQ(text.find("terrain_seed"), std::string::npos);
  EXPECT_EQ(text.find("controlled_player_ids"), std::string::npos);
  fresh.Status = "finished";
  fresh.WinnerID = "a";
  // winner_id appears only once it is set, and is written directly after status.
  EXPECT_NE(payload(fresh).find(",\"status\":\"finished\",\"winner_id\":\"a\"}"), std::string::npos);
  // A default shot result writes damage as {} and terrain_delta as [], never as null.
  EXPECT_NE(payload(gamecore::ShotResult{}).find("\"damage\":{},\"terrain_delta\":[]"), std::string::npos);
}

// Unknown keys such as "unknown" are dropped. Zero, false and empty top-level fields (weapon_slot,
// cannon_rotation, xm_v12_mode, clouds) are omitted, yet player_index is always written. Each palm
// element is written with every field, defaults included.
TEST(EncodeTest, OnlineGameCommandRoundTrip) {
  std::string in =
      "{\"match_id\":\"m\",\"player_id\":\"p\",\"kind\":\"aim\",\"unknown\":{\"x\":[1,2]},"
      "\"weapon_slot\":0,\"cannon_rotation\":0.0,\"camera_x\":12.5,\"xm_v12_mode\":false,"
      "\"clouds\":[],\"palms\":[{\"state\":1,\"extra\":true}],\"economy\":{}}";
  auto cmd = Decode<OnlineGameCommand>(in);
  ASSERT_TRUE(cmd.has_value());
  // An economy sent as {} stays present and re-encodes as {}.
  ASSERT_TRUE(cmd->Economy.has_value());
  EXPECT_EQ(payload(*cmd),
            "{\"match_id\":\"m\",\"player_id\":\"p\",\"player_index\":0,\"kind\":\"aim\","
            "\"camera_x\":12.5,\"palms\":[{\"state\":1,\"age\":0,\"eye_age\":0,\"eyes_on\":false,"
            "\"scream_age\":0,\"screaming\":false,\"grin_age\":0,\"grinning\":false,"
            "\"grin_hide_at\":0,\"aggression\":0,\"initial_aggression\":0,"
            "\"aggression_multiplier\":0}],\"economy\":{}}");

  // An economy of null decodes as absent, and is then left out of the output altogether.
  auto noEconomy = Decode<OnlineGameCommand>("{\"kind\":\"k\",\"economy\":null}");
  ASSERT_TRUE(noEconomy.has_value());
  EXPECT_FALSE(noEconomy->Economy.has_value());
  EXPECT_EQ(payload(*noEconomy), "{\"match_id\":\"\",\"player_id\":\"\",\"player_index\":0,\"kind\":\"k\"}");

  // Non-default values re-encode byte for byte. Inside a cloud, a zero aggression is still
  // written, while an inventory with nothing set shrinks to {}.
  std::string full =
      "{\"match_id\":\"m\",\"player_id\":\"p\",\"player_index\":1,\"kind\":\"shop\","
      "\"command_sequence\":4,\"xm_v12_direction\":-1,\"clouds\":[{\"kind\":2,\"x\":1.5,\"y\":2,"
      "\"speed\":0.25,\"aggression\":0}],\"economy\":{\"scores\":[1,2],\"credits\":[0,0],"
      "\"inventories\":[{\"class_a\":[1],\"has_xm_v12\":true,\"diesel\":0.5},{}],\"shop_cursor\":3}}";
  auto f = Decode<OnlineGameCommand>(full);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(payload(*f), full);
}

// Decoding of whole messages: which ones end the connection, and what the others give.
TEST(DecodeEnvelopeTest, Table) {
  // The defaults mean an accepted envelope with no fields has an empty type, empty data, sequence
  // 0 and an empty match id. Per the cases, "null" counts as such an envelope. Data is kept as
  // compacted raw JSON: spaces are removed, numbers keep their text (45.10) and '<' is re-escaped.
  // Keys match case-insensitively, with an exact match preferred and a later duplicate winning.
  // The decoder rejects non-object roots, trailing content, comments, trailing commas, wrong field
  // types, non-integer or overflowing sequences, and deep nesting, even inside data.
  struct Case {
    std::string in;
    bool ok;
    std::string type = "";
    std::string data = "";
    int64_t sequence = 0;
    std::string matchID = "";
  } cases[] = {
      {"{\"type\":\"ping\"}", true, "ping"},
      {" {\"type\":\"ping\"}\n", true, "ping"},
      {"{\"Type\":\"hello\",\"DATA\":{\"protocol_version\":1}}", true, "hello", "{\"protocol_version\":1}"},
      {"null", true},
      {"{}", true},
      {"{\"type\":null,\"sequence\":null}", true},
      {"{\"type\":\"x\",\"sequence\":5,\"match_id\":\"m\",\"extra\":[1]}", true, "x", "", 5, "m"},
      {"{\"type\":\"a\",\"type\":\"b\"}", true, "b"},
      {"{\"TYPE\":\"a\",\"type\":\"b\",\"Type\":\"c\"}", true, "b"},  // exact key preferred
      {"{\"TYPE\":\"a\",\"Type\":\"c\"}", true, "c"},
      {"{\"type\":\"h\",\"data\":null}", true, "h", "null"},
      {"{\"type\":\"h\",\"data\":\"text\"}", true, "h", "\"text\""},
      {"{\"type\":\"f\",\"data\":{ \"angle\" : 45.10, \"b\":[1,true,null,\"x<\"],\"c\":{}}}", true, "f",
       "{\"angle\":45.10,\"b\":[1,true,null,\"x\\u003c\"],\"c\":{}}"},
      {"{\"type\":\"bad\\u00e9\xff\"}", true, "bad\xc3\xa9\xef\xbf\xbd"},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"[{\"type\":\"ping\"}]", false},
      {"\"ping\"", false},
      {"1", false},
      {"true", false},
      {"{\"type\":\"ping\"} x", false},
      {"{\"type\":\"ping\"}{}", false},
      {"{\"type\":\"ping\"", false},
      {"{\"type\":\"ping\",}", false},
      {"{\"type\":'ping'}", false},
      {"{\"type\":\"ping\"} // c", false},
      {"{\"type\":1}", false},
      {"{\"type\":[\"ping\"]}", false},
      {"{\"sequence\":\"1\"}", false},
      {"{\"sequence\":1.5}", false},
      {"{\"sequence\":1e3}", false},
      {"{\"sequence\":9223372036854775808}", false},
      {"{\"match_id\":{}}", false},
      {std::string(200, '[') + std::string(200, ']'), false},
      {"{\"data\":" + std::string(100, '[') + std::string(100, ']') + "}", false},
  };
  for (const Case& c : cases) {
    auto env = DecodeEnvelope(c.in);
    ASSERT_EQ(env.has_value(), c.ok) << c.in;
    if (!env) continue;
    EXPECT_EQ(env->Type, c.type) << c.in;
    EXPECT_EQ(env->Data, c.data) << c.in;
    EXPECT_EQ(env->Sequence, c.sequence) << c.in;
    EXPECT_EQ(env->MatchID, c.matchID) << c.in;
  }
}

// With no "data" key the envelope's Data is empty, and Decode rejects empty input. In contrast,
// "data":null decodes to a default Hello.
TEST(DecodeTest, PingRoundTripAndHelloData) {
  auto ping = DecodeEnvelope("{\"type\":\"ping\"}");
  ASSERT_TRUE(ping.has_value());
  EXPECT_FALSE(Decode<Hello>(ping->Data).has_value());  // no "data" key: a decoding failure

  auto hello = DecodeEnvelope("{\"type\":\"hello\",\"data\":null}");
  ASSERT_TRUE(hello.has_value());
  auto h = Decode<Hello>(hello->Data);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, Hello{});
}

TEST(DecodeTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    int64_t version = 0;
    std::string playerID = "";
  } cases[] = {
      {"null", true},
      {"{}", true},
      {" { } ", true},
      {"{\"protocol_version\":1,\"player_id\":\"p\",\"unknown\":[{}]}", true, 1, "p"},
      {"{\"PROTOCOL_VERSION\":2,\"Player_ID\":\"q\"}", true, 2, "q"},
      {"{\"Protocol_Version\":2,\"protocol_version\":3,\"PROTOCOL_version\":4}", true, 3},
      {"{\"protocol_version\":1,\"protocol_version\":5}", true, 5},
      {"{\"protocol_version\":null,\"player_id\":null}", true},
      {"{\"protocol_version\":-0}", true},
      {"{\"protocol_version\":9223372036854775807}", true, INT64_MAX},
      {"{\"protocol_version\":-9223372036854775808}", true, INT64_MIN},
      {"{\"player_id\":\"a\xff\"}", true, 0, "a\xef\xbf\xbd"},
      {"{\"player_id\":\"\\ud83d\\ude00\"}", true, 0, "😀"},
      {"{\"player_id\":\"\\ud800x\\udc00\\\\ud800\"}", true, 0, "\xef\xbf\xbdx\xef\xbf\xbd\\ud800"},
      {"", false},
      {"[]", false},
      {"1", false},
      {"\"x\"", false},
      {"{\"protocol_version\":1.5}", false},
      {"{\"protocol_version\":1.0}", false},
      {"{\"protocol_version\":1e3}", false},
      {"{\"protocol_version\":9223372036854775808}", false},
      {"{\"protocol_version\":18446744073709551615}", false},
      {"{\"protocol_version\":-9223372036854775809}", false},
      {"{\"protocol_version\":\"1\"}", false},
      {"{\"protocol_version\":true}", false},
      {"{\"player_id\":5}", false},
      {"{\"player_id\":[]}", false},
      {"{} {}", false},
      {"{\"protocol_version\":1", false},
  };
  for (const Case& c : cases) {
    auto h = Decode<Hello>(c.in);
    ASSERT_EQ(h.has_value(), c.ok) << c.in;
    if (!h) continue;
    EXPECT_EQ(h->ProtocolVersion, c.version) << c.in;
    EXPECT_EQ(h->PlayerID, c.playerID) << c.in;
  }
}

// A double field accepts an integer literal. A literal too large for a double fails, while one too
// small becomes 0. A bool field rejects 1.
TEST(DecodeTest, FieldKinds) {
  // Doubles take integer literals and read exactly; out of range fails.
  auto fire = Decode<FireCommand>(
      "{\"match_id\":\"m\",\"weapon\":\"missile\",\"angle\":45,\"power\":1.3927926388013963e-143}");
  ASSERT_TRUE(fire.has_value());
  EXPECT_EQ(fire->Angle, 45.0);
  EXPECT_EQ(fire->Power, 1.3927926388013963e-143);
  EXPECT_FALSE(Decode<FireCommand>("{\"angle\":\"45\"}").has_value());
  EXPECT_FALSE(Decode<FireCommand>("{\"angle\":1e400}").has_value());
  auto tiny = Decode<FireCommand>("{\"angle\":1e-400}");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->Angle, 0.0);
  EXPECT_FALSE(Decode<Ready>("{\"ready\":1}").has_value());
  auto ready = Decode<Ready>("{\"session_id\":\"s\",\"ready\":true}");
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->Ready);

  // Colour channels are 0..255.
  EXPECT_TRUE(Decode<RGBA>("{\"r\":255,\"g\":0,\"b\":1,\"a\":128}").has_value());
  EXPECT_FALSE(Decode<RGBA>("{\"r\":256}").has_value());
  EXPECT_FALSE(Decode<RGBA>("{\"g\":-1}").has_value());
  EXPECT_FALSE(Decode<LobbyUpdate>("{\"session_id\":\"s\",\"slots\":[{\"color\":{\"a\":300}}]}").has_value());

  // Lists and maps: null against [], repeated map keys, null elements.
  auto lb = Decode<Leaderboard>("{\"entries\":[]}");
  ASSERT_TRUE(lb.has_value());
  ASSERT_TRUE(lb->Entries.has_value());
  EXPECT_TRUE(lb->Entries->empty());
  lb = Decode<Leaderboard>("{\"entries\":null}");
  ASSERT_TRUE(lb.has_value());
  EXPECT_FALSE(lb->Entries.has_value());
  // In a map, a repeated key keeps its last value (b becomes 3) and a null value becomes 0. A
  // fractional value, or an array where an object is expected, fails the decode.
  auto mc = Decode<MatchComplete>("{\"match_id\":\"m\",\"scores\":{\"b\":2,\"a\":1,\"b\":3,\"c\":null}}");
  ASSERT_TRUE(mc.has_value());
  EXPECT_EQ(mc->Scores, (std::map<std::string, int64_t>{{"a", 1}, {"b", 3}, {"c", 0}}));
  EXPECT_FALSE(Decode<MatchComplete>("{\"scores\":{\"a\":1.5}}").has_value());
  EXPECT_FALSE(Decode<MatchComplete>("{\"scores\":[1]}").has_value());
  // A null list element becomes a default slot, so the list keeps its length of 2.
  auto lu = Decode<LobbyUpdate>("{\"session_id\":\"s\",\"slots\":[null,{\"index\":1}]}");
  ASSERT_TRUE(lu.has_value());
  ASSERT_EQ(lu->Slots->size(), 2u);
  EXPECT_EQ((*lu->Slots)[1].Index, 1);
  // A JSON object where a list is expected, or a list where an object is expected, fails.
  EXPECT_FALSE(Decode<LobbyUpdate>("{\"slots\":{}}").has_value());
  EXPECT_FALSE(Decode<LobbyUpdate>("{\"options\":[]}").has_value());
}

// Err() turns a table entry into an errors::Error carrying its code and message.
// ErrInvalidOnlineGameCommand shares the generic bad-message code.
TEST(ErrorTableTest, CodesAndMessages) {
  EXPECT_EQ(ErrUnauthenticated.Err(), (errors::Error{"unauthenticated", "send hello first"}));
  EXPECT_EQ(ErrNotSlotController.Err(), (errors::Error{"not_in_match", "player does not control that slot"}));
  EXPECT_EQ(ErrInvalidOnlineGameCommand.Code, CodeBadMessage);
}

}  // namespace
}  // namespace protocol
