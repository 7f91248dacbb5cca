/*
 * Turns a YAML configuration file into a Config. Loading starts from DefaultConfig, and a Decoder
 * walks the document section by section, writing each known key into its typed field in place and
 * collecting every problem together with its line, so a single run reports all of them.
 * LoadConfigText joins those problems into one error, or turns a YAML parse exception into a
 * one-line error. Only when decoding succeeds does applyDefaults run, replacing empty texts and
 * non-positive numbers and durations with their defaults. Durations are read by parseDuration: an
 * optional sign, then number-and-unit pairs in nanoseconds up to hours, with fractions allowed.
 */
#include "server/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace server {

// Supplies both the starting values for decoding and the fallbacks that applyDefaults uses later.
Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.Server.Address = "127.0.0.1:8765";
  // Derived from the default address only: a configured address does not move it.
  c.Server.PublicURL = "http://127.0.0.1:8765";
  c.Server.ReadHeaderTimeout = 5s;
  c.Server.IdleTimeout = 60s;
  c.Server.WebSocketReadLimit = 65536;
  c.Server.MaxConnections = 256;
  c.Server.MaxSessions = 128;
  c.Server.MaxQueueLength = 256;
  c.Server.ErrorChannelTimeout = 250ms;
  c.Database.Driver = "sqlite";
  c.Database.Path = "korvane.db";
  c.Sessions.MaxPlayers = 10;
  c.Sessions.InviteTTL = 24h;
  c.Sessions.InviteTokenLength = 32;
  c.Sessions.JoinCodeLength = 8;
  c.Sessions.MaxSessionLifetime = 2h;
  c.Sessions.CleanupInterval = 60s;
  c.Matchmaking.Enabled = true;
  c.Matchmaking.InitialRatingRange = 100;
  c.Matchmaking.RatingRangeStep = 100;
  c.Matchmaking.RatingRangeExpandInterval = 15s;
  c.Matchmaking.MaximumRatingRange = 1000;
  c.Matchmaking.QueueTimeout = 10min;
  c.Rating.Enabled = true;
  c.Rating.InitialRating = 1000;
  c.Rating.KFactor = 32;
  c.Rating.MinimumRating = 0;
  c.Score.WinPoints = 100;
  c.Score.LossPoints = 0;
  c.Score.DrawPoints = 25;
  c.Leaderboard.DefaultLimit = 50;
  c.Leaderboard.MaximumLimit = 100;
  return c;
}

namespace {

template <class T>
void notPositive(T& v, const T& def) {
  // T{} is zero for both integers and durations, so zero and negative values take the default;
  // max_connections: -1, for example, ends as 256.
  if (v <= T{}) v = def;
}

void emptyText(std::string& v, const std::string& def) {
  // Only an empty text is replaced; a text of spaces is kept as written.
  if (v.empty()) v = def;
}

}  // namespace

