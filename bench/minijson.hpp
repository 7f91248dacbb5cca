// minijson: the small JSON reader of the load generator. It is deliberately not
// the server's protocol library, so the generator can be built and trusted on
// its own. It reads a whole text into a tree and answers path lookups; strings
// are unescaped only for the simple escapes (\" \\ \/ \b \f \n \r \t), and \u
// escapes are kept as written, which is enough for identifiers and types.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace minijson {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in text order

  // The member named key of an object (last one wins), or nullptr.
  const Value* get(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    const Value* found = nullptr;
    for (const auto& [k, v] : members)
      if (k == key) found = &v;
    return found;
  }
  // Follows a chain of object keys, e.g. at({"data", "state", "match_id"}).
  const Value* at(std::initializer_list<std::string_view> path) const {
    const Value* v = this;
    for (auto key : path) {
      if (!v) return nullptr;
      v = v->get(key);
    }
    return v;
  }
  std::string_view str() const { return kind == Kind::String ? std::string_view(text) : std::string_view{}; }
  std::optional<double> num() const {
    if (kind != Kind::Number) return std::nullopt;
    return number;
  }
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The value of the whole text; nullopt on malformed JSON or trailing bytes
  // other than white space.
  std::optional<Value> parse() {
    Value v;
    if (!value(v, 0)) return std::nullopt;
    ws();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;
  std::string_view s_;
  size_t i_ = 0;

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (i_ + 4 > s_.size()) return false;
          out.append("\\u").append(s_.substr(i_, 4));
          i_ += 4;
          break;
        default: return false;
      }
    }
    return false;
  }
  bool value(Value& v, int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      v.kind = Value::Kind::Object;
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      for (;;) {
        ws();
        std::string key;
        if (!string(key)) return false;
        ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        Value m;
        if (!value(m, depth + 1)) return false;
        v.members.emplace_back(std::move(key), std::move(m));
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = Value::Kind::Array;
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      for (;;) {
        Value m;
        if (!value(m, depth + 1)) return false;
        v.items.push_back(std::move(m));
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      v.kind = Value::Kind::String;
      return string(v.text);
    }
    if (lit("true")) { v.kind = Value::Kind::Bool; v.boolean = true; return true; }
    if (lit("false")) { v.kind = Value::Kind::Bool; return true; }
    if (lit("null")) return true;
    size_t start = i_;
    while (i_ < s_.size() && (std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos)) ++i_;
    if (start == i_) return false;
    v.kind = Value::Kind::Number;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, v.number);
    return ec == std::errc() && p == s_.data() + i_;
  }
};

inline std::optional<Value> Parse(std::string_view s) { return Parser(s).parse(); }

// The envelope type from the leading bytes, without a parse: every server
// envelope starts with its "type" key. Empty when the text does not start so.
inline std::string_view LeadingType(std::string_view msg) {
  constexpr std::string_view prefix = "{\"type\":\"";
  if (!msg.starts_with(prefix)) return {};
  msg.remove_prefix(prefix.size());
  auto end = msg.find('"');
  return end == std::string_view::npos ? std::string_view{} : msg.substr(0, end);
}

}  // namespace minijson
