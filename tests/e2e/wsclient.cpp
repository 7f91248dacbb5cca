/*
 * Blocking test clients built on Boost.Asio and Beast: each call starts one asynchronous
 * operation, then runUntil drives the io_context until the operation's handler sets a flag or the
 * deadline passes, closing the socket on timeout. connectTo opens the loopback TCP connection that
 * Http, RawExchange and WsClient::Dial all start from. WsClient keeps its io_context, WebSocket
 * stream and read buffer in Impl, so successive Send, Read and Close calls work on one connection
 * that Dial must have opened first. Read stores the server's close code and reason in the client
 * when the peer closed.
 */
#include "wsclient.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// ASCII case-insensitive comparison; chars go through unsigned char so bytes above 127 don't reach
// tolower as negative values, e.g. "Host" and "host" match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Runs ioc until the started operation reports, or the deadline passes; then the
// operation is cancelled by closing, and false comes back.
template <class Close>
bool runUntil(asio::io_context& ioc, const bool& finished, std::chrono::milliseconds timeout, Close close) {
  // A context that ran out of work stays stopped, and without restart run_one_until would return 0
  // at once.
  ioc.restart();
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!finished && std::chrono::steady_clock::now() < until) {
    // Zero handlers run on a stopped context means nothing is pending, so the loop ends instead of
    // spinning until the deadline.
    if (ioc.run_one_until(until) == 0 && ioc.stopped()) break;
  }
  if (finished) return true;
  // Closing aborts the pending operation; its handler still has to run, and running the context
  // here lets it write into the caller's locals while they are still alive.
  close();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(500));
  return false;
}

errors::Result<tcp::socket> connectTo(asio::io_context& ioc, int port, std::chrono::milliseconds timeout) {
  tcp::socket sock(ioc);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  bool done = false;
  error_code err;
  sock.async_connect(ep, [&](error_code ec) {
    err = ec;
    done = true;
  });
  if (!runUntil(ioc, done, timeout, [&] { sock.close(); })) return errors::Fail("timeout connecting");
  if (err) return errors::Fail("connect: " + err.message());
  // A failure to set no_delay lands in err but is not acted on; the connected socket is returned
  // either way.
  sock.set_option(tcp::no_delay(true), err);
  return sock;
}

}  // namespace

// Linear scan in received order, so the first match wins; a present but empty field also returns
// "".
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : Fields)
    if (equalFold(k, name)) return v;
  return {};
}

errors::Result<HttpReply> Http(int port, std::string_view method, std::string_view target, Headers headers,
                               std::string body, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  auto sock = connectTo(ioc, port, timeout);
  if (!sock) return std::unexpected(sock.error());
  beast::tcp_stream stream(std::move(*sock));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool hasHost = false;
  // insert keeps duplicates, so repeated names in headers all go out, in the given order.
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "host")) hasHost = true;
    req.insert(k, v);
  }
  if (!hasHost) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = std::move(body);
  // Sets the length field from the body so the server knows where the request ends.
  req.prepare_payload();

  bool done = false;
  error_code err;
  http::async_write(stream, req, [&](error_code ec, size_t) {
    err = ec;
    done = true;
  });
  if (!runUntil(ioc, done, timeout, [&] { stream.close(); })) return errors::Fail("timeout writing");
  if (err) return errors::Fail("write: " + err.message());

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 16 << 20 is 16 MiB; a longer body makes the read fail.
  parser.body_limit(16 << 20);
  // A HEAD reply may announce a length but sends no body; skip stops the parser waiting for those
  // bytes until the timeout.
  if (method == "HEAD") parser.skip(true);
  done = false;
  http::async_read(stream, buf, parser, [&](error_code ec, size_t) {
    err = ec;
    done = true;
  });
  if (!runUntil(ioc, done, timeout, [&] { stream.close(); })) return errors::Fail("timeout reading");
  if (err) return errors::Fail("read: " + err.message());
  auto res = parser.release();
  HttpReply out;
  out.Status = static_cast<int>(res.result_int());
  out.Body = std::move(res.body());
  // Fields are copied in wire order, which Header relies on for its first match.
  for (const auto& f : res) out.Fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

errors::Result<std::string> RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  auto sock = connectTo(ioc, port, timeout);
  if (!sock) return std::unexpected(sock.error());
  bool done = false;
  error_code err;
  asio::async_write(*sock, asio::buffer(bytes), [&](error_code ec, size_t) {
    err = ec;
    done = true;
  });
  // A server may answer (and close) before it has read everything: that is fine.
  runUntil(ioc, done, timeout, [&] { sock->close(); });
  std::string got;
  std::string chunk(4096, '\0');
  auto until = std::chrono::steady_clock::now() + timeout;
  // Every read shares one overall deadline; each gets only the time left.
  while (sock->is_open() && std::chrono::steady_clock::now() < until) {
    done = false;
    size_t n = 0;
    sock->async_read_some(asio::buffer(chunk), [&](error_code ec, size_t k) {
      err = ec;
      n = k;
      done = true;
    });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!runUntil(ioc, done, left, [&] { sock->close(); })) break;
    // Bytes are kept before err is checked, and an end-of-stream error just ends the loop, so the
    // data up to the close, or up to the deadline, is returned as success.
    got.append(chunk.data(), n);
    if (err) break;
  }
  return got;
}

