#include "platform/http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/busy_port.h"
#include "platform/http/testing/http_client.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace oxbow {
namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

SocketAddress loopback(uint16_t port = 0) {
  return SocketAddress::ip("127.0.0.1:" + std::to_string(port),
                           SocketAddress::kSilent);
}

// A handler that answers with a fixed text.
HttpHandler reply(const std::string& text) {
  return [text](const std::shared_ptr<HttpRequest>&,
                const std::shared_ptr<HttpResponse>& response) {
    response->appendBody(text);
  };
}

// A handler that answers with `prefix` and the path it was matched on.
HttpHandler echoPath(const std::string& prefix) {
  return [prefix](const std::shared_ptr<HttpRequest>& request,
                  const std::shared_ptr<HttpResponse>& response) {
    response->appendBody(prefix + request->path());
  };
}

// A handler that answers with the request's URL text.
HttpHandler echoUrl() {
  return [](const std::shared_ptr<HttpRequest>& request,
            const std::shared_ptr<HttpResponse>& response) {
    response->appendBody(request->urlSpec());
  };
}

using HttpClient = ::oxbow::testing::HttpClient;

std::unique_ptr<HttpClient> clientFor(const HttpServer& server) {
  return std::make_unique<HttpClient>(server.getBoundAddress());
}

// A plain TCP connection for sending requests exactly as written.
class RawConnection {
 public:
  // Connects at once unless `later`; then connect() does.
  explicit RawConnection(const SocketAddress& address, bool later = false)
      : address_(address) {
    fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (!later) connect();
  }
  ~RawConnection() { ::close(fd_); }

  bool connect() {
    connected_ =
        ::connect(fd_, address_.sockaddrPtr(), address_.sockaddrLength()) == 0;
    return connected_;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // True when bytes (or the end of the stream) arrive within `milliseconds`.
  bool readableWithin(int milliseconds) {
    pollfd entry{fd_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&entry, 1, milliseconds) > 0;
  }
  void send(const std::string& text) { ASSERT_TRUE(trySend(text)); }
  // False when the connection fails before all of `text` is sent.
  bool trySend(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n =
          ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the server has closed the connection (or reset it) and
  // nothing it sent is left unread.
  bool closedWithin(int milliseconds) {
    if (!readableWithin(milliseconds)) return false;
    return buffer_.empty() && !fill();
  }
  // One response: status line and headers, then Content-Length bytes of
  // body.  "" when the connection ends first.
  std::string readResponse() {
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    size_t length = 0;
    const size_t field = buffer_.find("Content-Length: ");
    if (field < headerEnd) length = std::stoul(buffer_.substr(field + 16));
    while (buffer_.size() < headerEnd + 4 + length) {
      if (!fill()) return "";
    }
    std::string response = buffer_.substr(0, headerEnd + 4 + length);
    buffer_.erase(0, response.size());
    return response;
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  SocketAddress address_;
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::string bodyOf(const std::string& response) {
  const size_t headerEnd = response.find("\r\n\r\n");
  return headerEnd == std::string::npos ? "" : response.substr(headerEnd + 4);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::create(loopback(), 4);
    ASSERT_NE(server_, nullptr);
    // The tests register their handlers before sending any request.
    ASSERT_TRUE(server_->start());
  }

  std::shared_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ReportsTheEphemeralPortItBound) {
  EXPECT_TRUE(server_->isBound());
  EXPECT_TRUE(server_->getBoundAddress().isV4());
  EXPECT_NE(server_->getBoundAddress().port(), 0);
  EXPECT_EQ(server_->getBoundAddress(),
            loopback(server_->getBoundAddress().port()));
}

TEST_F(HttpServerTest, FirstPatternMatchingTheWholePathWins) {
  ASSERT_TRUE(server_->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server_->registerHandler("/", reply("root")));
  ASSERT_TRUE(server_->registerHandler("/stat.*", reply("stat prefix")));
  ASSERT_TRUE(server_->registerHandler(".*", reply("other")));
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/status", "status"},        {"/", "root"},
      {"/statusx", "stat prefix"},  {"/stat", "stat prefix"},
      {"/x/status", "other"},       {"/status/", "stat prefix"},
      {"/statu%73", "stat prefix"},  // matched as sent, not decoded
      {"/nothing?status", "other"},
  };
  auto client = clientFor(*server_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = client->get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.body);
  }
}

// Patterns see the path as sent: still percent-encoded, the query removed.
// An escaped line break therefore stays three plain characters that ".*"
// matches, and an escaped letter does not spell a page's name.
TEST_F(HttpServerTest, PatternsSeeThePathAsSent) {
  ASSERT_TRUE(server_->registerHandler("/status", echoPath("status ")));
  ASSERT_TRUE(server_->registerHandler(".*", echoPath("other ")));
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/a%0Ab", "other /a%0Ab"},
      {"/a%0Db", "other /a%0Db"},
      {"/%0D%0A", "other /%0D%0A"},
      {"/a%00b", "other /a%00b"},
      {"/status?x=1", "status /status"},
      {"/status?%0A", "status /status"},
      {"/st%61tus", "other /st%61tus"},
      {"/status%2F", "other /status%2F"},
      {"/caf\xc3\xa9?q", "other /caf%C3%A9"},  // escaped as in the URL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(std::string("GET ") + c.target +
                    " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(bodyOf(response), c.body);
  }
}