void Config::applyDefaults() {
  // A fresh copy of the defaults gives applyDefaults something to compare each field against.
  const Config d = DefaultConfig();
  // Switches, MinimumRating and the score points have no rule: whatever the file
  // says stays, negative values and false included.
  emptyText(Server.Address, d.Server.Address);
  emptyText(Server.PublicURL, d.Server.PublicURL);
  notPositive(Server.ReadHeaderTimeout, d.Server.ReadHeaderTimeout);
  notPositive(Server.ReadTimeout, d.Server.ReadTimeout);  // default 0: negative becomes "none"
  notPositive(Server.WriteTimeout, d.Server.WriteTimeout);
  notPositive(Server.IdleTimeout, d.Server.IdleTimeout);
  notPositive(Server.WebSocketReadLimit, d.Server.WebSocketReadLimit);
  notPositive(Server.MaxConnections, d.Server.MaxConnections);
  notPositive(Server.MaxSessions, d.Server.MaxSessions);
  notPositive(Server.MaxQueueLength, d.Server.MaxQueueLength);
  notPositive(Server.ErrorChannelTimeout, d.Server.ErrorChannelTimeout);
  emptyText(Database.Driver, d.Database.Driver);
  emptyText(Database.Path, d.Database.Path);
  notPositive(Sessions.MaxPlayers, d.Sessions.MaxPlayers);
  notPositive(Sessions.InviteTTL, d.Sessions.InviteTTL);
  notPositive(Sessions.InviteTokenLength, d.Sessions.InviteTokenLength);
  notPositive(Sessions.JoinCodeLength, d.Sessions.JoinCodeLength);
  notPositive(Sessions.MaxSessionLifetime, d.Sessions.MaxSessionLifetime);
  notPositive(Sessions.CleanupInterval, d.Sessions.CleanupInterval);
  notPositive(Matchmaking.InitialRatingRange, d.Matchmaking.InitialRatingRange);
  notPositive(Matchmaking.RatingRangeStep, d.Matchmaking.RatingRangeStep);
  notPositive(Matchmaking.RatingRangeExpandInterval, d.Matchmaking.RatingRangeExpandInterval);
  notPositive(Matchmaking.MaximumRatingRange, d.Matchmaking.MaximumRatingRange);
  notPositive(Matchmaking.QueueTimeout, d.Matchmaking.QueueTimeout);
  notPositive(Rating.InitialRating, d.Rating.InitialRating);
  notPositive(Rating.KFactor, d.Rating.KFactor);
  notPositive(Leaderboard.DefaultLimit, d.Leaderboard.DefaultLimit);
  notPositive(Leaderboard.MaximumLimit, d.Leaderboard.MaximumLimit);
}

// ---- duration texts ----

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Text for an error message, which becomes one log line: control characters from the
// file (a quoted "a\nb", say, or the character after a bad escape) are written as escapes.
std::string oneLine(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. Byte 0x1b, for
  // example, has c>>4 = 1 and c&15 = 11, so it is written as \x1b.
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    else out += static_cast<char>(c);
  }
  return out;
}

std::string quote(std::string_view s) { return "\"" + oneLine(s) + "\""; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading decimal digits; false when they overflow 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checking against kLimit/10 before multiplying keeps x*10 from wrapping around in uint64. The
    // value may reach exactly kLimit, because the most negative duration needs it.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  // Only the digits are removed. With no digits at all, x is 0 and the function still returns
  // true, so the caller detects that case by comparing sizes.
  s.remove_prefix(i);
  return true;
}

// Consumes fraction digits; digits beyond what fits are read and dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // x holds the fraction digits that were kept and scale is ten to the power of their count: ".25"
  // gives x=25 and scale=100, which is a quarter of the unit.
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Once a digit no longer fits, the remaining digits are still consumed, so they cannot be
    // mistaken for the unit, but they add nothing to the value.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u) {
  // The map is built once, on first use. An unknown unit gives 0, which parseDuration reports as
  // unknown.
  static const std::map<std::string_view, uint64_t> units = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  auto it = units.find(u);
  return it == units.end() ? 0 : it->second;
}

}  // namespace

