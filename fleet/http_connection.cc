// HttpConnection: Beast's request serializer and response parsers over a
// TCP socket or Asio's OpenSSL stream, each step run on the client's
// io_context until it completes, its deadline passes or the client is
// interrupted.

#include "fleet/http_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

namespace oxbow {
namespace relay {
namespace internal {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Bound on a response's header bytes, for both the plain and the streaming parser.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Size of the read buffer's reservation and of each streamed body chunk.
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kDefaultPort = "2379";

enum class Wait { kDone, kTimedOut, kInterrupted };

// True for an IPv4 or IPv6 literal; connect uses it to leave SNI off for literal addresses.
bool isAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

bool parseEndpoint(const std::string& url, EtcdEndpoint* endpoint,
                   std::string* error) {
  auto parsed = boost::urls::parse_uri(url);
  const auto refuse = [&](const std::string& why) {
    *error = "'" + url + "' is no etcd endpoint: " + why;
    return false;
  };
  if (!parsed) return refuse("expected http://HOST:PORT or https://HOST:PORT");
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "http" && u.scheme() != "https") {
    return refuse("the scheme must be http or https");
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment() ||
      !(u.path().empty() || u.path() == "/")) {
    return refuse("only a scheme, a host and a port are taken");
  }
  if (u.host_address().empty()) return refuse("no host");
  endpoint->url = url;
  endpoint->tls = u.scheme() == "https";
  endpoint->host = u.host_address();
  endpoint->port = u.has_port() ? std::string(u.port()) : kDefaultPort;
  const unsigned long port = std::strtoul(endpoint->port.c_str(), nullptr, 10);
  // More than five digits is refused before the numeric check; "70000" passes the length test but
  // is over 65535.
  if (endpoint->port.size() > 5 || port == 0 || port > 65535) {
    return refuse("the port must be from 1 to 65535");
  }
  return true;
}

// Held by shared_ptr so a pending stream read can keep it alive through the `self` copy its
// handler holds.
struct HttpConnection::State : std::enable_shared_from_this<State> {
  State(ConnectionContext* context, const EtcdEndpoint& endpoint)
      : context(context),
        endpoint(endpoint),
        resolver(context->io),
        socket(context->io) {
    // Beast reads as much as the buffer's free capacity (512 bytes at the
    // least): with none reserved, a 40 KB watch message took 80 reads.
    buffer.reserve(kReadChunk);
  }

  // The TCP socket under the TLS layer, or the plain socket; closing or connecting it works for
  // both modes.
  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
  template <class F>
  void withStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }

  Wait wait(const bool& done, Deadline deadline);
  void drain(const bool& done);
  // Starts an operation with `start`, waits for it; cut short, the
  // connection is closed and the operation's end awaited.
  template <class Start>
  Wait run(Start start, Deadline deadline, beast::error_code* ec) {
    // done and ec live on this frame and the handler writes them, so a cut-short operation is
    // drained before returning; otherwise the handler would later write into a frame that is gone.
    bool done = false;
    start([&done, ec](beast::error_code e, auto&&...) {
      *ec = e;
      done = true;
    });
    const Wait waited = wait(done, deadline);
    if (waited != Wait::kDone) {
      abort();
      drain(done);
    }
    return waited;
  }
  // False with *error (and the connection closed) unless the step ended
  // well.
  bool succeeded(Wait waited, const beast::error_code& ec, const char* step,
                 EtcdError* error);
  bool connect(Deadline deadline, EtcdError* error);
  bool send(const std::string& target, const std::string& body,
            const HeaderList& headers, Deadline deadline, EtcdError* error);
  bool request(const std::string& target, const std::string& body,
               const HeaderList& headers, Deadline deadline, size_t limit,
               HttpAnswer* answer, bool* answered, EtcdError* error);
  void abort();
  void close();