TEST_F(HttpServerTest, NoMatchingPatternIsNotFound) {
  ASSERT_TRUE(server_->registerHandler("/only", reply("only")));
  auto result = clientFor(*server_)->get("/other");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "Not found");
  EXPECT_EQ(result->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(result->header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HttpServerTest, EveryMethodIsDispatched) {
  ASSERT_TRUE(server_->registerHandler(
      "/m", [](const std::shared_ptr<HttpRequest>& request,
               const std::shared_ptr<HttpResponse>& response) {
        response->appendBody(request->method());
      }));
  auto client = clientFor(*server_);
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {{"GET", ""},       {"POST", "data"},   {"PUT", "data"},
               {"PATCH", "data"}, {"DELETE", ""},     {"OPTIONS", ""},
               {"TRACE", ""},     {"BREW", "coffee"}, {"get", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto result =
        client->send(c.method, "/m", {{"Content-Type", "text/plain"}}, c.body);
    ASSERT_TRUE(result) << client->error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.method);
  }
  auto head = client->send("HEAD", "/m");
  ASSERT_TRUE(head) << client->error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("Content-Length"), "4");  // "HEAD"
  // The connection goes on after a HEAD answer without a body.
  auto after = client->get("/m");
  ASSERT_TRUE(after) << client->error();
  EXPECT_EQ(after->body, "GET");
}

TEST_F(HttpServerTest, DefaultResponseIsPlainTextWithNosniff) {
  ASSERT_TRUE(server_->registerHandler("/", reply("hello")));
  auto result = clientFor(*server_)->get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello");
  EXPECT_EQ(result->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(result->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(result->headerCount("X-Content-Type-Options"), 1u);
}

TEST_F(HttpServerTest, SendsStatusBodyAndContentTypeAsTheHandlerSetThem) {
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(server_->registerHandler(
      "/html", [](const std::shared_ptr<HttpRequest>&,
                  const std::shared_ptr<HttpResponse>& response) {
        response->setStatusCode(201);
        response->appendBody("<b>x</b>");
        response->setTextHtml();
      }));
  ASSERT_TRUE(server_->registerHandler(
      "/binary", [&binary](const std::shared_ptr<HttpRequest>&,
                           const std::shared_ptr<HttpResponse>& response) {
        response->setStatusCode(418);
        response->mutableBody()->assign(binary.begin(), binary.end());
        response->setContentType("application/octet-stream");
      }));
  auto client = clientFor(*server_);
  auto html = client->get("/html");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 201);
  EXPECT_EQ(html->body, "<b>x</b>");
  EXPECT_EQ(html->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html->header("X-Content-Type-Options"), "nosniff");
  auto bytes = client->get("/binary");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 418);
  EXPECT_EQ(bytes->body, binary);
  EXPECT_EQ(bytes->header("Content-Type"), "application/octet-stream");
}

TEST_F(HttpServerTest, ThrowingHandlerGivesA500WithoutItsText) {
  ASSERT_TRUE(server_->registerHandler(
      "/boom", [](const std::shared_ptr<HttpRequest>&,
                  const std::shared_ptr<HttpResponse>& response) {
        response->appendBody("half written");
        throw std::runtime_error("secret detail");
      }));
  ASSERT_TRUE(server_->registerHandler(
      "/int", [](const std::shared_ptr<HttpRequest>&,
                 const std::shared_ptr<HttpResponse>&) { throw 7; }));
  LogCapture capture;
  auto client = clientFor(*server_);
  for (const char* path : {"/boom", "/int"}) {
    SCOPED_TRACE(path);
    auto result = client->get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "Internal server error");
    EXPECT_EQ(result->header("X-Content-Type-Options"), "nosniff");
    for (const auto& header : result->headers) {
      EXPECT_THAT(header.second, Not(HasSubstr("secret")));
    }
  }
  const std::string base =
      "HTTP handler for http://" + server_->getBoundAddress().toString();
  EXPECT_THAT(capture.texts("http_server"),
              ElementsAre(base + "/boom threw: secret detail.",
                          base + "/int threw: unknown exception."));
}

