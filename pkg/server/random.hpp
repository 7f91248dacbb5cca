#pragma once
// Identifiers and secrets from the kernel's secure random source.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace server {

// Fills buf with n bytes from getrandom(2). Fails when the source fails: no
// weaker source ever stands in.
errors::Result<> randomBytes(void* buf, size_t n);

// n random bytes as 2n lower-case hexadecimal digits; n below 1 counts as 16.
errors::Result<std::string> randomToken(int64_t n);

// prefix, "_" and token: the form of every identifier the server makes.
std::string joinID(std::string_view prefix, std::string_view token);

// prefix, "_" and randomToken(n): "ses" 12, "mat" 12, "plr" 18.
errors::Result<std::string> randomID(std::string_view prefix, int64_t n);

// A uniformly drawn index in [0, n); n must be positive.
errors::Result<int64_t> randomIndex(int64_t n);

}  // namespace server
