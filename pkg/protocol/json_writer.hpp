#pragma once
// Our compact JSON writer: the exact number, time and string forms that clients expect.
// Internal to the protocol package.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace protocol::detail {

// The length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when its first
// byte does not start one. Overlong forms, surrogates and values above U+10FFFF are invalid.
size_t ValidUTF8Length(std::string_view s);

// Appends s to out with every byte of invalid UTF-8 replaced by U+FFFD.
void AppendSanitizedUTF8(std::string& out, std::string_view s);

// Appends JSON text to a buffer. A value that JSON cannot hold (NaN, infinity, a year
// outside 0..9999) sets failed and writes null in its place, so the caller can refuse the
// result. The buffer is grown ahead of each piece and written through a pointer: small
// appends to a std::string cost more than the text they add.
class JSONWriter {
 public:
  bool failed = false;
  std::string_view failure;  // what made the writer fail, for the error text

  void Reserve(size_t n) { ensure(n); }
  void Clear() {
    len = 0;
    failed = false;
    failure = {};
  }
  std::string_view View() const { return std::string_view(buf.data(), len); }
  // The text written so far; the writer is left empty.
  std::string Take() {
    buf.resize(len);
    len = 0;
    return std::move(buf);
  }
  size_t Capacity() const { return buf.size(); }
  void Release() {
    buf = std::string();
    len = 0;
  }

  void Raw(char c) {
    ensure(1);
    buf[len++] = c;
  }
  void Raw(std::string_view s) {
    ensure(s.size());
    std::memcpy(buf.data() + len, s.data(), s.size());
    len += s.size();
  }
  // Writes ,"key": (the comma only when comma is set). key must need no escaping.
  [[gnu::always_inline]] void Key(std::string_view key, bool comma) {
    ensure(key.size() + 4);
    char* p = buf.data() + len;
    if (comma) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    len = static_cast<size_t>(p - buf.data());
  }
  void Null() { Raw(std::string_view("null", 4)); }
  void Bool(bool b) { b ? Raw(std::string_view("true", 4)) : Raw(std::string_view("false", 5)); }
  void Int(int64_t v) {
    ensure(24);
    auto r = std::to_chars(buf.data() + len, buf.data() + len + 24, v);
    len = static_cast<size_t>(r.ptr - buf.data());
  }
  void Double(double v);
  // A JSON string: ", \ and control characters escaped, <, >, & and U+2028/U+2029 as \u
  // escapes, each byte of invalid UTF-8 as \ufffd.
  void String(std::string_view s);
  // RFC 3339 in UTC with the suffix Z and only the fraction digits needed.
  void Time(protocol::Time t);

 private:
  std::string buf;  // sized to its capacity; len bytes are written
  size_t len = 0;

  void ensure(size_t more) {
    if (len + more > buf.size()) grow(more);
  }
  void grow(size_t more);
  void unicodeEscape(unsigned c);
};

// Writes the keys of one object, with the commas between them.
class ObjectWriter {
 public:
  explicit ObjectWriter(JSONWriter& w) : w(w) { w.Raw('{'); }
  [[gnu::always_inline]] JSONWriter& Key(std::string_view key) {
    w.Key(key, !first);
    first = false;
    return w;
  }
  void Close() { w.Raw('}'); }

 private:
  JSONWriter& w;
  bool first = true;
};

}  // namespace protocol::detail