TEST_F(HttpServerTest, RequestUrlIsAbsoluteAndKeepsTheTargetAsReceived) {
  ASSERT_TRUE(server_->registerHandler(".*", echoUrl()));
  const std::string bound = "http://" + server_->getBoundAddress().toString();
  struct Case {
    const char* target;
    const char* host;  // nullptr: no Host header
    std::string url;
  } cases[] = {
      {"/status", "example.com:8080", "http://example.com:8080/status"},
      {"/status", "example.com", "http://example.com/status"},
      {"/status", "[::1]:80", "http://[::1]:80/status"},
      {"/a", nullptr, bound + "/a"},
      {"/a", "", bound + "/a"},
      {"/a", "bad host", bound + "/a"},
      {"/a", "user@evil.example", bound + "/a"},
      {"/a", "<b>", bound + "/a"},
      {"/a", "h:port", bound + "/a"},
      {"/a?x=1&y=%20", "h", "http://h/a?x=1&y=%20"},
      {"/a?", "h", "http://h/a?"},
      {"/a%2Fb", "h", "http://h/a%2Fb"},
      {"/p/../q/./r", "h", "http://h/p/../q/./r"},
      {"//x", "h", "http://h//x"},
      {"/<script>alert(1)</script>", "h",
       "http://h/%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/a?q=<b>\"", "h", "http://h/a?q=%3Cb%3E%22"},
      {"/a?b#c", "h", "http://h/a?b"},  // the parser drops a fragment
      {"/caf\xc3\xa9?\xff", "h", "http://h/caf%C3%A9?%FF"},
      // A '%' that starts no escape is one.
      {"/%ZZ", "h", "http://h/%25ZZ"},
      {"/a%", "h", "http://h/a%25"},
      {"/a?%4", "h", "http://h/a?%254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " Host: " + (c.host ? c.host : "-"));
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\n";
    if (c.host) request += std::string("Host: ") + c.host + "\r\n";
    connection.send(request + "Connection: close\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(bodyOf(response), c.url);
  }
}

// Whatever the method and the form of the target, a request that parses
// reaches the handlers; absolute form is matched on its path.
TEST_F(HttpServerTest, EveryTargetFormReachesTheHandlers) {
  auto describe = [](const std::string& page) -> HttpHandler {
    return [page](const std::shared_ptr<HttpRequest>& request,
                  const std::shared_ptr<HttpResponse>& response) {
      response->appendBody(page + " " + request->method() + " [" +
                           request->path() + "] " + request->urlSpec());
    };
  };
  ASSERT_TRUE(server_->registerHandler("/status", describe("status")));
  ASSERT_TRUE(server_->registerHandler(".*", describe("other")));
  struct Case {
    const char* line;
    const char* body;
  } cases[] = {
      {"GET http://example.com:8080/status?x HTTP/1.1",
       "status GET [/status] http://example.com:8080/status?x"},
      {"GET http://example.com/st%61tus HTTP/1.1",
       "other GET [/st%61tus] http://example.com/st%61tus"},
      {"GET HTTP://[::1]:80/a<b>#f HTTP/1.1",
       "other GET [/a%3Cb%3E] HTTP://[::1]:80/a%3Cb%3E"},
      {"GET http://example.com HTTP/1.1", "other GET [] http://example.com"},
      {"OPTIONS * HTTP/1.1", "other OPTIONS [] http://h"},
      {"CONNECT example.com:443 HTTP/1.1",
       "other CONNECT [] http://example.com:443"},
      {"TRACE /status HTTP/1.1", "status TRACE [/status] http://h/status"},
      {"BREW /pot HTTP/1.1", "other BREW [/pot] http://h/pot"},
      {"GET /%ZZ HTTP/1.1", "other GET [/%25ZZ] http://h/%25ZZ"},
      {"GET /status HTTP/1.0", "status GET [/status] http://h/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(std::string(c.line) +
                    "\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(
        response,
        StartsWith(std::string(c.line).substr(std::string(c.line).size() - 8) +
                   " 200 "));
    EXPECT_EQ(bodyOf(response), c.body);
  }
}

// A request that does not parse is answered 400, with a short text, and
// its connection closed: what follows it is never read as a request.
TEST_F(HttpServerTest, UnparsableRequestIsABadRequestAndEndsTheConnection) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(server_->registerHandler(
      ".*", [&calls](const std::shared_ptr<HttpRequest>&,
                     const std::shared_ptr<HttpResponse>&) { ++calls; }));
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"target of no form", "GET a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"broken absolute form", "GET http://[x/ HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"authority with user", "CONNECT u@h:1 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"unknown version", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n"},
      {"field without colon", "GET /a HTTP/1.1\r\nNo colon\r\n\r\n"},
      {"bad length", "GET /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: h\n\n"},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(c.request + next);
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(response,
                HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(bodyOf(response), "Bad request");
    EXPECT_TRUE(connection.closedWithin(5000));
  }
  EXPECT_EQ(calls, 0);
}

// Request line and fields may take 16 KiB together, however they are split
// into lines and reads; a body 64 KiB.  Beyond, the answer is 431 or 413,
// before the rest is read, and the connection ends.
TEST_F(HttpServerTest, OversizedRequestsAreRefused) {
  ASSERT_TRUE(server_->registerHandler(
      ".*", [](const std::shared_ptr<HttpRequest>& request,
               const std::shared_ptr<HttpResponse>& response) {
        response->appendBody(request->header("X-Last"));
      }));
  const std::string start = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string end = "X-Last: yes\r\n\r\n";
  // A header of exactly `size` bytes.
  auto headerOf = [&](size_t size) {
    const size_t fixed = start.size() + end.size() + std::strlen("X: \r\n");
    return start + "X: " + std::string(size - fixed, 'a') + "\r\n" + end;
  };
  std::string manyFields = start;
  for (int i = 0; i < 3000; ++i) manyFields += "X-F: v\r\n";
  const std::string chunked =
      start + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" +
      std::string(0x10000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"16 KiB of header", headerOf(16384), "HTTP/1.1 200 ", "yes"},
      {"one byte more", headerOf(16385), "HTTP/1.1 431 ",
       "Request header fields too large"},
      {"many small fields", manyFields + end, "HTTP/1.1 431 ",
       "Request header fields too large"},
      {"long request line",
       "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n" + end,
       "HTTP/1.1 431 ", "Request header fields too large"},
      {"64 KiB of body",
       start + "Content-Length: 65536\r\n" + end + std::string(65536, 'b'),
       "HTTP/1.1 200 ", "yes"},
      {"declared body over 64 KiB", start + "Content-Length: 65537\r\n" + end,
       "HTTP/1.1 413 ", "Payload too large"},
      {"chunked body over 64 KiB", chunked, "HTTP/1.1 413 ",
       "Payload too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.trySend(c.request);
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith(c.statusLine));
    EXPECT_EQ(bodyOf(response), c.body);
    if (std::string(c.statusLine) != "HTTP/1.1 200 ") {
      EXPECT_THAT(response, HasSubstr("Connection: close\r\n"));
      EXPECT_TRUE(connection.closedWithin(5000));
    }
  }
}

