#pragma once
// The error value shared by every package: operations return a value or an Error,
// and nothing is thrown across operations.

#include <expected>
#include <string>
#include <utility>

namespace errors {

// Code is set only on errors meant for a client ("session_not_found"); an empty
// Code reaches the client as "server_error" with Message as its text.
struct Error {
  std::string Code;
  std::string Message;

  bool operator==(const Error&) const = default;
};

// A value or an Error.
template <class T = void>
using Result = std::expected<T, Error>;

// An error without a client code: it reaches a client as "server_error".
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{"", std::move(message)});
}

// An error meant for a client, with its machine-readable code.
inline std::unexpected<Error> FailCode(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

}  // namespace errors