errors::Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  // Every error quotes the whole original text, sign included, rather than the part that is left.
  const auto invalid = [&] { return errors::Fail("invalid duration " + quote(text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, with or without a sign, is the only number accepted without a unit; "00" or "5"
  // still needs one.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  // Each pass reads one number with its unit and adds it. For example, "1h30m" gives 3600e9 +
  // 1800e9 = 5400e9 nanoseconds.
  while (!s.empty()) {
    // Each pair has to start with a digit or a dot, so a second sign such as "1h-3m" is refused.
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    // pre records whether digits came before the dot, and post whether any came after it, so ".5s"
    // and "5.s" are both accepted.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // "." or ".s" alone
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return errors::Fail("missing unit in duration " + quote(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0)
      return errors::Fail("unknown unit " + quote(u) + " in duration " + quote(text));
    // Comparing with kLimit/unit before multiplying keeps v*unit from overflowing; "3000000h" is
    // refused here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // In double: a fraction of an hour stays exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration{static_cast<int64_t>(0 - d)};  // d may be exactly 1<<63
  // A positive total can be at most kLimit-1, which is the largest value int64 can hold.
  if (d > kLimit - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

// ---- the YAML decoding ----

namespace {

// Full standard tag names, compared with Node::Tag() when a scalar carries an explicit tag instead
// of being plain.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";

// A plain scalar is typed by its form; a quoted or block scalar is a string.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// An integer written as YAML writes one: optional sign, then decimal digits, 0x hex
// or 0o octal. Fails on any other form and outside the signed 64-bit range.
std::optional<int64_t> readInt(std::string_view s, bool* outOfRange) {
  *outOfRange = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // The size > 2 check requires a digit after the prefix, so a bare "0x" stays in base 10 and then
  // fails at the 'x'. Only a lowercase 'o' marks octal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t x = 0;
  bool over = false;
  for (char c : s) {
    unsigned dgt;
    if (c >= '0' && c <= '9') dgt = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') dgt = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') dgt = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Hex letters are read first and then refused when they exceed the base, so "12ab" fails as a
    // decimal number.
    if (dgt >= base) return std::nullopt;
    if (over) continue;  // keep checking the form; the value is already too big
    // The check is the same as x*base+dgt > kLimit, done without overflowing. A magnitude of
    // exactly kLimit is allowed for "-9223372036854775808".
    if (x > (kLimit - dgt) / base) over = true;
    else x = x * base + dgt;
  }
  // outOfRange is set only for text that has a valid form, so "99999999999999999999z" is reported
  // as not being an integer rather than as too big.
  if (over || (!neg && x > kLimit - 1)) {
    *outOfRange = true;
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
}

// Recognises the float forms YAML accepts: ".5", "1.", "1e5", "-1.5E-3", and infinity or NaN in
// three spellings each.
bool looksFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // A dot alone or an exponent alone, such as "." or "e5", is not a number.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // An exponent mark has to be followed by digits, so "1e" is refused.
    if (i == exp) return false;
  }
  return i == s.size();
}

// Whether YAML reads a plain scalar as a number.
bool looksNumber(std::string_view s) {
  bool range = false;
  // An integer outside the 64-bit range still counts, so a huge bare number given for a duration
  // is reported as a number.
  return readInt(s, &range).has_value() || range || looksFloat(s);
}

std::optional<bool> readBool(std::string_view s) {
  // Only these exact spellings count, so "tRUE" or "oN" are not booleans.
  static const std::map<std::string_view, bool> words = {
      {"true", true},   {"True", true},   {"TRUE", true},   {"false", false}, {"False", false},
      {"FALSE", false}, {"yes", true},    {"Yes", true},    {"YES", true},    {"no", false},
      {"No", false},    {"NO", false},    {"on", true},     {"On", true},     {"ON", true},
      {"off", false},   {"Off", false},   {"OFF", false},   {"y", true},      {"Y", true},
      {"n", false},     {"N", false},
  };
  auto it = words.find(s);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

std::string shown(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: {
      std::string s = n.Scalar();
      // Long scalars are cut to 37 characters plus "...", so the shown text is never longer than
      // 40 characters.
      if (s.size() > 40) s = s.substr(0, 37) + "...";
      return quote(s);
    }
  }
}

// Decodes one document onto a Config, collecting every problem with its line.
class Decoder {
 public:
  explicit Decoder(Config& c) : cfg(c) {}

  void document(const YAML::Node& root) {
    // An empty file gives a null root, which leaves every default in place and reports no problem.
    if (root.IsNull()) return;  // empty or comments only
    if (!root.IsMap()) {
      problem(root, "", "the top level must be a mapping of sections, not " + shown(root));
      return;
    }
    // The section names map to handlers that fill the matching part of cfg; the table is built on
    // each call to document.
    const std::map<std::string_view, std::function<void(const YAML::Node&)>> sections = {
        {"server", [this](const YAML::Node& n) { serverSection(n); }},
        {"database", [this](const YAML::Node& n) { databaseSection(n); }},
        {"sessions", [this](const YAML::Node& n) { sessionsSection(n); }},
        {"matchmaking", [this](const YAML::Node& n) { matchmakingSection(n); }},
        {"rating", [this](const YAML::Node& n) { ratingSection(n); }},
        {"score", [this](const YAML::Node& n) { scoreSection(n); }},
        {"leaderboard", [this](const YAML::Node& n) { leaderboardSection(n); }},
    };
    // Section names also go through forEachKey, so a section given twice is reported and only its
    // first appearance is applied.
    forEachKey(root, "", [&](const std::string& key, const YAML::Node& value) {
      auto it = sections.find(key);
      if (it == sections.end()) return;  // unknown sections are ignored
      if (value.IsNull()) return;        // a section with no value keeps its defaults
      if (!value.IsMap()) {
        problem(value, key, "want a mapping, not " + shown(value));
        return;
      }
      it->second(value);
    });
  }

  std::vector<std::string> problems;

 private:
  using Field = std::function<void(const YAML::Node&, const std::string&)>;
  using Fields = std::map<std::string_view, Field>;

  void problem(const YAML::Node& at, const std::string& where, const std::string& what) {
    // Mark().line counts from zero, so one is added to give the line number as the file shows it.
    std::string line = "line " + std::to_string(at.Mark().line + 1) + ": ";
    if (!where.empty()) line += where + ": ";
    problems.push_back(line + what);
  }

  // Calls f for each key of a mapping in file order, reporting keys given twice
  // and keys that are not plain texts.
  void forEachKey(const YAML::Node& map, const std::string& where,
                  const std::function<void(const std::string&, const YAML::Node&)>& f) {
    std::map<std::string, int> seen;  // key -> line of its first appearance
    for (const auto& kv : map) {
      const YAML::Node& k = kv.first;
      // A sequence or mapping used as a key is reported and skipped, and the other keys are still
      // read.
      if (!k.IsScalar()) {
        problem(k, where, "a key must be a text, not " + shown(k));
        continue;
      }
      const std::string key = k.Scalar();
      const int line = k.Mark().line + 1;
      auto [it, fresh] = seen.emplace(key, line);
      if (!fresh) {
        problem(k, where, "key " + quote(key) + " already given at line " +
                              std::to_string(it->second));
        continue;
      }
      f(key, kv.second);
    }
  }

  void section(const YAML::Node& map, const std::string& name, const Fields& fields) {
    forEachKey(map, name, [&](const std::string& key, const YAML::Node& value) {
      auto it = fields.find(key);
      if (it == fields.end()) return;  // unknown keys are ignored
      const std::string where = name + "." + key;
      if (value.IsNull()) {
        // No value keeps the default, but for the origin list it means "none".
        if (key == "allowed_origins") cfg.Server.AllowedOrigins.clear();
        return;
      }
      it->second(value, where);
    });
  }

  Field text(std::string& out) {
    // The closure keeps a reference to the Config field and is called only while section runs. Any
    // scalar is accepted, so 8080 or true is stored as the text written.
    return [this, &out](const YAML::Node& n, const std::string& where) {
      if (!n.IsScalar()) return problem(n, where, "want a text, not " + shown(n));
      out = n.Scalar();
    };
  }

  Field textList(std::vector<std::string>& out) {
    return [this, &out](const YAML::Node& n, const std::string& where) {
      // A null item becomes an empty text. If any item is not a scalar, each such item is reported
      // and out is left untouched.
      if (!n.IsSequence()) return problem(n, where, "want a sequence of texts, not " + shown(n));
      std::vector<std::string> list;
      bool ok = true;
      for (const YAML::Node& item : n) {
        if (item.IsNull()) {
          list.emplace_back();
        } else if (item.IsScalar()) {
          list.push_back(item.Scalar());
        } else {
          problem(item, where, "want a text, not " + shown(item));
          ok = false;
        }
      }
      if (ok) out = std::move(list);  // replaces the default list as a whole
    };
  }

  Field integer(int64_t& out) {
    return [this, &out](const YAML::Node& n, const std::string& where) {
      const std::string want = "want an integer, not ";
      if (!n.IsScalar()) return problem(n, where, want + shown(n));
      const std::string& tag = n.Tag();
      // A quoted "5" has a non-plain tag and is refused as a text, while an explicitly tagged
      // integer is read as usual.
      if (!isPlain(n) && tag != kIntTag) return problem(n, where, want + "the text " + shown(n));
      bool outOfRange = false;
      std::optional<int64_t> v = readInt(n.Scalar(), &outOfRange);
      // The range check comes first, so a well-formed but huge number gets its own message rather
      // than "want an integer".
      if (outOfRange)
        return problem(n, where, shown(n) + " is outside the signed 64-bit range");
      if (!v) return problem(n, where, want + shown(n));
      out = *v;
    };
  }

  Field flag(bool& out) {
    return [this, &out](const YAML::Node& n, const std::string& where) {
      const std::string want = "want true or false, not ";
      if (!n.IsScalar()) return problem(n, where, want + shown(n));
      // A quoted "true" is refused as a text, just as a quoted integer is.
      if (!isPlain(n) && n.Tag() != kBoolTag) return problem(n, where, want + "the text " + shown(n));
      std::optional<bool> v = readBool(n.Scalar());
      if (!v) return problem(n, where, want + shown(n));
      out = *v;
    };
  }

  Field duration(Duration& out) {
    return [this, &out](const YAML::Node& n, const std::string& where) {
      if (!n.IsScalar()) return problem(n, where, "want a duration such as \"30s\", not " + shown(n));
      const std::string& tag = n.Tag();
      // A bare number has no unit, so it is refused even when it is 0: zero is "0s".
      if (tag == kIntTag || tag == kFloatTag || (isPlain(n) && looksNumber(n.Scalar())))
        return problem(n, where,
                       "want a duration such as \"30s\", not the number " + n.Scalar());
      // Words such as yes or off get their own message rather than failing as a malformed
      // duration.
      if (tag == kBoolTag || (isPlain(n) && readBool(n.Scalar())))
        return problem(n, where, "want a duration such as \"30s\", not " + shown(n));
      auto d = parseDuration(n.Scalar());
      // parseDuration's message already quotes the text, and problem adds the line and the key.
      if (!d) return problem(n, where, d.error().Message);
      out = *d;
    };
  }

  void serverSection(const YAML::Node& n) {
    // Each key maps to a closure bound to a field of cfg.Server; keys that are not listed are
    // skipped without a report.
    ServerConfig& s = cfg.Server;
    section(n, "server",
            {
                {"address", text(s.Address)},
                {"public_url", text(s.PublicURL)},
                {"allowed_origins", textList(s.AllowedOrigins)},
                {"read_header_timeout", duration(s.ReadHeaderTimeout)},
                {"read_timeout", duration(s.ReadTimeout)},
                {"write_timeout", duration(s.WriteTimeout)},
                {"idle_timeout", duration(s.IdleTimeout)},
                {"websocket_read_limit", integer(s.WebSocketReadLimit)},
                {"max_connections", integer(s.MaxConnections)},
                {"max_sessions", integer(s.MaxSessions)},
                {"max_queue_length", integer(s.MaxQueueLength)},
                {"error_channel_timeout", duration(s.ErrorChannelTimeout)},
            });
  }

  void databaseSection(const YAML::Node& n) {
    DatabaseConfig& s = cfg.Database;
    section(n, "database", {{"driver", text(s.Driver)}, {"path", text(s.Path)}});
  }

  void sessionsSection(const YAML::Node& n) {
    SessionsConfig& s = cfg.Sessions;
    section(n, "sessions",
            {
                {"max_players", integer(s.MaxPlayers)},
                {"invite_ttl", duration(s.InviteTTL)},
                {"invite_token_length", integer(s.InviteTokenLength)},
                {"join_code_length", integer(s.JoinCodeLength)},
                {"max_session_lifetime", duration(s.MaxSessionLifetime)},
                {"cleanup_interval", duration(s.CleanupInterval)},
            });
  }

  void matchmakingSection(const YAML::Node& n) {
    MatchmakingConfig& s = cfg.Matchmaking;
    section(n, "matchmaking",
            {
                {"enabled", flag(s.Enabled)},
                {"initial_rating_range", integer(s.InitialRatingRange)},
                {"rating_range_step", integer(s.RatingRangeStep)},
                {"rating_range_expand_interval", duration(s.RatingRangeExpandInterval)},
                {"maximum_rating_range", integer(s.MaximumRatingRange)},
                {"queue_timeout", duration(s.QueueTimeout)},
            });
  }

  void ratingSection(const YAML::Node& n) {
    RatingConfig& s = cfg.Rating;
    section(n, "rating",
            {
                {"enabled", flag(s.Enabled)},
                {"initial_rating", integer(s.InitialRating)},
                {"k_factor", integer(s.KFactor)},
                {"minimum_rating", integer(s.MinimumRating)},
            });
  }

  void scoreSection(const YAML::Node& n) {
    ScoreConfig& s = cfg.Score;
    section(n, "score",
            {
                {"win_points", integer(s.WinPoints)},
                {"loss_points", integer(s.LossPoints)},
                {"draw_points", integer(s.DrawPoints)},
            });
  }

  void leaderboardSection(const YAML::Node& n) {
    LeaderboardConfig& s = cfg.Leaderboard;
    section(n, "leaderboard",
            {{"default_limit", integer(s.DefaultLimit)}, {"maximum_limit", integer(s.MaximumLimit)}});
  }

  Config& cfg;
};

// The whole file, or the file layer's reason why not.
errors::Result<std::string> readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into any child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return errors::Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    // The file is read in 64 KiB chunks until read returns 0 at end of file.
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

errors::Result<Config> LoadConfig(const std::string& path) {
  auto data = readWholeFile(path);
  // File errors are passed on as they are; their message already names the path.
  if (!data) return std::unexpected(data.error());
  return LoadConfigText(*data, path);
}

errors::Result<Config> LoadConfigText(std::string_view yaml, std::string_view name) {
  const std::string prefix = std::string(name) + ": ";
  // Decoding writes into this copy, so keys the file leaves out keep their default values.
  Config cfg = DefaultConfig();
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Decoder dec(cfg);
    dec.document(root);
    // Every problem goes into one message, joined with "; ", and the partly decoded config is
    // thrown away.
    if (!dec.problems.empty()) {
      std::string msg = prefix;
      for (size_t i = 0; i < dec.problems.size(); ++i) {
        if (i > 0) msg += "; ";
        msg += dec.problems[i];
      }
      return errors::Fail(msg);
    }
  } catch (const YAML::Exception& e) {
    // A syntax error stops at the first place the parser fails, so only that one line is reported.
    return errors::Fail(prefix + "line " + std::to_string(e.mark.line + 1) + ": " + oneLine(e.msg));
  } catch (const std::exception& e) {
    return errors::Fail(prefix + oneLine(e.what()));
  }
  // Running last means that explicit zeros are replaced too: a timeout of "0s" ends as its
  // default.
  cfg.applyDefaults();
  return cfg;
}

}  // namespace server