// A client that waits for "100 Continue" before it sends its body gets it,
// then the answer, and the connection goes on; a body over the limit is
// refused at once instead; an HTTP/1.0 client gets no interim answer.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  ASSERT_TRUE(server_->registerHandler(".*", echoPath("")));
  const std::string expect = " HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n";
  RawConnection waiting(server_->getBoundAddress());
  ASSERT_TRUE(waiting.connected());
  waiting.send("POST /a" + expect + "Content-Length: 5\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", waiting.readResponse());
  waiting.send("hello");
  std::string response = waiting.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ("/a", bodyOf(response));
  waiting.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("/b", bodyOf(waiting.readResponse()));

  RawConnection tooLarge(server_->getBoundAddress());
  ASSERT_TRUE(tooLarge.connected());
  tooLarge.send("POST /c" + expect + "Content-Length: 65537\r\n\r\n");
  EXPECT_THAT(tooLarge.readResponse(), StartsWith("HTTP/1.1 413 "));

  RawConnection old(server_->getBoundAddress());
  ASSERT_TRUE(old.connected());
  old.send(
      "POST /d HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_FALSE(old.readableWithin(300));
  old.send("hello");
  response = old.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.0 200 "));
  EXPECT_EQ("/d", bodyOf(response));
}

// Requests sent in one go are answered one by one, in order, bodies and
// all.
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_TRUE(server_->registerHandler(".*", echoPath("")));
  std::string batch;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) {
      batch += "POST /" + std::to_string(i) +
               " HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
    } else {
      batch += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    }
  }
  RawConnection connection(server_->getBoundAddress());
  ASSERT_TRUE(connection.connected());
  connection.send(batch);
  for (int i = 0; i < 100; ++i) {
    const std::string response = connection.readResponse();
    ASSERT_THAT(response, StartsWith("HTTP/1.1 200 ")) << "request " << i;
    EXPECT_EQ(bodyOf(response), "/" + std::to_string(i));
  }
}

