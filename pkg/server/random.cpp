/*
 * Produces random bytes, hexadecimal tokens, prefixed identifiers and uniform indexes, all drawn
 * from getrandom(2). A token is a run of random bytes written as lower-case hex, and an identifier
 * is a prefix, an underscore and a token. When the kernel source fails, the failure comes back
 * through errors::Result with the strerror text, and no other source is used.
 */
#include "server/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace server {

// getrandom may return fewer bytes than asked for, so the loop advances p and shrinks n until the
// whole buffer is filled. EINTR simply retries the call, and any other error fails at once. A
// request with n = 0 returns success without calling the kernel.
errors::Result<> randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(std::string("read random source: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

errors::Result<std::string> randomToken(int64_t n) {
  // Zero and negative lengths both become 16 bytes, so the token is 32 hex digits long.
  if (n < 1) n = 16;
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  if (auto r = randomBytes(bytes.data(), bytes.size()); !r) return std::unexpected(r.error());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble is written first, so the byte 0xa7 becomes "a7" and the output keeps byte
    // order.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string joinID(std::string_view prefix, std::string_view token) {
  std::string out;
  out.reserve(prefix.size() + 1 + token.size());
  out.append(prefix);
  out.push_back('_');
  out.append(token);
  return out;
}

errors::Result<std::string> randomID(std::string_view prefix, int64_t n) {
  auto tok = randomToken(n);
  if (!tok) return std::unexpected(tok.error());
  return joinID(prefix, *tok);
}

errors::Result<int64_t> randomIndex(int64_t n) {
  // Any n up to 1, including 0 and negative values, returns 0 without drawing anything.
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t un = static_cast<uint64_t>(n);
  // limit is the largest multiple of n that does not exceed UINT64_MAX, and draws at or above it
  // are rejected so every residue is equally likely. For n = 5, UINT64_MAX % 5 is 0, so only
  // UINT64_MAX itself is rejected.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un);
  for (;;) {
    uint64_t v = 0;
    if (auto r = randomBytes(&v, sizeof v); !r) return std::unexpected(r.error());
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

}  // namespace server