  ConnectionContext* const context;
  const EtcdEndpoint endpoint;
  tcp::resolver resolver;
  tcp::socket socket;                             // http
  std::unique_ptr<ssl::stream<tcp::socket>> tls;  // https: a new one each time
  bool open = false;
  beast::flat_buffer buffer;
  // A stream's answer, and its one pending read.
  std::unique_ptr<http::response_parser<http::buffer_body>> stream;
  // reading is true while a stream read is outstanding, even across a readSome that timed out;
  // readDone and readError are set by its handler.
  bool reading = false;
  bool readDone = false;
  beast::error_code readError;
  char chunk[kReadChunk];
};

// Runs one handler at a time, so interruption and the deadline are checked between handlers;
// restart() is needed because the io_context stops once it runs out of work.
bool runUntil(ConnectionContext* context, const bool& done, Deadline deadline) {
  net::io_context& io = context->io;
  while (!done) {
    if (context->interrupted.load()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_until(deadline);
  }
  return true;
}

// No deadline: used only after the socket was closed, which makes the outstanding operation
// complete with an error.
void runUntilDone(ConnectionContext* context, const bool& done) {
  net::io_context& io = context->io;
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
}

Wait HttpConnection::State::wait(const bool& done, Deadline deadline) {
  if (runUntil(context, done, deadline)) return Wait::kDone;
  // When both hold, interruption is reported rather than a timeout.
  return context->interrupted.load() ? Wait::kInterrupted : Wait::kTimedOut;
}

void HttpConnection::State::drain(const bool& done) {
  runUntilDone(context, done);
}

// Closing the socket completes any pending operation with an error; open is cleared so the next
// use reconnects.
void HttpConnection::State::abort() {
  resolver.cancel();
  beast::error_code ignored;
  lowest().close(ignored);
  open = false;
}

void HttpConnection::State::close() {
  abort();
  // The pending read points into *stream and chunk, so it must end before the parser is dropped.
  if (reading) drain(readDone);
  reading = false;
  stream.reset();
}

// Any failure closes the connection. Interruption and timeout are checked first; then size limits;
// every other error counts as unreachable.
bool HttpConnection::State::succeeded(Wait waited, const beast::error_code& ec,
                                      const char* step, EtcdError* error) {
  if (waited == Wait::kDone && !ec) return true;
  close();
  if (waited == Wait::kInterrupted) {
    error->kind = EtcdError::Kind::kInterrupted;
    error->message = "interrupted";
  } else if (waited == Wait::kTimedOut) {
    error->kind = EtcdError::Kind::kTimeout;
    error->message = endpoint.url + ": no answer in time (" + step + ")";
  } else if (ec == http::error::body_limit) {
    error->kind = EtcdError::Kind::kAnswerTooLarge;
    error->message = endpoint.url + ": the answer is larger than allowed";
  } else if (ec == http::error::header_limit) {
    error->kind = EtcdError::Kind::kProtocol;
    error->message = endpoint.url + ": the answer's header is too large";
  } else {
    error->kind = EtcdError::Kind::kUnreachable;
    error->message = endpoint.url + ": " + step + ": " + ec.message();
  }
  return false;
}

bool HttpConnection::State::connect(Deadline deadline, EtcdError* error) {
  // Drops any old socket and stream; clearing the buffer keeps leftover bytes from an old
  // connection out of the next parse.
  close();
  buffer.clear();
  beast::error_code ec;
  tcp::resolver::results_type found;
  Wait waited = run(
      [&](auto handler) {
        resolver.async_resolve(
            endpoint.host, endpoint.port,
            [&found, handler](beast::error_code e,
                              tcp::resolver::results_type results) mutable {
              found = std::move(results);
              handler(e);
            });
      },
      deadline, &ec);
  // A fresh TLS stream each time, built before async_connect so that lowest() names its socket.
  if (endpoint.tls) {
    tls =
        std::make_unique<ssl::stream<tcp::socket>>(context->io, *context->tls);
  }
  bool ok = succeeded(waited, ec, "resolving", error);
  if (ok) {
    waited =
        run([&](auto handler) { net::async_connect(lowest(), found, handler); },
            deadline, &ec);
    ok = succeeded(waited, ec, "connecting", error);
  }
  if (ok && tls) {
    // SNI carries host names only, so an IP literal is sent without it.
    if (!isAddress(endpoint.host)) {
      SSL_set_tlsext_host_name(tls->native_handle(), endpoint.host.c_str());
    }
    tls->set_verify_mode(ssl::verify_peer);
    tls->set_verify_callback(ssl::host_name_verification(endpoint.host));
    waited = run(
        [&](auto handler) {
          tls->async_handshake(ssl::stream_base::client, handler);
        },
        deadline, &ec);
    ok = succeeded(waited, ec, "TLS handshake", error);
  }
  if (!ok) {
    // A failed connect also counts as a request, so the request count includes attempts that never
    // sent anything.
    ++context->requests;  // an attempt that never got to send
    return false;
  }
  // Small requests go out at once, without waiting to be combined.
  lowest().set_option(tcp::no_delay(true));
  open = true;
  return true;
}

bool HttpConnection::State::send(const std::string& target,
                                 const std::string& body,
                                 const HeaderList& headers, Deadline deadline,
                                 EtcdError* error) {
  http::request<http::string_body> request{http::verb::post, target, 11};
  // A colon marks an IPv6 literal, which needs brackets in Host: "::1" on port 2379 gives
  // "[::1]:2379".
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  request.set(
      http::field::host,
      (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port);
  request.set(http::field::content_type, "application/json");
  for (const auto& field : headers) request.set(field.first, field.second);
  request.body() = body;
  // Sets Content-Length from the body.
  request.prepare_payload();
  ++context->requests;
  beast::error_code ec;
  const Wait waited = run(
      [&](auto handler) {
        withStream([&](auto& s) { http::async_write(s, request, handler); });
      },
      deadline, &ec);
  return succeeded(waited, ec, "sending", error);
}

bool HttpConnection::State::request(const std::string& target,
                                    const std::string& body,
                                    const HeaderList& headers,
                                    Deadline deadline, size_t limit,
                                    HttpAnswer* answer, bool* answered,
                                    EtcdError* error) {
  *answered = false;
  if (!send(target, body, headers, deadline, error)) return false;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(limit);
  beast::error_code ec;
  const Wait waited = run(
      [&](auto handler) {
        withStream(
            [&](auto& s) { http::async_read(s, buffer, parser, handler); });
      },
      deadline, &ec);
  *answered = parser.got_some();
  if (!succeeded(waited, ec, "reading the answer", error)) return false;
  answer->status = parser.get().result_int();
  answer->body = std::move(parser.get().body());
  // The server asked to close, so the next exchange connects afresh.
  if (!parser.get().keep_alive()) close();
  return true;
}

HttpConnection::HttpConnection(ConnectionContext* context,
                               const EtcdEndpoint& endpoint)
    : state_(std::make_shared<State>(context, endpoint)) {}

// close() also waits for any pending stream read before the State may go.
HttpConnection::~HttpConnection() { state_->close(); }

const EtcdEndpoint& HttpConnection::endpoint() const {
  return state_->endpoint;
}

void HttpConnection::close() { state_->close(); }

bool HttpConnection::exchange(const std::string& target,
                              const std::string& body,
                              const HeaderList& headers, Deadline deadline,
                              size_t limit, HttpAnswer* answer,
                              EtcdError* error) {
  State& s = *state_;
  // One retry at most, and only for a reused connection that failed as unreachable with nothing
  // answered, as when the server dropped an idle kept connection.
  for (int attempt = 0;; ++attempt) {
    *error = EtcdError();
    const bool reused = s.open;
    if (!s.open && !s.connect(deadline, error)) return false;
    bool answered = false;
    if (s.request(target, body, headers, deadline, limit, answer, &answered,
                  error)) {
      return true;
    }
    // A kept connection that the server had closed: once more, afresh.
    if (!reused || answered || attempt > 0 ||
        error->kind != EtcdError::Kind::kUnreachable) {
      return false;
    }
  }
}

bool HttpConnection::openStream(const std::string& target,
                                const std::string& body,
                                const HeaderList& headers, Deadline deadline,
                                int* status, EtcdError* error) {
  State& s = *state_;
  *error = EtcdError();
  // Always a new connection; only the header is read here, and the body comes later through
  // readSome.
  if (!s.connect(deadline, error) ||
      !s.send(target, body, headers, deadline, error)) {
    return false;
  }
  s.stream = std::make_unique<http::response_parser<http::buffer_body>>();
  s.stream->header_limit(kHeaderLimit);
  s.stream->body_limit(boost::none);  // a stream: readSome bounds each part
  beast::error_code ec;
  const Wait waited = s.run(
      [&](auto handler) {
        s.withStream([&](auto& stream) {
          http::async_read_header(stream, s.buffer, *s.stream, handler);
        });
      },
      deadline, &ec);
  if (!s.succeeded(waited, ec, "reading the answer", error)) return false;
  *status = s.stream->get().result_int();
  return true;
}

// After a timeout the read stays pending, and the next call waits on that same read; an
// interruption also returns kTimeout.
HttpConnection::Read HttpConnection::readSome(Deadline deadline,
                                              std::string* out,
                                              EtcdError* error) {
  State& s = *state_;
  if (!s.stream) return Read::kEnded;
  if (!s.reading) {
    if (s.stream->is_done()) return Read::kEnded;
    s.stream->get().body().data = s.chunk;
    s.stream->get().body().size = sizeof(s.chunk);
    s.reading = true;
    s.readDone = false;
    // The handler holds self, so State outlives the read even if the HttpConnection is gone.
    std::shared_ptr<State> self = state_;
    s.withStream([&](auto& stream) {
      http::async_read_some(stream, s.buffer, *s.stream,
                            [self](beast::error_code e, size_t) {
                              self->readError = e;
                              self->readDone = true;
                            });
    });
  }
  if (s.wait(s.readDone, deadline) != Wait::kDone) return Read::kTimeout;
  s.reading = false;
  // body().size is what remains of chunk: with 1000 bytes read it is 65536 - 1000, so 1000 bytes
  // are appended.
  out->append(s.chunk, sizeof(s.chunk) - s.stream->get().body().size);
  beast::error_code ec = s.readError;
  // need_buffer only means the chunk is full, so it is not treated as an error.
  if (ec == http::error::need_buffer) ec = {};
  if (!s.succeeded(Wait::kDone, ec, "reading the stream", error)) {
    return Read::kFailed;
  }
  return Read::kData;
}

}  // namespace internal
}  // namespace relay
}  // namespace oxbow