// Pages go whole and as written: no partial content, no compression.
TEST_F(HttpServerTest, RangesAndCompressionAreNeverApplied) {
  ASSERT_TRUE(server_->registerHandler("/", reply("0123456789")));
  auto client = clientFor(*server_);
  for (const char* range :
       {"bytes=0-1", "bytes=0-1,3-4,5-", "bytes=-3", "bytes=100-"}) {
    SCOPED_TRACE(range);
    auto result = client->get(
        "/", {{"Range", range}, {"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(result) << client->error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "0123456789");
    EXPECT_EQ(result->header("Content-Range"), "");
    EXPECT_EQ(result->header("Content-Encoding"), "");
  }
}

// Makes new threads default to small stacks, as in a process whose stack
// limit is low, while it lives.
class SmallDefaultStacks {
 public:
  SmallDefaultStacks() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 1024 * 1024);
    pthread_setattr_default_np(&small);
    pthread_attr_destroy(&small);
  }
  ~SmallDefaultStacks() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(HttpServerStackTest, LongestPathsAreMatchedOnSmallDefaultStacks) {
  SmallDefaultStacks small;
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler("/(a|b)*c", reply("alternation")));
  ASSERT_TRUE(server->registerHandler(".*", reply("caught")));
  ASSERT_TRUE(server->start());
  // The request line and fields may be 16 KiB long in all.
  const std::string longest(16200, 'a');
  auto client = clientFor(*server);
  for (const std::string& path : {"/" + longest + "c", "/" + longest}) {
    auto result = client->get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, path.back() == 'c' ? "alternation" : "caught");
  }
}

TEST_F(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  ASSERT_TRUE(server_->registerHandler("/k", reply("k")));
  RawConnection connection(server_->getBoundAddress());
  ASSERT_TRUE(connection.connected());
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    connection.send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string response = connection.readResponse();
    ASSERT_THAT(response, StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(bodyOf(response), "k");
  }
  auto client = clientFor(*server_);
  for (int i = 0; i < 300; ++i) {
    auto result = client->get("/k");
    ASSERT_TRUE(result) << "request " << i;
    ASSERT_EQ(result->body, "k") << "request " << i;
  }
}

TEST_F(HttpServerTest, RejectsAPatternThatDoesNotCompile) {
  LogCapture capture;
  EXPECT_FALSE(server_->registerHandler("(", reply("x")));
  // Back-references would need the backtracking matcher.
  EXPECT_FALSE(server_->registerHandler("/(a)\\1", reply("x")));
  std::vector<std::string> texts = capture.texts("http_server");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], StartsWith("Cannot register HTTP handler for '(': "));
  EXPECT_THAT(texts[1],
              StartsWith("Cannot register HTTP handler for '/(a)\\1': "));
  // The failed pattern takes no place in the order.
  ASSERT_TRUE(server_->registerHandler(".*", reply("any")));
  auto result = clientFor(*server_)->get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "any");
}

TEST(HttpServerBindTest, BusyAddressIsRefused) {
  // A plain listening socket holds the port.
  auto holder = std::make_unique<::oxbow::testing::BusyPort>();
  ASSERT_TRUE(holder->ok());
  const SocketAddress busy = holder->address();

  LogCapture capture;
  EXPECT_EQ(HttpServer::create(busy, 10), nullptr);
  holder.reset();

  // A port held by another HttpServer is refused the same way.
  auto first = HttpServer::create(loopback(), 2);
  ASSERT_NE(first, nullptr);
  const SocketAddress taken = first->getBoundAddress();
  EXPECT_EQ(HttpServer::create(taken, 2), nullptr);

  EXPECT_THAT(capture.texts("http_server"),
              ElementsAre("Cannot serve HTTP on " + busy.toString() +
                              ": bind failed: Address already in use.",
                          "Cannot serve HTTP on " + taken.toString() +
                              ": bind failed: Address already in use."));
}

TEST(HttpServerBindTest, UnsetAddressOrNoThreadsIsRefused) {
  LogCapture capture;
  EXPECT_EQ(HttpServer::create(SocketAddress(), 10), nullptr);
  EXPECT_EQ(HttpServer::createUnbound(SocketAddress()), nullptr);
  EXPECT_EQ(HttpServer::create(loopback(), 0), nullptr);
  EXPECT_THAT(
      capture.texts("http_server"),
      ElementsAre("Cannot serve HTTP on <unset>: no address.",
                  "Cannot serve HTTP on <unset>: no address.",
                  "Cannot serve HTTP on 127.0.0.1:0: 0 worker threads."));
}

TEST(HttpServerBindTest, UnboundServerNeverTakesItsPort) {
  uint16_t port;
  {
    auto probe = HttpServer::create(loopback(), 1);
    ASSERT_NE(probe, nullptr);
    port = probe->getBoundAddress().port();
  }
  auto unbound = HttpServer::createUnbound(loopback(port));
  ASSERT_NE(unbound, nullptr);
  EXPECT_FALSE(unbound->isBound());
  EXPECT_EQ(unbound->getBoundAddress(), loopback(port));
  EXPECT_TRUE(unbound->registerHandler(".*", reply("x")));
  EXPECT_TRUE(unbound->start());
  auto real = HttpServer::create(loopback(port), 1);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->getBoundAddress().port(), port);
}

