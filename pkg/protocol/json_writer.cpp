/*
 * Writes JSON text in a fixed compact form. JSONWriter appends to its out string, and its String,
 * Double and Time methods fix the exact bytes for strings, numbers and times. String copies runs
 * of plain bytes in one go: a 256-entry table built at compile time finds the next byte that needs
 * handling, and ValidUTF8Length checks multibyte sequences. AppendSanitizedUTF8 uses the same
 * check to repair text without escaping it. Values JSON cannot hold set failed and are written as
 * null, so the caller checks failed once writing is done.
 */
#include "protocol/json_writer.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace protocol::detail {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The bytes that the string writer cannot copy as they are: quote, backslash, controls,
// the HTML characters and every non-ASCII byte (checked as UTF-8).
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// The table is built once at compile time from needsCare, so the scan loop in String does one
// lookup per byte.
struct careTable {
  bool t[256];
  constexpr careTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = needsCare(static_cast<unsigned char>(i));
  }
};
constexpr careTable care;

void appendUnicodeEscape(std::string& out, unsigned c) {
  char buf[6] = {'\\', 'u', hexDigits[(c >> 12) & 0xf], hexDigits[(c >> 8) & 0xf],
                 hexDigits[(c >> 4) & 0xf], hexDigits[c & 0xf]};
  out.append(buf, 6);
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // Pads with zeros on the left up to width, so 7 with width 2 gives "07". A value with more
  // digits is written in full.
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

}  // namespace

size_t ValidUTF8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // An ASCII byte is always a complete one-byte sequence.
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could only encode overlong forms of ASCII, so two-byte leads start at C2.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // After E0 the second byte must be A0..BF, since lower bytes give overlong forms. After ED it
    // must be 80..9F, which excludes the surrogates D800..DFFF.
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    // After F0 the second byte must be 90..BF, and after F4 it must be 80..8F, which keeps values
    // at or below U+10FFFF. F5 and above never start a sequence.
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendSanitizedUTF8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    size_t n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      // Each invalid byte becomes the three-byte UTF-8 form of U+FFFD. Skipping only that one byte
      // lets the next byte start a fresh check, so C3 28 gives EF BF BD 28.
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void JSONWriter::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JSONWriter::Double(double v) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(v)) {
    failed = true;
    failure = "unsupported value: NaN or infinite double";
    Null();
    return;
  }
  char buf[40];
  double a = std::fabs(v);
  // Magnitudes from 1e-6 up to below 1e21 are written in plain decimal, the others in exponent
  // form. Zero skips this branch and is written plainly.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Shortest digits in exponent form, then the exponent without leading zeros:
    // 1e-07 becomes 1e-7, 1.5e+300 stays.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    char* e = static_cast<char*>(std::memchr(buf, 'e', r.ptr - buf));
    if (e == nullptr) {  // cannot happen for scientific form; keep the text as it is
      out.append(buf, r.ptr);
      return;
    }
    out.append(buf, e + 2);  // mantissa, 'e' and the sign
    char* d = e + 2;
    while (d + 1 < r.ptr && *d == '0') ++d;
    out.append(d, r.ptr);
    return;
  }
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double. 0.1 gives 0.1, and 1e20 gives 100000000000000000000.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void JSONWriter::String(std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && !care.t[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + start, i - start);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: appendUnicodeEscape(out, c); break;  // other controls and < > &
      }
      ++i;
      continue;
    }
    size_t len = ValidUTF8Length(s.substr(i));
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source: escape them.
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

void JSONWriter::Time(protocol::Time t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t).time_since_epoch();
  // floor rounds toward the earlier day, so rest stays within one day even before 1970.
  // 1969-12-31T23:00Z gives day -1 and rest 23h.
  auto day = floor<days>(ns);
  year_month_day ymd{sys_days{day}};
  int y = static_cast<int>(ymd.year());
  // Only years 0 to 9999 fit the four digits of the year field.
  if (y < 0 || y > 9999) {
    failed = true;
    failure = "time year outside of range [0,9999]";
    Null();
    return;
  }
  nanoseconds rest = ns - day;
  int64_t secs = duration_cast<seconds>(rest).count();
  // frac holds the nanoseconds below the whole second, 0 to 999999999.
  int64_t frac = (rest - seconds(secs)).count();
  out.push_back('"');
  appendDigits(out, y, 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  appendDigits(out, secs / 3600, 2);
  out.push_back(':');
  appendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secs % 60, 2);
  if (frac != 0) {
    char digits[9];
    // This fills nine digits from the right, and the loop below cuts the trailing zeros. 5000000
    // ns gives 005000000, which is written as .005.
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, len);
  }
  out.append("Z\"");
}

}  // namespace protocol::detail
