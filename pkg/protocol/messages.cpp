/*
 * Converts the protocol's records to and from JSON and frames them in envelopes. For writing, each
 * record has a writeValue overload that emits its fields in a fixed order through ObjectWriter,
 * put and omit. For reading, the input is parsed into a thread-local Document, and its members are
 * bound by key through a per-record table of field binders that the RECORD macro builds. The
 * KORVANE_RECORDS list drives the forward declarations for both directions and the explicit
 * instantiation of the public templates. DecodeEnvelope writes the "data" value back as compact
 * text, which Decode later parses again into a record.
 */
#include "protocol/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <span>
#include <system_error>

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace protocol {

namespace {

using detail::Document;
using detail::JSONWriter;
using detail::NodeKind;
using detail::ObjectWriter;

// Every record that has a JSON form; X(T) is applied to each.
#define KORVANE_RECORDS(X)                                                                     \
  X(Empty)                                                                                     \
  X(Hello)                                                                                     \
  X(LeaderboardRequest) X(CreateSession) X(JoinSession) X(Ready) X(StartLobbyGame)             \
  X(FireCommand) X(MatchComplete) X(Reconnect) X(RGBA) X(LobbySlot) X(LobbyOptions)            \
  X(LobbyUpdate) X(OnlineCloudState) X(OnlinePalmState) X(OnlineInventoryState)                \
  X(OnlineEconomy) X(OnlineGameCommand) X(Error) X(HelloAck) X(LeaderboardEntry) X(Leaderboard) \
  X(SessionSummary) X(SessionCreated) X(SessionJoined) X(SessionList) X(InviteCreated)         \
  X(MatchFound) X(StateUpdate) X(ShotResult) X(gamecore::Player) X(gamecore::TankState)        \
  X(gamecore::TerrainCrater) X(gamecore::MatchState) X(gamecore::ShotResult)

// ---------------------------------------------------------------------------------------
// Writing

#define DECLARE_WRITE(T) void writeValue(JSONWriter& w, const T& v);
// Declaring every record writer up front lets one writer call another whatever their order below,
// as LobbyUpdate does for its list of slots.
KORVANE_RECORDS(DECLARE_WRITE)
#undef DECLARE_WRITE

void writeValue(JSONWriter& w, int64_t v) { w.Int(v); }
// uint8_t goes through Int, so it is written as a number from 0 to 255, not as a character.
void writeValue(JSONWriter& w, uint8_t v) { w.Int(v); }
void writeValue(JSONWriter& w, double v) { w.Double(v); }
void writeValue(JSONWriter& w, bool v) { w.Bool(v); }
void writeValue(JSONWriter& w, const std::string& v) { w.String(v); }
void writeValue(JSONWriter& w, Time v) { w.Time(v); }

// Keys go through String, so they are escaped like any other string. A map holding b=2 and a=1 is
// written as {"a":1,"b":2}.
void writeValue(JSONWriter& w, const std::map<std::string, int64_t>& m) {
  // std::map iterates in ascending byte order: the order the keys are written in.
  w.Raw('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.Raw(',');
    first = false;
    w.String(k);
    w.Raw(':');
    w.Int(v);
  }
  w.Raw('}');
}

// Elements are separated by commas with no spaces, and an empty list is written as [].
template <class T>
void writeValue(JSONWriter& w, const std::vector<T>& list) {
  w.Raw('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) w.Raw(',');
    writeValue(w, list[i]);
  }
  w.Raw(']');
}

// An absent value is null.
template <class T>
void writeValue(JSONWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.Null();
    return;
  }
  writeValue(w, *v);
}

// These overloads decide for omit whether a field is left out. -0.0 compares equal to 0, so it
// counts as empty too.
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(double v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
bool isEmpty(const std::string& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
// An absent list or map is empty; an absent record reference too, but a present one is
// written even when all its fields are empty.
template <class T>
bool isEmpty(const std::optional<T>& v) {
  // The requires check picks the first branch only for optionals of types with empty(), such as
  // lists and maps. For a record inside an optional, only absence counts as empty.
  if constexpr (requires { v->empty(); }) return !v || v->empty();
  return !v;
}

template <class V>
void put(ObjectWriter& o, std::string_view key, const V& v) {
  // Key writes the quoted key and the colon and returns the writer, so the value follows at once.
  writeValue(o.Key(key), v);
}

template <class V>
void omit(ObjectWriter& o, std::string_view key, const V& v) {
  // put always writes the field, even as 0, false, "", [] or null. omit leaves the key out
  // whenever isEmpty holds.
  if (!isEmpty(v)) put(o, key, v);
}

// Empty has no fields and always encodes as {}.
void writeValue(JSONWriter& w, const Empty&) { w.Raw("{}"); }

void writeValue(JSONWriter& w, const Hello& v) {
  ObjectWriter o(w);
  // protocol_version is always written, even when 0, unlike the fields after it.
  put(o, "protocol_version", v.ProtocolVersion);
  omit(o, "player_id", v.PlayerID);
  omit(o, "player_token", v.PlayerToken);
  omit(o, "display_name", v.DisplayName);
  o.Close();
}

void writeValue(JSONWriter& w, const LeaderboardRequest& v) {
  ObjectWriter o(w);
  omit(o, "limit", v.Limit);
  o.Close();
}

void writeValue(JSONWriter& w, const CreateSession& v) {
  ObjectWriter o(w);
  omit(o, "display_name", v.DisplayName);
  omit(o, "rounds", v.Rounds);
  o.Close();
}

void writeValue(JSONWriter& w, const JoinSession& v) {
  ObjectWriter o(w);
  omit(o, "session_id", v.SessionID);
  omit(o, "join_code", v.JoinCode);
  omit(o, "invite_token", v.InviteToken);
  o.Close();
}

void writeValue(JSONWriter& w, const Ready& v) {
  ObjectWriter o(w);
  put(o, "session_id", v.SessionID);
  put(o, "ready", v.Ready);
  o.Close();
}

void writeValue(JSONWriter& w, const StartLobbyGame& v) {
  ObjectWriter o(w);
  put(o, "session_id", v.SessionID);
  o.Close();
}

// Every field here goes through put, so a zero angle or power is still written.
void writeValue(JSONWriter& w, const FireCommand& v) {
  ObjectWriter o(w);
  put(o, "match_id", v.MatchID);
  put(o, "weapon", v.Weapon);
  put(o, "angle", v.Angle);
  put(o, "power", v.Power);
  o.Close();
}

void writeValue(JSONWriter& w, const MatchComplete& v) {
  ObjectWriter o(w);
  put(o, "match_id", v.MatchID);
  put(o, "scores", v.Scores);
  o.Close();
}

void writeValue(JSONWriter& w, const Reconnect& v) {
  ObjectWriter o(w);
  put(o, "match_id", v.MatchID);
  omit(o, "after_sequence", v.AfterSequence);
  o.Close();
}

void writeValue(JSONWriter& w, const RGBA& v) {
  ObjectWriter o(w);
  put(o, "r", v.R);
  put(o, "g", v.G);
  put(o, "b", v.B);
  put(o, "a", v.A);
  o.Close();
}

void writeValue(JSONWriter& w, const LobbySlot& v) {
  ObjectWriter o(w);
  put(o, "index", v.Index);
  put(o, "kind", v.Kind);
  omit(o, "owner_id", v.OwnerID);
  omit(o, "player_id", v.PlayerID);
  omit(o, "name", v.Name);
  omit(o, "computer_id", v.ComputerID);
  put(o, "color", v.Color);
  o.Close();
}

void writeValue(JSONWriter& w, const LobbyOptions& v) {
  ObjectWriter o(w);
  omit(o, "projectile_reentry", v.ProjectileReentry);
  omit(o, "palm_count", v.PalmCount);
  omit(o, "cloud_aggression", v.CloudAggression);
  omit(o, "quick_round_start", v.QuickRoundStart);
  o.Close();
}

void writeValue(JSONWriter& w, const LobbyUpdate& v) {
  ObjectWriter o(w);
  put(o, "session_id", v.SessionID);
  omit(o, "revision", v.Revision);
  put(o, "slots", v.Slots);
  omit(o, "rounds", v.Rounds);
  put(o, "options", v.Options);  // a nested record: always written, {} when empty
  omit(o, "controlled_player_ids", v.ControlledPlayerIDs);
  o.Close();
}

void writeValue(JSONWriter& w, const OnlineCloudState& v) {
  ObjectWriter o(w);
  put(o, "kind", v.Kind);
  put(o, "x", v.X);
  put(o, "y", v.Y);
  put(o, "speed", v.Speed);
  put(o, "aggression", v.Aggression);
  o.Close();
}

void writeValue(JSONWriter& w, const OnlinePalmState& v) {
  ObjectWriter o(w);
  put(o, "state", v.State);
  put(o, "age", v.Age);
  put(o, "eye_age", v.EyeAge);
  put(o, "eyes_on", v.EyesOn);
  put(o, "scream_age", v.ScreamAge);
  put(o, "screaming", v.Screaming);
  put(o, "grin_age", v.GrinAge);
  put(o, "grinning", v.Grinning);
  put(o, "grin_hide_at", v.GrinHideAt);
  put(o, "aggression", v.Aggression);
  put(o, "initial_aggression", v.InitialAggression);
  put(o, "aggression_multiplier", v.AggressionMultiplier);
  o.Close();
}

void writeValue(JSONWriter& w, const OnlineInventoryState& v) {
  ObjectWriter o(w);
  omit(o, "class_a", v.ClassA);
  omit(o, "class_b", v.ClassB);
  omit(o, "mfs_booster_charges", v.MFSBoosterCharges);
  omit(o, "energy_shield", v.EnergyShield);
  omit(o, "has_xm_v12", v.HasXMV12);
  omit(o, "diesel", v.Diesel);
  o.Close();
}

void writeValue(JSONWriter& w, const OnlineEconomy& v) {
  ObjectWriter o(w);
  omit(o, "scores", v.Scores);
  omit(o, "round_scores", v.RoundScores);
  omit(o, "credits", v.Credits);
  omit(o, "inventories", v.Inventories);
  omit(o, "shop_order", v.ShopOrder);
  omit(o, "shop_cursor", v.ShopCursor);
  omit(o, "shop_mode", v.ShopMode);
  omit(o, "shop_hover", v.ShopHover);
  omit(o, "shop_selected", v.ShopSelected);
  o.Close();
}

void writeValue(JSONWriter& w, const OnlineGameCommand& v) {
  ObjectWriter o(w);
  put(o, "match_id", v.MatchID);
  put(o, "player_id", v.PlayerID);
  put(o, "player_index", v.PlayerIndex);
  put(o, "kind", v.Kind);
  omit(o, "command_sequence", v.CommandSequence);
  omit(o, "turn_sequence", v.TurnSequence);
  omit(o, "weapon_slot", v.WeaponSlot);
  omit(o, "shot_strength", v.ShotStrength);
  omit(o, "cannon_rotation", v.CannonRotation);
  omit(o, "camera_x", v.CameraX);
  omit(o, "xm_v12_mode", v.XMV12Mode);
  omit(o, "xm_v12_direction", v.XMV12Direction);
  omit(o, "xm_v12_motor_off", v.XMV12MotorOff);
  omit(o, "shop_mode", v.ShopMode);
  omit(o, "shop_hover_class", v.ShopHoverClass);
  omit(o, "shop_list_index", v.ShopListIndex);
  omit(o, "clouds", v.Clouds);
  omit(o, "palms", v.Palms);
  omit(o, "economy", v.Economy);  // a reference: left out only when absent
  o.Close();
}

void writeValue(JSONWriter& w, const Error& v) {
  ObjectWriter o(w);
  put(o, "code", v.Code);
  put(o, "message", v.Message);
  o.Close();
}

void writeValue(JSONWriter& w, const HelloAck& v) {
  ObjectWriter o(w);
  put(o, "player_id", v.PlayerID);
  omit(o, "player_token", v.PlayerToken);
  put(o, "display_name", v.DisplayName);
  put(o, "rating", v.Rating);
  put(o, "score", v.Score);
  o.Close();
}

void writeValue(JSONWriter& w, const LeaderboardEntry& v) {
  ObjectWriter o(w);
  put(o, "rank", v.Rank);
  put(o, "player_id", v.PlayerID);
  put(o, "display_name", v.DisplayName);
  put(o, "score", v.Score);
  put(o, "rating", v.Rating);
  put(o, "wins", v.Wins);
  put(o, "losses", v.Losses);
  put(o, "matches_played", v.MatchesPlayed);
  o.Close();
}

void writeValue(JSONWriter& w, const Leaderboard& v) {
  ObjectWriter o(w);
  put(o, "entries", v.Entries);
  o.Close();
}

void writeValue(JSONWriter& w, const SessionSummary& v) {
  ObjectWriter o(w);
  put(o, "id", v.ID);
  put(o, "type", v.Type);
  put(o, "host_name", v.HostName);
  put(o, "rounds", v.Rounds);
  put(o, "player_count", v.PlayerCount);
  put(o, "max_players", v.MaxPlayers);
  put(o, "average_rating", v.AverageRating);
  put(o, "status", v.Status);
  put(o, "created_at", v.CreatedAt);
  o.Close();
}

void writeValue(JSONWriter& w, const SessionCreated& v) {
  ObjectWriter o(w);
  put(o, "session", v.Session);
  o.Close();
}

void writeValue(JSONWriter& w, const SessionJoined& v) {
  ObjectWriter o(w);
  put(o, "session", v.Session);
  o.Close();
}

void writeValue(JSONWriter& w, const SessionList& v) {
  ObjectWriter o(w);
  put(o, "sessions", v.Sessions);
  o.Close();
}

void writeValue(JSONWriter& w, const InviteCreated& v) {
  ObjectWriter o(w);
  put(o, "session_id", v.SessionID);
  put(o, "join_code", v.JoinCode);
  put(o, "invite_url", v.InviteURL);
  put(o, "expires_at", v.ExpiresAt);
  o.Close();
}

void writeValue(JSONWriter& w, const MatchFound& v) {
  ObjectWriter o(w);
  put(o, "session_id", v.SessionID);
  put(o, "match_id", v.MatchID);
  o.Close();
}

void writeValue(JSONWriter& w, const StateUpdate& v) {
  ObjectWriter o(w);
  put(o, "state", v.State);
  omit(o, "controlled_player_ids", v.ControlledPlayerIDs);
  omit(o, "lobby_slots", v.LobbySlots);
  o.Close();
}

void writeValue(JSONWriter& w, const ShotResult& v) {
  ObjectWriter o(w);
  put(o, "result", v.Result);
  put(o, "state", v.State);
  o.Close();
}

void writeValue(JSONWriter& w, const gamecore::Player& v) {
  ObjectWriter o(w);
  put(o, "id", v.ID);
  put(o, "display_name", v.DisplayName);
  put(o, "rating", v.Rating);
  o.Close();
}

void writeValue(JSONWriter& w, const gamecore::TankState& v) {
  ObjectWriter o(w);
  put(o, "player_id", v.PlayerID);
  put(o, "x", v.X);
  put(o, "y", v.Y);
  put(o, "health", v.Health);
  put(o, "alive", v.Alive);
  o.Close();
}

void writeValue(JSONWriter& w, const gamecore::TerrainCrater& v) {
  ObjectWriter o(w);
  put(o, "x", v.X);
  put(o, "y", v.Y);
  put(o, "radius", v.Radius);
  o.Close();
}

void writeValue(JSONWriter& w, const gamecore::MatchState& v) {
  ObjectWriter o(w);
  put(o, "match_id", v.MatchID);
  put(o, "seed", v.Seed);  // written also when 0
  omit(o, "terrain_seed", v.TerrainSeed);
  omit(o, "tank_seed", v.TankSeed);
  omit(o, "palm_seed", v.PalmSeed);
  put(o, "players", v.Players);
  put(o, "tanks", v.Tanks);
  put(o, "terrain", v.Terrain);  // null until the first shot
  put(o, "current_player_index", v.CurrentPlayerIndex);
  put(o, "round", v.Round);
  put(o, "total_rounds", v.TotalRounds);
  put(o, "wind", v.Wind);
  put(o, "status", v.Status);
  omit(o, "winner_id", v.WinnerID);
  o.Close();
}

void writeValue(JSONWriter& w, const gamecore::ShotResult& v) {
  ObjectWriter o(w);
  put(o, "player_id", v.PlayerID);
  put(o, "weapon", v.Weapon);
  put(o, "angle", v.Angle);
  put(o, "power", v.Power);
  put(o, "impact_x", v.ImpactX);
  put(o, "impact_y", v.ImpactY);
  put(o, "damage", v.Damage);  // an object, {} when nothing was hit
  put(o, "terrain_delta", v.TerrainDelta);
  put(o, "next_player_index", v.NextPlayerIndex);
  put(o, "match_finished", v.MatchFinished);
  omit(o, "winner_id", v.WinnerID);
  o.Close();
}

// Writes a parsed value back as compact JSON: numbers keep their literal text, strings
// are written by our rules (invalid UTF-8 becomes U+FFFD).
void writeNode(JSONWriter& w, const Document& d, uint32_t n) {
  // Each node is written from its Kind. Containers recurse into their direct children.
  const detail::Node& node = d.Nodes[n];
  switch (node.Kind) {
    case NodeKind::Null: w.Null(); return;
    case NodeKind::Bool: w.Bool(node.Boolean); return;
    // A number's literal text is copied as it is, so 1.50 and 1e2 keep their spelling.
    case NodeKind::Number: w.Raw(d.TextOf(n)); return;
    case NodeKind::String:
    // A Key reaches this case only if it is asked for directly. The object loop below writes its
    // keys itself.
    case NodeKind::Key: w.String(d.TextOf(n)); return;
    case NodeKind::Array: {
      w.Raw('[');
      // Children follow the array node, and each child's End is the index of the next sibling, so
      // only direct children are visited. For [1,[2]], i takes the values 1 and 2, then stops at
      // the array's End of 4.
      for (uint32_t i = n + 1; i < node.End; i = d.Nodes[i].End) {
        if (i != n + 1) w.Raw(',');
        writeNode(w, d, i);
      }
      w.Raw(']');
      return;
    }
    case NodeKind::Object: {
      w.Raw('{');
      // Each member takes two nodes: the key at i and its value at i+1. The next key sits at the
      // value's End.
      for (uint32_t i = n + 1; i < node.End; i = d.Nodes[i + 1].End) {
        if (i != n + 1) w.Raw(',');
        w.String(d.TextOf(i));
        w.Raw(':');
        writeNode(w, d, i + 1);
      }
      w.Raw('}');
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Reading

// The state of one decoding: the document and, on failure, the key that did not fit.
struct reader {
  // This refers to the scratch document, so a reader must be finished before that document is
  // trimmed.
  const Document& d;
  // The innermost record whose field fails sets this. readRecord writes it only while it is empty,
  // and inner records return first.
  std::string_view failedKey;

  const detail::Node& node(uint32_t n) const { return d.Nodes[n]; }
};

#define DECLARE_READ(T) bool readValue(reader& r, uint32_t n, T& v);
// Declaring all record readers up front lets records that hold other records read them whatever
// their order below.
KORVANE_RECORDS(DECLARE_READ)
#undef DECLARE_READ

// An integer field takes only an integer literal within the signed 64-bit range: 1.0,
// 1e3 and 9223372036854775808 all fail.
bool readValue(reader& r, uint32_t n, int64_t& v) {
  if (r.node(n).Kind != NodeKind::Number) return false;
  std::string_view t = r.d.TextOf(n);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars takes a leading minus but no fraction or exponent. "1.0" stops at the dot and fails
  // the ptr check, and values past the int64_t range give result_out_of_range.
  auto res = std::from_chars(first, last, v);
  return res.ec == std::errc() && res.ptr == last;
}

bool readValue(reader& r, uint32_t n, uint8_t& v) {
  int64_t i = 0;
  // 256 and -1 both fail. v is only written after the range check passes.
  if (!readValue(r, n, i) || i < 0 || i > 255) return false;
  v = static_cast<uint8_t>(i);
  return true;
}

// A double field takes any number literal, converted exactly; a magnitude beyond the
// double range fails, one below it reads as zero.
bool readValue(reader& r, uint32_t n, double& v) {
  if (r.node(n).Kind != NodeKind::Number) return false;
  std::string_view t = r.d.TextOf(n);
  const char* last = t.data() + t.size();
  // The general format accepts both the plain and the exponent forms that JSON allows.
  auto res = std::from_chars(t.data(), last, v, std::chars_format::general);
  if (res.ec == std::errc() && res.ptr == last) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: tell underflow (zero) from overflow (failure).
  std::string copy(t);
  errno = 0;
  double x = std::strtod(copy.c_str(), nullptr);
  // strtod returns infinity on overflow and a value at or near zero on underflow. So 1e400 fails,
  // while 1e-400 reads as 0.
  if (std::isinf(x)) return false;
  v = x;
  return true;
}

bool readValue(reader& r, uint32_t n, bool& v) {
  if (r.node(n).Kind != NodeKind::Bool) return false;
  v = r.node(n).Boolean;
  return true;
}

bool readValue(reader& r, uint32_t n, std::string& v) {
  if (r.node(n).Kind != NodeKind::String) return false;
  // The field is cleared first. Invalid UTF-8 that the parser kept is replaced here by U+FFFD, one
  // replacement per bad byte.
  v.clear();
  detail::AppendSanitizedUTF8(v, r.d.TextOf(n));
  return true;
}

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
bool parseTime(std::string_view s, Time& out) {
  // num reads exactly len decimal digits starting at pos. It accepts no sign and no shorter field.
  auto num = [&](size_t pos, size_t len, int& value) {
    if (pos + len > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The size check comes before the first separator is read, so every index up to 19 is in range.
  // Twenty characters is the shortest form, YYYY-MM-DDTHH:MM:SSZ.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec))
    return false;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, which truncates to whole nanoseconds.
      if (digits < 9) frac = frac * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    // This scales the fraction to nanoseconds: .5 gives 500000000, and .000123 gives 123000.
    for (size_t k = digits; k < 9; ++k) frac *= 10;
  }
  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // An offset takes six characters, sign hh:mm. The pos + 3 check keeps s[pos + 3] in range, and
    // the later num call checks the minutes. Hours over 23 or minutes over 59 fail.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return false;
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  // Nothing may follow the zone, so a trailing space fails the parse.
  if (pos != s.size()) return false;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as month 13 or February 30. A leap second of 60 fails.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return false;
  // Subtracting the offset turns local time into UTC, so 10:00+02:00 becomes 08:00Z.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offsetMinutes);
  out = Time(duration_cast<Time::duration>(t.time_since_epoch() + nanoseconds(frac)));
  return true;
}

bool readValue(reader& r, uint32_t n, Time& v) {
  // Times are carried as JSON strings, so a number here fails.
  if (r.node(n).Kind != NodeKind::String) return false;
  return parseTime(r.d.TextOf(n), v);
}

// A null element of a list reads as the element's empty value.
template <class T>
bool readValue(reader& r, uint32_t n, std::vector<T>& v) {
  const detail::Node& node = r.node(n);
  if (node.Kind != NodeKind::Array) return false;
  v.clear();
  // i walks only the direct children, in the same way writeNode does.
  for (uint32_t i = n + 1; i < node.End; i = r.node(i).End) {
    T& e = v.emplace_back();
    // A null element keeps the value emplace_back gave it, so [1,null] read into a list of int64_t
    // gives 1 and 0.
    if (r.node(i).Kind != NodeKind::Null && !readValue(r, i, e)) return false;
  }
  return true;
}

bool readValue(reader& r, uint32_t n, std::map<std::string, int64_t>& m) {
  const detail::Node& node = r.node(n);
  if (node.Kind != NodeKind::Object) return false;
  m.clear();
  std::string key;
  // Each member takes two nodes, the key at i and the value at i + 1.
  for (uint32_t i = n + 1; i < node.End; i = r.node(i + 1).End) {
    key.clear();
    // Keys are sanitized, so two keys that differ only in invalid bytes can land on the same
    // entry.
    detail::AppendSanitizedUTF8(key, r.d.TextOf(i));
    int64_t value = 0;
    // A null value is stored as 0.
    if (r.node(i + 1).Kind != NodeKind::Null && !readValue(r, i + 1, value)) return false;
    m.insert_or_assign(key, value);  // a repeated key: the last value wins
  }
  return true;
}

// Only reached for a non-null value: null leaves the field absent.
template <class T>
bool readValue(reader& r, uint32_t n, std::optional<T>& v) {
  // emplace is called first so the read goes straight into the optional's value. If the read
  // fails, the optional stays engaged, but the failure ends the decode anyway.
  return readValue(r, n, v.emplace());
}

template <class T>
struct field {
  // The key as it appears in JSON. bind reads a value node into the matching member of the record.
  std::string_view key;
  bool (*bind)(reader&, uint32_t, T&);
};

template <class T, auto member>
bool bindMember(reader& r, uint32_t n, T& rec) {
  // There is one instantiation per member pointer, and FIELD below takes its address for the
  // table.
  return readValue(r, n, rec.*member);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only the ASCII letters A to Z are folded, so every other byte must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Finds, for each key name, the member value that binds to it: a key matching exactly is
// preferred over keys matching only without regard to letter case; among equal candidates
// the last wins. Unknown keys are ignored. found[i] is 0 when no member matches keys(i).
template <class KeyOf>
void matchKeys(const reader& r, uint32_t n, size_t count, KeyOf keyOf, uint32_t* found) {
  // fold holds at most 32 fields, so callers pass count no greater than that.
  constexpr size_t maxFields = 32;
  uint32_t fold[maxFields] = {};
  const detail::Node& node = r.node(n);
  for (size_t f = 0; f < count; ++f) found[f] = 0;
  // found and fold hold value indices, the key index plus one. 0 can mean none, because a member
  // value is never at index 0.
  for (uint32_t i = n + 1; i < node.End; i = r.node(i + 1).End) {
    std::string_view key = r.d.TextOf(i);
    for (size_t f = 0; f < count; ++f) {
      // Each key goes to the first field in order that it matches, exactly or folded, and then the
      // search stops. A later key that matches the same field overwrites the earlier one.
      if (key == keyOf(f)) {
        found[f] = i + 1;
        break;
      }
      if (asciiEqualFold(key, keyOf(f))) {
        fold[f] = i + 1;
        break;
      }
    }
  }
  // Exact matches win over folded ones. {"Type":"a","type":"b","TYPE":"c"} gives "b" for the type
  // field, and without the exact key it would give "c".
  for (size_t f = 0; f < count; ++f)
    if (found[f] == 0) found[f] = fold[f];
}

// Binds an object's members to the record's fields; null leaves a field as it is.
template <class T>
bool readRecord(reader& r, uint32_t n, T& rec, std::span<const field<T>> fields) {
  const detail::Node& node = r.node(n);
  // null reads as no change, so a null record field or list element keeps its current values.
  if (node.Kind == NodeKind::Null) return true;
  if (node.Kind != NodeKind::Object) return false;
  uint32_t found[32];
  static_assert(sizeof(found) / sizeof(found[0]) >= 19, "OnlineGameCommand has 19 fields");
  // Fields past the 32nd would never be bound. The static_assert below checks that the longest
  // table fits.
  const size_t count = std::min<size_t>(fields.size(), 32);
  matchKeys(r, n, count, [&](size_t f) { return fields[f].key; }, found);
  for (size_t f = 0; f < count; ++f) {
    uint32_t v = found[f];
    // An absent or null member leaves the field as it was.
    if (v == 0 || r.node(v).Kind == NodeKind::Null) continue;
    if (!fields[f].bind(r, v, rec)) {
      // The error names the field by its table key, not by the spelling used in the document.
      if (r.failedKey.empty()) r.failedKey = fields[f].key;
      return false;
    }
  }
  return true;
}

#define FIELD(T, key, member) field<T>{key, &bindMember<T, &T::member>}
// Each readValue built here keeps its field table in a static constexpr array, so the table is
// fixed at compile time.
#define RECORD(T, ...)                                          \
  bool readValue(reader& r, uint32_t n, T& v) {                 \
    static constexpr field<T> fields[] = {__VA_ARGS__};         \
    return readRecord<T>(r, n, v, fields);                      \
  }

bool readValue(reader& r, uint32_t n, Empty& v) {
  // Empty accepts any object or null and ignores every key.
  return readRecord<Empty>(r, n, v, std::span<const field<Empty>>());
}

// These keys match those used by the writers above, so a written record reads back into the same
// fields.
RECORD(Hello, FIELD(Hello, "protocol_version", ProtocolVersion),
       FIELD(Hello, "player_id", PlayerID), FIELD(Hello, "player_token", PlayerToken),
       FIELD(Hello, "display_name", DisplayName))
RECORD(LeaderboardRequest, FIELD(LeaderboardRequest, "limit", Limit))
RECORD(CreateSession, FIELD(CreateSession, "display_name", DisplayName),
       FIELD(CreateSession, "rounds", Rounds))
RECORD(JoinSession, FIELD(JoinSession, "session_id", SessionID),
       FIELD(JoinSession, "join_code", JoinCode), FIELD(JoinSession, "invite_token", InviteToken))
RECORD(Ready, FIELD(Ready, "session_id", SessionID), FIELD(Ready, "ready", Ready))
RECORD(StartLobbyGame, FIELD(StartLobbyGame, "session_id", SessionID))
RECORD(FireCommand, FIELD(FireCommand, "match_id", MatchID), FIELD(FireCommand, "weapon", Weapon),
       FIELD(FireCommand, "angle", Angle), FIELD(FireCommand, "power", Power))
RECORD(MatchComplete, FIELD(MatchComplete, "match_id", MatchID),
       FIELD(MatchComplete, "scores", Scores))
RECORD(Reconnect, FIELD(Reconnect, "match_id", MatchID),
       FIELD(Reconnect, "after_sequence", AfterSequence))
RECORD(RGBA, FIELD(RGBA, "r", R), FIELD(RGBA, "g", G), FIELD(RGBA, "b", B), FIELD(RGBA, "a", A))
RECORD(LobbySlot, FIELD(LobbySlot, "index", Index), FIELD(LobbySlot, "kind", Kind),
       FIELD(LobbySlot, "owner_id", OwnerID), FIELD(LobbySlot, "player_id", PlayerID),
       FIELD(LobbySlot, "name", Name), FIELD(LobbySlot, "computer_id", ComputerID),
       FIELD(LobbySlot, "color", Color))
RECORD(LobbyOptions, FIELD(LobbyOptions, "projectile_reentry", ProjectileReentry),
       FIELD(LobbyOptions, "palm_count", PalmCount),
       FIELD(LobbyOptions, "cloud_aggression", CloudAggression),
       FIELD(LobbyOptions, "quick_round_start", QuickRoundStart))
RECORD(LobbyUpdate, FIELD(LobbyUpdate, "session_id", SessionID),
       FIELD(LobbyUpdate, "revision", Revision), FIELD(LobbyUpdate, "slots", Slots),
       FIELD(LobbyUpdate, "rounds", Rounds), FIELD(LobbyUpdate, "options", Options),
       FIELD(LobbyUpdate, "controlled_player_ids", ControlledPlayerIDs))
RECORD(OnlineCloudState, FIELD(OnlineCloudState, "kind", Kind), FIELD(OnlineCloudState, "x", X),
       FIELD(OnlineCloudState, "y", Y), FIELD(OnlineCloudState, "speed", Speed),
       FIELD(OnlineCloudState, "aggression", Aggression))
RECORD(OnlinePalmState, FIELD(OnlinePalmState, "state", State), FIELD(OnlinePalmState, "age", Age),
       FIELD(OnlinePalmState, "eye_age", EyeAge), FIELD(OnlinePalmState, "eyes_on", EyesOn),
       FIELD(OnlinePalmState, "scream_age", ScreamAge),
       FIELD(OnlinePalmState, "screaming", Screaming),
       FIELD(OnlinePalmState, "grin_age", GrinAge), FIELD(OnlinePalmState, "grinning", Grinning),
       FIELD(OnlinePalmState, "grin_hide_at", GrinHideAt),
       FIELD(OnlinePalmState, "aggression", Aggression),
       FIELD(OnlinePalmState, "initial_aggression", InitialAggression),
       FIELD(OnlinePalmState, "aggression_multiplier", AggressionMultiplier))
RECORD(OnlineInventoryState, FIELD(OnlineInventoryState, "class_a", ClassA),
       FIELD(OnlineInventoryState, "class_b", ClassB),
       FIELD(OnlineInventoryState, "mfs_booster_charges", MFSBoosterCharges),
       FIELD(OnlineInventoryState, "energy_shield", EnergyShield),
       FIELD(OnlineInventoryState, "has_xm_v12", HasXMV12),
       FIELD(OnlineInventoryState, "diesel", Diesel))
RECORD(OnlineEconomy, FIELD(OnlineEconomy, "scores", Scores),
       FIELD(OnlineEconomy, "round_scores", RoundScores), FIELD(OnlineEconomy, "credits", Credits),
       FIELD(OnlineEconomy, "inventories", Inventories),
       FIELD(OnlineEconomy, "shop_order", ShopOrder),
       FIELD(OnlineEconomy, "shop_cursor", ShopCursor), FIELD(OnlineEconomy, "shop_mode", ShopMode),
       FIELD(OnlineEconomy, "shop_hover", ShopHover),
       FIELD(OnlineEconomy, "shop_selected", ShopSelected))
RECORD(OnlineGameCommand, FIELD(OnlineGameCommand, "match_id", MatchID),
       FIELD(OnlineGameCommand, "player_id", PlayerID),
       FIELD(OnlineGameCommand, "player_index", PlayerIndex), FIELD(OnlineGameCommand, "kind", Kind),
       FIELD(OnlineGameCommand, "command_sequence", CommandSequence),
       FIELD(OnlineGameCommand, "turn_sequence", TurnSequence),
       FIELD(OnlineGameCommand, "weapon_slot", WeaponSlot),
       FIELD(OnlineGameCommand, "shot_strength", ShotStrength),
       FIELD(OnlineGameCommand, "cannon_rotation", CannonRotation),
       FIELD(OnlineGameCommand, "camera_x", CameraX),
       FIELD(OnlineGameCommand, "xm_v12_mode", XMV12Mode),
       FIELD(OnlineGameCommand, "xm_v12_direction", XMV12Direction),
       FIELD(OnlineGameCommand, "xm_v12_motor_off", XMV12MotorOff),
       FIELD(OnlineGameCommand, "shop_mode", ShopMode),
       FIELD(OnlineGameCommand, "shop_hover_class", ShopHoverClass),
       FIELD(OnlineGameCommand, "shop_list_index", ShopListIndex),
       FIELD(OnlineGameCommand, "clouds", Clouds), FIELD(OnlineGameCommand, "palms", Palms),
       FIELD(OnlineGameCommand, "economy", Economy))
RECORD(Error, FIELD(Error, "code", Code), FIELD(Error, "message", Message))
RECORD(HelloAck, FIELD(HelloAck, "player_id", PlayerID),
       FIELD(HelloAck, "player_token", PlayerToken), FIELD(HelloAck, "display_name", DisplayName),
       FIELD(HelloAck, "rating", Rating), FIELD(HelloAck, "score", Score))
RECORD(LeaderboardEntry, FIELD(LeaderboardEntry, "rank", Rank),
       FIELD(LeaderboardEntry, "player_id", PlayerID),
       FIELD(LeaderboardEntry, "display_name", DisplayName), FIELD(LeaderboardEntry, "score", Score),
       FIELD(LeaderboardEntry, "rating", Rating), FIELD(LeaderboardEntry, "wins", Wins),
       FIELD(LeaderboardEntry, "losses", Losses),
       FIELD(LeaderboardEntry, "matches_played", MatchesPlayed))
RECORD(Leaderboard, FIELD(Leaderboard, "entries", Entries))
RECORD(SessionSummary, FIELD(SessionSummary, "id", ID), FIELD(SessionSummary, "type", Type),
       FIELD(SessionSummary, "host_name", HostName), FIELD(SessionSummary, "rounds", Rounds),
       FIELD(SessionSummary, "player_count", PlayerCount),
       FIELD(SessionSummary, "max_players", MaxPlayers),
       FIELD(SessionSummary, "average_rating", AverageRating),
       FIELD(SessionSummary, "status", Status), FIELD(SessionSummary, "created_at", CreatedAt))
RECORD(SessionCreated, FIELD(SessionCreated, "session", Session))
RECORD(SessionJoined, FIELD(SessionJoined, "session", Session))
RECORD(SessionList, FIELD(SessionList, "sessions", Sessions))
RECORD(InviteCreated, FIELD(InviteCreated, "session_id", SessionID),
       FIELD(InviteCreated, "join_code", JoinCode), FIELD(InviteCreated, "invite_url", InviteURL),
       FIELD(InviteCreated, "expires_at", ExpiresAt))
RECORD(MatchFound, FIELD(MatchFound, "session_id", SessionID),
       FIELD(MatchFound, "match_id", MatchID))
RECORD(StateUpdate, FIELD(StateUpdate, "state", State),
       FIELD(StateUpdate, "controlled_player_ids", ControlledPlayerIDs),
       FIELD(StateUpdate, "lobby_slots", LobbySlots))
RECORD(ShotResult, FIELD(ShotResult, "result", Result), FIELD(ShotResult, "state", State))
RECORD(gamecore::Player, FIELD(gamecore::Player, "id", ID),
       FIELD(gamecore::Player, "display_name", DisplayName),
       FIELD(gamecore::Player, "rating", Rating))
RECORD(gamecore::TankState, FIELD(gamecore::TankState, "player_id", PlayerID),
       FIELD(gamecore::TankState, "x", X), FIELD(gamecore::TankState, "y", Y),
       FIELD(gamecore::TankState, "health", Health), FIELD(gamecore::TankState, "alive", Alive))
RECORD(gamecore::TerrainCrater, FIELD(gamecore::TerrainCrater, "x", X),
       FIELD(gamecore::TerrainCrater, "y", Y), FIELD(gamecore::TerrainCrater, "radius", Radius))
RECORD(gamecore::MatchState, FIELD(gamecore::MatchState, "match_id", MatchID),
       FIELD(gamecore::MatchState, "seed", Seed),
       FIELD(gamecore::MatchState, "terrain_seed", TerrainSeed),
       FIELD(gamecore::MatchState, "tank_seed", TankSeed),
       FIELD(gamecore::MatchState, "palm_seed", PalmSeed),
       FIELD(gamecore::MatchState, "players", Players), FIELD(gamecore::MatchState, "tanks", Tanks),
       FIELD(gamecore::MatchState, "terrain", Terrain),
       FIELD(gamecore::MatchState, "current_player_index", CurrentPlayerIndex),
       FIELD(gamecore::MatchState, "round", Round),
       FIELD(gamecore::MatchState, "total_rounds", TotalRounds),
       FIELD(gamecore::MatchState, "wind", Wind), FIELD(gamecore::MatchState, "status", Status),
       FIELD(gamecore::MatchState, "winner_id", WinnerID))
RECORD(gamecore::ShotResult, FIELD(gamecore::ShotResult, "player_id", PlayerID),
       FIELD(gamecore::ShotResult, "weapon", Weapon), FIELD(gamecore::ShotResult, "angle", Angle),
       FIELD(gamecore::ShotResult, "power", Power),
       FIELD(gamecore::ShotResult, "impact_x", ImpactX),
       FIELD(gamecore::ShotResult, "impact_y", ImpactY),
       FIELD(gamecore::ShotResult, "damage", Damage),
       FIELD(gamecore::ShotResult, "terrain_delta", TerrainDelta),
       FIELD(gamecore::ShotResult, "next_player_index", NextPlayerIndex),
       FIELD(gamecore::ShotResult, "match_finished", MatchFinished),
       FIELD(gamecore::ShotResult, "winner_id", WinnerID))

#undef RECORD
#undef FIELD

// One parse buffer per thread, reused so that a small message costs no allocation.
// A document grown by a very large message is released afterwards.
Document& scratchDocument() {
  // thread_local gives each thread its own buffer, so concurrent decodes on different threads
  // never share one.
  thread_local Document d;
  return d;
}

void trimScratch(Document& d) {
  // When either Text or the Nodes array holds more than 64 KiB, the document is swapped with a
  // fresh one. Destroying fresh then frees the large buffers.
  constexpr size_t keep = 64 * 1024;
  if (d.Text.capacity() > keep || d.Nodes.capacity() * sizeof(detail::Node) > keep) {
    Document fresh;
    std::swap(d, fresh);
  }
}

errors::Result<std::string> finish(JSONWriter& w) {
  // The writer's failure reason becomes the error, and no partial text is returned.
  if (w.failed) return errors::Fail("json: " + std::string(w.failure));
  return std::move(w.out);
}

void writeEnvelopeHead(JSONWriter& w, std::string_view type, int64_t sequence,
                       std::string_view matchID) {
  // Keys are written in the order type, sequence, match_id. The object is left open for the caller
  // to add data and close.
  w.Raw("{\"type\":");
  w.String(type);
  // A sequence of 0 and an empty match id are left out, which DecodeEnvelope reads back as those
  // same values.
  if (sequence != 0) {
    w.Raw(",\"sequence\":");
    w.Int(sequence);
  }
  if (!matchID.empty()) {
    w.Raw(",\"match_id\":");
    w.String(matchID);
  }
}

}  // namespace

template <Payload T>
errors::Result<std::string> EncodePayload(const T& payload) {
  JSONWriter w;
  w.out.reserve(256);
  writeValue(w, payload);
  return finish(w);
}

template <Payload T>
errors::Result<Envelope> Wrap(MessageType type, const T& payload) {
  auto data = EncodePayload(payload);
  // An encoding failure is passed on as the error, and no envelope is built.
  if (!data) return std::unexpected(std::move(data.error()));
  return Envelope{std::move(type), 0, {}, std::move(*data)};
}

template <Payload T>
errors::Result<T> Decode(std::string_view data) {
  // Empty data is refused before parsing, which is how an envelope with no "data" key fails to
  // decode.
  if (data.empty()) return errors::Fail("json: no data");
  Document& d = scratchDocument();
  auto parsed = d.Parse(data);
  if (!parsed) {
    // The buffer is trimmed on every path, but only after nothing refers to its nodes any more.
    trimScratch(d);
    return std::unexpected(std::move(parsed.error()));
  }
  // out is value-initialized, so fields missing from the JSON keep those values.
  T out{};
  reader r{d, {}};
  bool ok = readValue(r, 0, out);
  trimScratch(d);
  if (!ok) {
    // With no failed key, the root itself had the wrong kind, such as an array or a string where
    // an object was expected.
    if (r.failedKey.empty()) return errors::Fail("json: value of the wrong type");
    return errors::Fail("json: cannot decode \"" + std::string(r.failedKey) + "\"");
  }
  return out;
}

template <Payload T>
errors::Result<std::string> EncodeMessage(std::string_view type, const T& payload,
                                          int64_t sequence, std::string_view matchID) {
  JSONWriter w;
  w.out.reserve(512);
  writeEnvelopeHead(w, type, sequence, matchID);
  // "data" is always written, as {} for a record with every field omitted.
  w.Raw(",\"data\":");
  writeValue(w, payload);
  // The trailing newline ends the message, after the closing brace.
  w.Raw("}\n");
  return finish(w);
}

errors::Result<Envelope> DecodeEnvelope(std::string_view message) {
  Document& d = scratchDocument();
  auto parsed = d.Parse(message);
  if (!parsed) {
    trimScratch(d);
    return std::unexpected(std::move(parsed.error()));
  }
  Envelope env;
  const detail::Node& root = d.Nodes[0];
  // A message that is just null decodes as an empty envelope, not as an error.
  if (root.Kind == NodeKind::Null) {
    trimScratch(d);
    return env;
  }
  if (root.Kind != NodeKind::Object) {
    trimScratch(d);
    return errors::Fail("json: the message is not an object");
  }
  reader r{d, {}};
  static constexpr std::string_view keys[] = {"type", "sequence", "match_id", "data"};
  uint32_t found[4];
  // The envelope keys are matched with the same rules as record fields: exact before folded, last
  // wins.
  matchKeys(r, 0, 4, [](size_t f) { return keys[f]; }, found);
  // The && chain stops at the first key of the wrong type, and later keys are then not read.
  bool ok = true;
  // A null envelope key leaves the field empty, except "data": its null reaches Decode,
  // which gives the empty record, while an absent "data" makes Decode fail.
  if (found[0] != 0 && d.Nodes[found[0]].Kind != NodeKind::Null)
    ok = ok && readValue(r, found[0], env.Type);
  if (found[1] != 0 && d.Nodes[found[1]].Kind != NodeKind::Null)
    ok = ok && readValue(r, found[1], env.Sequence);
  if (found[2] != 0 && d.Nodes[found[2]].Kind != NodeKind::Null)
    ok = ok && readValue(r, found[2], env.MatchID);
  // "data" is written back only when the other keys read. A null "data" comes out as the text
  // null.
  if (ok && found[3] != 0) {
    JSONWriter w;
    // The size is an estimate: the text plus two bytes per node for quotes and punctuation.
    w.out.reserve(d.Text.size() + 2 * (d.Nodes.size() + 1));
    // This runs before trimScratch, which can free the nodes it reads.
    writeNode(w, d, found[3]);
    env.Data = std::move(w.out);
  }
  trimScratch(d);
  if (!ok) return errors::Fail("json: an envelope key has the wrong type");
  return env;
}

std::string EncodeEnvelope(const Envelope& env) {
  JSONWriter w;
  w.out.reserve(32 + env.Type.size() + env.MatchID.size() + env.Data.size());
  writeEnvelopeHead(w, env.Type, env.Sequence, env.MatchID);
  // Data is copied as it is, so it must already be JSON text. Empty data leaves the key out,
  // matching DecodeEnvelope for an absent "data".
  if (!env.Data.empty()) {
    w.Raw(",\"data\":");
    w.Raw(env.Data);
  }
  w.Raw("}\n");
  return std::move(w.out);
}

#define INSTANTIATE(T)                                                                  \
  template errors::Result<std::string> EncodePayload<T>(const T&);                      \
  template errors::Result<Envelope> Wrap<T>(MessageType, const T&);                     \
  template errors::Result<T> Decode<T>(std::string_view);                               \
  template errors::Result<std::string> EncodeMessage<T>(std::string_view, const T&, int64_t, \
                                                        std::string_view);
// The template definitions live in this file, so each record in the list gets an explicit
// instantiation of all four here.
KORVANE_RECORDS(INSTANTIATE)
#undef INSTANTIATE

}  // namespace protocol