TEST(HttpServerBindTest, ServesIpv6Loopback) {
  const SocketAddress v6 = SocketAddress::ip("[::1]:0", SocketAddress::kSilent);
  ASSERT_TRUE(v6.isV6());
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool haveV6 =
      probe >= 0 && ::bind(probe, v6.sockaddrPtr(), v6.sockaddrLength()) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback on this machine";

  auto server = HttpServer::create(v6, 2);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->getBoundAddress().isV6());
  EXPECT_NE(server->getBoundAddress().port(), 0);
  ASSERT_TRUE(server->registerHandler(".*", echoUrl()));
  ASSERT_TRUE(server->start());
  RawConnection connection(server->getBoundAddress());
  ASSERT_TRUE(connection.connected());
  connection.send("GET /v6?x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(connection.readResponse()),
            "http://" + server->getBoundAddress().toString() + "/v6?x");
}

// A request sent between create() and start() waits in the backlog and is
// answered, by the handler registered meanwhile, once start() runs.
TEST(HttpServerStartTest, ConnectionsMadeBeforeStartAreServedOnceItRuns) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  RawConnection early(server->getBoundAddress());
  RawConnection other(server->getBoundAddress());
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(other.connected());
  early.send("GET /status HTTP/1.1\r\nHost: h\r\n\r\n");
  other.send("GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n");
  // Nothing answers yet, not even with a 404.
  EXPECT_FALSE(early.readableWithin(100));
  ASSERT_TRUE(server->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server->registerHandler(".*", echoPath("other ")));
  ASSERT_TRUE(server->start());
  std::string response = early.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(bodyOf(response), "status");
  response = other.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(bodyOf(response), "other /elsewhere");
  // A second start() changes nothing; the server goes on serving.
  EXPECT_TRUE(server->start());
  early.send("GET /status HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(early.readResponse()), "status");
}

// Destroying a server that never started drops the waiting connections
// unanswered and frees its port.
TEST(HttpServerStartTest, ServerNeverStartedIsDestroyedCleanly) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  std::atomic<int> calls{0};
  ASSERT_TRUE(server->registerHandler(
      ".*", [&calls](const std::shared_ptr<HttpRequest>&,
                     const std::shared_ptr<HttpResponse>&) { ++calls; }));
  const SocketAddress address = server->getBoundAddress();
  RawConnection waiting(address);
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  server.reset();
  EXPECT_EQ(waiting.readResponse(), "");
  EXPECT_EQ(calls, 0);
  auto again = HttpServer::create(address, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->getBoundAddress(), address);
}

TEST(HttpServerShutdownTest, DestructorWaitsForRunningHandlers) {
  auto server = HttpServer::create(loopback(), 4);
  ASSERT_NE(server, nullptr);
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  std::promise<void> running;
  ASSERT_TRUE(server->registerHandler(
      "/slow", [&](const std::shared_ptr<HttpRequest>&,
                   const std::shared_ptr<HttpResponse>& response) {
        if (started++ == 0) running.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        response->appendBody("slow");
        finished = true;
      }));
  ASSERT_TRUE(server->start());
  const SocketAddress address = server->getBoundAddress();
  auto request = std::async(std::launch::async, [address] {
    RawConnection connection(address);
    connection.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    return connection.readResponse();
  });
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  server.reset();
  EXPECT_TRUE(finished);
  EXPECT_EQ(bodyOf(request.get()), "slow");
  // The port is closed, so nothing can reach a handler any more.
  RawConnection late(address);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(started, 1);
}

// At destruction a handler that runs finishes and its answer is sent; a
// request queued behind it gets 503 without its handler, and one half sent
// is dropped with its connection.
TEST(HttpServerShutdownTest, QueuedRequestsAre503AndHalfSentOnesDropped) {
  auto server = HttpServer::create(loopback(), 1);  // one handler thread
  ASSERT_NE(server, nullptr);
  std::promise<void> running;
  std::atomic<int> queuedCalls{0};
  ASSERT_TRUE(server->registerHandler(
      "/slow", [&running](const std::shared_ptr<HttpRequest>&,
                          const std::shared_ptr<HttpResponse>& response) {
        running.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        response->appendBody("slow");
      }));
  ASSERT_TRUE(server->registerHandler(
      ".*",
      [&queuedCalls](const std::shared_ptr<HttpRequest>&,
                     const std::shared_ptr<HttpResponse>&) { ++queuedCalls; }));
  ASSERT_TRUE(server->start());
  RawConnection slow(server->getBoundAddress());
  RawConnection queued(server->getBoundAddress());
  RawConnection halfSent(server->getBoundAddress());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  queued.send("GET /queued HTTP/1.1\r\nHost: h\r\n\r\n");
  halfSent.send("GET /half HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(bodyOf(slow.readResponse()), "slow");
  const std::string response = queued.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 503 "));
  EXPECT_EQ(bodyOf(response), "Service unavailable");
  EXPECT_EQ(halfSent.readResponse(), "");
  EXPECT_EQ(queuedCalls, 0);
}

TEST(HttpServerShutdownTest, IdleKeepAliveConnectionDoesNotHoldShutdown) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler(".*", reply("x")));
  ASSERT_TRUE(server->start());
  RawConnection connection(server->getBoundAddress());
  connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(connection.readResponse()), "x");
  // The worker waits for the next request on this connection; destruction
  // ends that wait and closes the connection.
  server.reset();
  EXPECT_EQ(connection.readResponse(), "");
}

