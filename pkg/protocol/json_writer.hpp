#pragma once
// Our compact JSON writer: the exact number, time and string forms that clients expect.
// Internal to the protocol package.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace protocol::detail {

// The length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when its first
// byte does not start one. Overlong forms, surrogates and values above U+10FFFF are invalid.
size_t ValidUTF8Length(std::string_view s);

// Appends s to out with every byte of invalid UTF-8 replaced by U+FFFD.
void AppendSanitizedUTF8(std::string& out, std::string_view s);

// Appends JSON text to out. A value that JSON cannot hold (NaN, infinity, a year outside
// 0..9999) sets failed and writes null in its place, so the caller can refuse the result.
class JSONWriter {
 public:
  std::string out;
  bool failed = false;
  std::string_view failure;  // what made the writer fail, for the error text

  void Raw(char c) { out.push_back(c); }
  void Raw(std::string_view s) { out.append(s); }
  void Null() { out.append("null"); }
  void Bool(bool b) { out.append(b ? "true" : "false"); }
  void Int(int64_t v);
  void Double(double v);
  // A JSON string: ", \ and control characters escaped, <, >, & and U+2028/U+2029 as \u
  // escapes, each byte of invalid UTF-8 as \ufffd.
  void String(std::string_view s);
  // RFC 3339 in UTC with the suffix Z and only the fraction digits needed.
  void Time(protocol::Time t);
};

// Writes the keys of one object, with the commas between them.
class ObjectWriter {
 public:
  explicit ObjectWriter(JSONWriter& w) : w(w) { w.Raw('{'); }
  // Writes "key": (with a leading comma after the first). key must need no escaping.
  JSONWriter& Key(std::string_view key) {
    if (!first) w.out.push_back(',');
    first = false;
    w.out.push_back('"');
    w.out.append(key);
    w.out.append("\":", 2);
    return w;
  }
  void Close() { w.Raw('}'); }

 private:
  JSONWriter& w;
  bool first = true;
};

}  // namespace protocol::detail
