#include "protocol/json_writer.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>

namespace protocol::detail {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The bytes that the string writer cannot copy as they are: quote, backslash, controls,
// the HTML characters and every non-ASCII byte (checked as UTF-8).
constexpr bool needsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

struct careTable {
  bool t[256];
  constexpr careTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = needsCare(static_cast<unsigned char>(i));
  }
};
constexpr careTable care;

void appendDigits(JSONWriter& w, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) w.Raw('0');
  w.Raw(std::string_view(buf, r.ptr));
}

}  // namespace

size_t ValidUTF8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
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
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void JSONWriter::grow(size_t more) {
  size_t want = std::max(len + more, std::max<size_t>(256, buf.size() * 2));
  buf.resize(want);
}

void JSONWriter::Double(double v) {
  if (!std::isfinite(v)) {
    failed = true;
    failure = "unsupported value: NaN or infinite double";
    Null();
    return;
  }
  char digits[40];
  double a = std::fabs(v);
  // Whole numbers (coordinates, radii) are common: write them as integers, skipping the
  // shortest-digits search. -0 keeps its sign through the general path.
  if (a < 9007199254740992.0 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    Int(static_cast<int64_t>(v));
    return;
  }
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Shortest digits in exponent form, then the exponent without leading zeros:
    // 1e-07 becomes 1e-7, 1.5e+300 stays.
    auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific);
    char* e = static_cast<char*>(std::memchr(digits, 'e', r.ptr - digits));
    if (e == nullptr) {  // cannot happen for scientific form; keep the text as it is
      Raw(std::string_view(digits, r.ptr));
      return;
    }
    Raw(std::string_view(digits, e + 2));  // mantissa, 'e' and the sign
    char* d = e + 2;
    while (d + 1 < r.ptr && *d == '0') ++d;
    Raw(std::string_view(d, r.ptr));
    return;
  }
  auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed);
  Raw(std::string_view(digits, r.ptr));
}

namespace {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Whether a byte of v equals b.
constexpr uint64_t hasByte(uint64_t v, unsigned char b) {
  uint64_t x = v ^ (ones * b);
  return (x - ones) & ~x & highs;
}

// Whether any of the eight bytes in v needs care (see needsCare), eight at a time.
constexpr bool chunkNeedsCare(uint64_t v) {
  if (v & highs) return true;                         // non-ASCII
  if ((v - ones * 0x20) & ~v & highs) return true;    // a control character
  return (hasByte(v, '"') | hasByte(v, '\\') | hasByte(v, '<') | hasByte(v, '>') |
          hasByte(v, '&')) != 0;
}

}  // namespace

void JSONWriter::String(std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
  // Room for the quotes and the plain text; an escape makes room for itself and the rest.
  ensure(n + 2);
  char* p = buf.data() + len;
  *p++ = '"';
  size_t i = 0;
  for (;;) {
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, src + i, 8);
      if (chunkNeedsCare(v)) break;
      std::memcpy(p, &v, 8);
      p += 8;
      i += 8;
    }
    while (i < n && !care.t[static_cast<unsigned char>(src[i])]) *p++ = src[i++];
    len = static_cast<size_t>(p - buf.data());
    if (i == n) break;
    if (!care.t[static_cast<unsigned char>(src[i])]) continue;  // a plain byte after a chunk
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': Raw("\\\""); break;
        case '\\': Raw("\\\\"); break;
        case '\n': Raw("\\n"); break;
        case '\r': Raw("\\r"); break;
        case '\t': Raw("\\t"); break;
        case '\b': Raw("\\b"); break;
        case '\f': Raw("\\f"); break;
        default: unicodeEscape(c); break;  // other controls and < > &
      }
      ++i;
    } else {
      size_t seq = ValidUTF8Length(s.substr(i));
      if (seq == 0) {
        Raw("\\ufffd");
        ++i;
      } else if (seq == 3 && c == 0xe2 && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(src[i + 2]) & 0xfe) == 0xa8) {
        // U+2028 and U+2029 end lines in JavaScript source: escape them.
        unicodeEscape(0x2028 | (static_cast<unsigned char>(src[i + 2]) & 1));
        i += 3;
      } else {
        Raw(s.substr(i, seq));
        i += seq;
      }
    }
    ensure(n - i + 1);
    p = buf.data() + len;
  }
  buf[len++] = '"';
}

void JSONWriter::unicodeEscape(unsigned c) {
  char e[6] = {'\\', 'u', hexDigits[(c >> 12) & 0xf], hexDigits[(c >> 8) & 0xf],
               hexDigits[(c >> 4) & 0xf], hexDigits[c & 0xf]};
  Raw(std::string_view(e, 6));
}

void JSONWriter::Time(protocol::Time t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t).time_since_epoch();
  auto day = floor<days>(ns);
  year_month_day ymd{sys_days{day}};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) {
    failed = true;
    failure = "time year outside of range [0,9999]";
    Null();
    return;
  }
  nanoseconds rest = ns - day;
  int64_t secs = duration_cast<seconds>(rest).count();
  int64_t frac = (rest - seconds(secs)).count();
  Raw('"');
  appendDigits(*this, y, 4);
  Raw('-');
  appendDigits(*this, static_cast<unsigned>(ymd.month()), 2);
  Raw('-');
  appendDigits(*this, static_cast<unsigned>(ymd.day()), 2);
  Raw('T');
  appendDigits(*this, secs / 3600, 2);
  Raw(':');
  appendDigits(*this, secs / 60 % 60, 2);
  Raw(':');
  appendDigits(*this, secs % 60, 2);
  if (frac != 0) {
    char digits[9];
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    Raw('.');
    Raw(std::string_view(digits, len));
  }
  Raw("Z\"");
}

}  // namespace protocol::detail