// ioc is declared first because ws is built on it and must be destroyed before it; buf lives
// across reads.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
};

WsClient::WsClient(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

// Closes the TCP socket directly, with no WebSocket close frame; errors are dropped.
WsClient::~WsClient() {
  error_code ignored;
  beast::get_lowest_layer(impl->ws).socket().close(ignored);
}

errors::Result<std::unique_ptr<WsClient>> WsClient::Dial(int port, DialOptions opts) {
  auto impl = std::make_unique<Impl>();
  auto sock = connectTo(impl->ioc, port, opts.Timeout);
  if (!sock) return std::unexpected(sock.error());
  // The already connected socket replaces the stream's own unconnected one.
  beast::get_lowest_layer(impl->ws).socket() = std::move(*sock);
  Headers extra = opts.Extra;
  // extra is captured by value so the decorator outlives opts; set replaces any field of the same
  // name, including ones Beast adds.
  impl->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [k, v] : extra) req.set(k, v);
  }));
  websocket::response_type res;
  bool done = false;
  error_code err;
  impl->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), opts.Target, [&](error_code ec) {
    err = ec;
    done = true;
  });
  if (!runUntil(impl->ioc, done, opts.Timeout, [&] { beast::get_lowest_layer(impl->ws).close(); }))
    return errors::Fail("timeout in handshake");
  if (err) {
    // res holds the server's reply only when one was parsed; 0 means none came and 101 means the
    // upgrade was accepted, so e.g. a 403 answer gives "status 403".
    if (res.result_int() != 0 && res.result_int() != 101)
      return errors::Fail("status " + std::to_string(res.result_int()));
    return errors::Fail("handshake: " + err.message());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

errors::Result<> WsClient::SendText(std::string_view text, std::chrono::milliseconds timeout) {
  // The stream keeps its message mode across writes, so it is set before each one.
  impl->ws.text(true);
  bool done = false;
  error_code err;
  impl->ws.async_write(asio::buffer(text), [&](error_code ec, size_t) {
    err = ec;
    done = true;
  });
  if (!runUntil(impl->ioc, done, timeout, [&] { beast::get_lowest_layer(impl->ws).close(); }))
    return errors::Fail("timeout");
  if (err) return errors::Fail("write: " + err.message());
  return {};
}

errors::Result<> WsClient::SendBinary(std::string_view bytes, std::chrono::milliseconds timeout) {
  impl->ws.binary(true);
  bool done = false;
  error_code err;
  impl->ws.async_write(asio::buffer(bytes), [&](error_code ec, size_t) {
    err = ec;
    done = true;
  });
  bool ok = runUntil(impl->ioc, done, timeout, [&] { beast::get_lowest_layer(impl->ws).close(); });
  // Text mode is restored even after a failed write, so a later plain write is not sent as binary.
  impl->ws.text(true);
  if (!ok) return errors::Fail("timeout");
  if (err) return errors::Fail("write: " + err.message());
  return {};
}

errors::Result<> WsClient::Send(std::string_view type, std::string_view data, std::chrono::milliseconds timeout) {
  // type goes in as is between quotes and data as raw JSON, e.g. ("move", "{\"x\":1}") gives
  // {"type":"move","data":{"x":1}}.
  std::string text = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) text += ",\"data\":" + std::string(data);
  text += "}";
  return SendText(text, timeout);
}

errors::Result<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  bool done = false;
  error_code err;
  // The previous message is dropped so the returned string holds only this one.
  impl->buf.consume(impl->buf.size());
  impl->ws.async_read(impl->buf, [&](error_code ec, size_t) {
    err = ec;
    done = true;
  });
  if (!runUntil(impl->ioc, done, timeout, [&] { beast::get_lowest_layer(impl->ws).close(); }))
    return errors::Fail("timeout");
  // This error means a close frame arrived; its code and reason are kept for CloseCode and
  // CloseReason.
  if (err == websocket::error::closed) {
    closeCode = static_cast<uint16_t>(impl->ws.reason().code);
    // Going through c_str keeps the reason only up to its first NUL byte.
    closeReason = std::string(impl->ws.reason().reason.c_str());
    return errors::Fail("closed");
  }
  if (err) return errors::Fail("read: " + err.message());
  return beast::buffers_to_string(impl->buf.data());
}

errors::Result<protocol::Envelope> WsClient::ReadEnvelope(std::chrono::milliseconds timeout) {
  errors::Result<std::string> text = Read(timeout);
  // Read's error is passed on unchanged, so "closed" and "timeout" stay visible to callers.
  if (!text) return std::unexpected(text.error());
  return protocol::DecodeEnvelope(*text);
}

errors::Result<> WsClient::Close(std::chrono::milliseconds timeout) {
  bool done = false;
  error_code err;
  // Sends close code 1000 and completes once the peer's close frame has been read.
  impl->ws.async_close(websocket::close_code::normal, [&](error_code ec) {
    err = ec;
    done = true;
  });
  if (!runUntil(impl->ioc, done, timeout, [&] { beast::get_lowest_layer(impl->ws).close(); }))
    return errors::Fail("timeout");
  if (err) return errors::Fail("close: " + err.message());
  return {};
}

}  // namespace e2e
