#pragma once
// Small synchronous clients for end-to-end tests: one HTTP exchange, and a
// WebSocket connection. Every call has a deadline, so a silent server fails the
// test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "protocol/messages.hpp"

namespace e2e {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP response as read.
struct HttpReply {
  int Status = 0;
  std::string Body;
  Headers Fields;

  // The first field of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
};

// Sends one request to 127.0.0.1:port (Host is set to that address unless given)
// and reads one response.
errors::Result<HttpReply> Http(int port, std::string_view method, std::string_view target,
                               Headers headers = {}, std::string body = {},
                               std::chrono::milliseconds timeout = 5s);

// Writes raw bytes to 127.0.0.1:port and reads what comes back until the server
// closes or the timeout passes.
errors::Result<std::string> RawExchange(int port, std::string_view bytes,
                                        std::chrono::milliseconds timeout = 5s);

struct DialOptions {
  std::string Target = "/game";
  Headers Extra;  // added to the handshake request, e.g. {"Origin", "http://x"}
  std::chrono::milliseconds Timeout = 5s;
};

// One WebSocket client connection. Not thread-safe.
class WsClient {
 public:
  // Connects and performs the handshake. On a refused handshake the error's Message
  // is "status NNN" with the HTTP status the server answered.
  static errors::Result<std::unique_ptr<WsClient>> Dial(int port, DialOptions opts = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  errors::Result<> SendText(std::string_view text, std::chrono::milliseconds timeout = 5s);
  errors::Result<> SendBinary(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  // An envelope {"type":type,"data":data}; data "" leaves the key out.
  errors::Result<> Send(std::string_view type, std::string_view data = "",
                        std::chrono::milliseconds timeout = 5s);

  // The next message. Fails with "closed" when the server closed the connection
  // (see CloseCode), "timeout" when nothing came in time.
  errors::Result<std::string> Read(std::chrono::milliseconds timeout = 5s);
  // The next message read as an envelope.
  errors::Result<protocol::Envelope> ReadEnvelope(std::chrono::milliseconds timeout = 5s);

  // The code of the server's close frame, once one was read.
  std::optional<uint16_t> CloseCode() const { return closeCode; }
  std::string CloseReason() const { return closeReason; }

  // Sends a close frame (1000) and waits for the server's.
  errors::Result<> Close(std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
  std::optional<uint16_t> closeCode;
  std::string closeReason;
};

}  // namespace e2e
