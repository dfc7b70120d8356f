// HttpClient: Beast's request serializer and response parser over a
// tcp_stream, each operation run to its end on the client's own context.

#include "platform/http/testing/http_client.h"

#include <strings.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

namespace oxbow {
namespace testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Large enough for any status document a test or benchmark asks for.
constexpr uint64_t kBodyLimit = 1ull << 30;
constexpr uint32_t kHeaderLimit = 1u << 20;
// Beast reads no more at once than the buffer has room for: large replies
// come in reads of this size.
constexpr size_t kReadChunk = 64 * 1024;

tcp::endpoint endpointOf(const SocketAddress& address) {
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), address.sockaddrPtr(), address.sockaddrLength());
  endpoint.resize(address.sockaddrLength());
  return endpoint;
}

bool sameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& field : headers) {
    if (sameName(field.first, name)) return field.second;
  }
  return std::string();
}

size_t HttpReply::headerCount(const std::string& name) const {
  size_t count = 0;
  for (const auto& field : headers) count += sameName(field.first, name);
  return count;
}

struct HttpClient::State {
  State(const SocketAddress& server, std::chrono::milliseconds timeout)
      : server(server), timeout(timeout), stream(io) {}

  // Starts an operation with `start`, runs it to its end, returns its error.
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    start([&result](beast::error_code error, auto&&...) { result = error; });
    io.restart();
    io.run();
    return result;
  }

  bool connect();
  void disconnect();
  // One request and its reply on the open connection; *started tells
  // whether any of the reply arrived.
  std::optional<HttpReply> exchange(const http::request<http::string_body>&,
                                    bool* started);

  const SocketAddress server;
  const std::chrono::milliseconds timeout;
  net::io_context io;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool connected = false;
  std::string error;
  bool connectFailed = false;
};

bool HttpClient::State::connect() {
  stream.expires_after(timeout);
  beast::error_code failure = run([this](auto handler) {
    stream.async_connect(endpointOf(server), std::move(handler));
  });
  if (failure) {
    error = "connect: " + failure.message();
    connectFailed = true;
    stream.close();
    return false;
  }
  buffer.clear();
  buffer.reserve(kReadChunk);
  connected = true;
  return true;
}

void HttpClient::State::disconnect() {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  connected = false;
}

std::optional<HttpReply> HttpClient::State::exchange(
    const http::request<http::string_body>& request, bool* started) {
  stream.expires_after(timeout);
  beast::error_code failure = run([&](auto handler) {
    http::async_write(stream, request, std::move(handler));
  });
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  parser.skip(request.method() == http::verb::head);
  if (!failure) {
    failure = run([&](auto handler) {
      http::async_read(stream, buffer, parser, std::move(handler));
    });
  }
  *started = parser.got_some();
  if (failure) {
    error = failure.message();
    return std::nullopt;
  }
  http::response<http::string_body> response = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    reply.headers.emplace_back(std::string(field.name_string()),
                               std::string(field.value()));
  }
  reply.body = std::move(response.body());
  if (!response.keep_alive()) disconnect();
  return reply;
}

HttpClient::HttpClient(const SocketAddress& server,
                       std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(server, timeout)) {}

HttpClient::~HttpClient() = default;

std::optional<HttpReply> HttpClient::send(const std::string& method,
                                          const std::string& target,
                                          const HttpHeaders& headers,
                                          const std::string& body) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, state_->server.toString());
  for (const auto& field : headers) {
    if (sameName(field.first, "Host")) {
      request.set(http::field::host, field.second);
    } else {
      request.insert(field.first, field.second);
    }
  }
  if (!body.empty()) {
    request.body() = body;
    request.prepare_payload();
  }
  state_->error.clear();
  state_->connectFailed = false;
  // A kept connection may have been closed by the server meanwhile: then
  // the request is sent once more, on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = state_->connected;
    if (!state_->connected && !state_->connect()) return std::nullopt;
    bool started = false;
    std::optional<HttpReply> reply = state_->exchange(request, &started);
    if (reply) {
      state_->error.clear();
      return reply;
    }
    state_->disconnect();
    if (!reused || started) break;
  }
  return std::nullopt;
}

const std::string& HttpClient::error() const { return state_->error; }

bool HttpClient::connectFailed() const { return state_->connectFailed; }

}  // namespace testing
}  // namespace oxbow