// Raises this process's limit of open files to at least `wanted`; false
// when the hard limit does not allow it.
bool raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen while it lives, sampled every 2 ms.
class ResidentPeak {
 public:
  ResidentPeak() : thread_([this] { sample(); }) {}
  ~ResidentPeak() { stop(); }
  size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void sample() {
    while (!done_) {
      peak_ = std::max(peak_.load(), residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

// Slow clients hold no thread: with two threads, 200 connections that send
// their header a byte at a time neither keep "/status" from being answered
// nor the destructor from returning within a second.
TEST(HttpServerLoadTest, SlowClientsNeitherBlockServingNorShutdown) {
  ASSERT_TRUE(raiseOpenFileLimit(2048));
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server->start());
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server->getBoundAddress()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /status HTTP/1.1\r\nHost: h\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 100 && !stop; ++round) {
      for (auto& connection : slow) connection->trySend("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 10; ++i) {
    HttpClient client(server->getBoundAddress());
    auto result = client.get("/status");
    ASSERT_TRUE(result) << "request " << i << ": " << client.error();
    EXPECT_EQ(result->body, "status");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  stop = true;
  trickle.join();
  for (auto& connection : slow) EXPECT_TRUE(connection->closedWithin(1000));
}

// When the server is full, the connection idle the longest gives way to a
// new client, which is served at once.
TEST(HttpServerLoadTest, NewClientIsServedWhileIdleConnectionsFillTheServer) {
  if (!raiseOpenFileLimit(4096)) GTEST_SKIP() << "cannot open 4096 files";
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server->start());
  constexpr int kIdle = 1100;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server->getBoundAddress()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  HttpClient client(server->getBoundAddress());
  auto result = client.get("/status");
  ASSERT_TRUE(result) << client.error();
  EXPECT_EQ(result->body, "status");
  // 1,100 idle ones and the client: at least 76 of the oldest were closed,
  // the first among them; the newest stay.
  EXPECT_TRUE(idle.front()->closedWithin(2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest
  int closed = 0;
  for (auto& connection : idle) closed += connection->closedWithin(0);
  EXPECT_GE(closed, kIdle + 1 - 1024 - 1);
  EXPECT_LE(closed, kIdle + 1 - 1024);
  EXPECT_FALSE(idle.back()->closedWithin(0));
}

// Ten clients that each send 500,000 header fields get 431 once 16 KiB have
// come, and the server's memory does not grow with what they send.
TEST(HttpServerLoadTest, HeaderFloodsAreRefusedWithinBoundedMemory) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler(".*", reply("x")));
  ASSERT_TRUE(server->start());
  std::string flood = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 500000; ++i) flood += "X-Flood: 1\r\n";
  const size_t before = residentBytes();
  ResidentPeak peak;
  std::vector<std::future<std::string>> responses;
  for (int i = 0; i < 10; ++i) {
    responses.push_back(std::async(std::launch::async, [&] {
      RawConnection connection(server->getBoundAddress());
      connection.trySend(flood);  // the server stops reading at some point
      return connection.readResponse();
    }));
  }
  for (auto& response : responses) {
    const std::string text = response.get();
    EXPECT_THAT(text, StartsWith("HTTP/1.1 431 "));
    EXPECT_EQ(bodyOf(text), "Request header fields too large");
  }
  const size_t highest = peak.stop();
  EXPECT_LT(highest - std::min(highest, before), size_t{64} << 20);
}

// A header of many tiny fields costs about what one field of the same
// size costs, not an allocation per field: 100 connections each hold 16,000
// bytes of unfinished header, first as one field, then as 4,000.
TEST(HttpServerLoadTest, ManySmallFieldsCostNoMoreThanTheirBytes) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler(".*", reply("x")));
  ASSERT_TRUE(server->start());
  const std::string start = "GET / HTTP/1.1\r\n";
  std::string oneField = start + "X: " + std::string(16000, 'a');
  std::string smallFields = start;
  while (smallFields.size() < oneField.size()) smallFields += "a:b\r\n";
  std::vector<std::unique_ptr<RawConnection>> connections;
  // How much resident memory 100 more connections sending `header` add.
  auto growthFor = [&](const std::string& header) {
    const size_t before = residentBytes();
    for (int i = 0; i < 100; ++i) {
      connections.push_back(
          std::make_unique<RawConnection>(server->getBoundAddress()));
      connections.back()->send(header);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // all read
    const size_t after = residentBytes();
    return after - std::min(after, before);
  };
  const size_t one = growthFor(oneField);
  const size_t small = growthFor(smallFields);
  EXPECT_LT(small, 2 * one + (size_t{8} << 20))
      << "one field: " << one << " bytes, small fields: " << small;
}

// When the process has no file descriptor left, the server closes its
// longest idle connection to take a new one, and says why once.
TEST(HttpServerLoadTest, OutOfDescriptorsAnIdleConnectionGivesWay) {
#ifdef UNDER_ADDRESS_SANITIZER
  // UndefinedBehaviorSanitizer, built along with it here, reads a vtable
  // only after probing its memory through a pipe, which needs just the
  // descriptor that this test takes away: it then reports a bad vptr.
  GTEST_SKIP() << "not under the address and undefined-behaviour sanitizers";
#endif
  auto server = HttpServer::create(loopback(), 1);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server->start());
  // The sockets are made while descriptors are plentiful and connected
  // once they are not: then the server can accept ten more.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(
        std::make_unique<RawConnection>(server->getBoundAddress(), true));
  }
  RawConnection probe(server->getBoundAddress(), true);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe.fd()) + 11;
  LogCapture capture;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& connection : idle) connection->connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool connected = probe.connect();
  probe.send("GET /status HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string response = probe.readResponse();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_EQ(bodyOf(response), "status");
  EXPECT_TRUE(idle.front()->closedWithin(1000));
  EXPECT_THAT(capture.texts("http_server"),
              ElementsAre("Cannot accept HTTP connections on " +
                          server->getBoundAddress().toString() +
                          ": Too many open files."));
}

// A handler that takes its time holds one handler thread; others serve the
// rest meanwhile.
TEST(HttpServerLoadTest, SlowHandlerDoesNotHoldOtherRequests) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  std::promise<void> running;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(server->registerHandler(
      "/slow", [&running, released](const std::shared_ptr<HttpRequest>&,
                                    const std::shared_ptr<HttpResponse>& r) {
        running.set_value();
        released.wait_for(std::chrono::seconds(10));
        r->appendBody("slow");
      }));
  ASSERT_TRUE(server->registerHandler("/fast", reply("fast")));
  ASSERT_TRUE(server->start());
  const SocketAddress address = server->getBoundAddress();
  auto slow = std::async(std::launch::async, [address] {
    HttpClient client(address, std::chrono::seconds(20));
    auto result = client.get("/slow");
    return result ? result->body : client.error();
  });
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  HttpClient client(address);
  auto fast = client.get("/fast");
  release.set_value();
  ASSERT_TRUE(fast) << client.error();
  EXPECT_EQ(fast->body, "fast");
  EXPECT_EQ(slow.get(), "slow");
}

// A connection without a request is closed after 5 s; one whose header
// trickles in, 10 s after its first byte.
TEST(HttpServerTimeoutTest, IdleAndSlowConnectionsAreClosed) {
  auto server = HttpServer::create(loopback(), 1);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler(".*", reply("x")));
  ASSERT_TRUE(server->start());
  using Clock = std::chrono::steady_clock;
  RawConnection idle(server->getBoundAddress());
  RawConnection slow(server->getBoundAddress());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(slow.connected());
  const auto start = Clock::now();
  std::optional<Clock::duration> idleClosed, slowClosed;
  const std::string header =
      "GET / HTTP/1.1\r\nX-Slow: " + std::string(99, 'a');
  for (size_t i = 0; !(idleClosed && slowClosed) && i < 80; ++i) {
    if (!slowClosed) slow.trySend(header.substr(i % header.size(), 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!idleClosed && idle.closedWithin(0)) idleClosed = Clock::now() - start;
    if (!slowClosed && slow.closedWithin(0)) slowClosed = Clock::now() - start;
  }
  ASSERT_TRUE(idleClosed && slowClosed);
  EXPECT_GE(*idleClosed, std::chrono::milliseconds(4500));
  EXPECT_LT(*idleClosed, std::chrono::seconds(8));
  EXPECT_GE(*slowClosed, std::chrono::milliseconds(9500));
  EXPECT_LT(*slowClosed, std::chrono::seconds(14));
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
