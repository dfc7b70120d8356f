#include "platform/http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/mutex.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/addresses.h"
#include "platform/common/testing/busy_port.h"
#include "platform/http/testing/http_client.h"
#include "platform/http/testing/process_usage.h"
#include "platform/http/testing/raw_connection.h"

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

using ::oxbow::testing::loopback;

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
using ::oxbow::testing::bodyOf;
using ::oxbow::testing::processorTime;
using ::oxbow::testing::raiseOpenFileLimit;
using ::oxbow::testing::RawConnection;
using ::oxbow::testing::residentBytes;
using ::oxbow::testing::ResidentPeak;

std::unique_ptr<HttpClient> clientFor(const HttpServer& server) {
  return std::make_unique<HttpClient>(server.getBoundAddress());
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::create(loopback(), 4);
    ASSERT_NE(server_, nullptr);
    // The tests register their handlers before sending any request.
    ASSERT_TRUE(server_->start());
  }

  // Registers a catch-all handler that counts its calls in calls_.
  void countCalls() {
    ASSERT_TRUE(server_->registerHandler(
        ".*", [this](const std::shared_ptr<HttpRequest>&,
                     const std::shared_ptr<HttpResponse>&) { ++calls_; }));
  }

  // Sends `request` on a new connection, followed by a request for /next,
  // and expects one plain-text answer `statusLine` with `body`, then the
  // end of the connection; returns the answer.
  std::string expectRefused(const std::string& request, const char* statusLine,
                            const char* body) {
    RawConnection connection(server_->getBoundAddress());
    EXPECT_TRUE(connection.connected());
    connection.send(request + "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith(statusLine));
    EXPECT_THAT(response,
                HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(response, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(bodyOf(response), body);
    EXPECT_TRUE(connection.closedWithin(5000));
    return response;
  }

  std::shared_ptr<HttpServer> server_;
  std::atomic<int> calls_{0};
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
    connection.send(
        std::string("GET ") + c.target +
        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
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
    const char* host;
    std::string url;
  } cases[] = {
      {"/status", "192.0.2.1:8080", "http://192.0.2.1:8080/status"},
      {"/status", "LocalHost", "http://LocalHost/status"},
      {"/status", "[::1]:80", "http://[::1]:80/status"},
      {"/a?x=1&y=%20", "localhost", "http://localhost/a?x=1&y=%20"},
      {"/a?", "localhost", "http://localhost/a?"},
      {"/a%2Fb", "localhost", "http://localhost/a%2Fb"},
      {"/p/../q/./r", "localhost", "http://localhost/p/../q/./r"},
      {"//x", "localhost", "http://localhost//x"},
      {"/<script>alert(1)</script>", "localhost",
       "http://localhost/%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/a?q=<b>\"", "localhost", "http://localhost/a?q=%3Cb%3E%22"},
      {"/a?b#c", "localhost",
       "http://localhost/a?b"},  // the parser drops a fragment
      {"/caf\xc3\xa9?\xff", "localhost", "http://localhost/caf%C3%A9?%FF"},
      // A '%' that starts no escape is one.
      {"/%ZZ", "localhost", "http://localhost/%25ZZ"},
      {"/a%", "localhost", "http://localhost/a%25"},
      {"/a?%4", "localhost", "http://localhost/a?%254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " Host: " + c.host);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " +
                    c.host + "\r\nConnection: close\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(bodyOf(response), c.url);
  }
  // An HTTP/1.0 request may leave Host out: the URL names the server.
  RawConnection old(server_->getBoundAddress());
  ASSERT_TRUE(old.connected());
  old.send("GET /a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(old.readResponse()), bound + "/a");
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
      {"GET http://192.0.2.1:8080/status?x HTTP/1.1",
       "status GET [/status] http://192.0.2.1:8080/status?x"},
      {"GET http://localhost/st%61tus HTTP/1.1",
       "other GET [/st%61tus] http://localhost/st%61tus"},
      {"GET HTTP://[::1]:80/a<b>#f HTTP/1.1",
       "other GET [/a%3Cb%3E] HTTP://[::1]:80/a%3Cb%3E"},
      {"GET http://127.0.0.1 HTTP/1.1", "other GET [] http://127.0.0.1"},
      {"OPTIONS * HTTP/1.1", "other OPTIONS [] http://localhost"},
      {"TRACE /status HTTP/1.1",
       "status TRACE [/status] http://localhost/status"},
      {"BREW /pot HTTP/1.1", "other BREW [/pot] http://localhost/pot"},
      {"GET /%ZZ HTTP/1.1", "other GET [/%25ZZ] http://localhost/%25ZZ"},
      {"GET /status HTTP/1.0", "status GET [/status] http://localhost/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(std::string(c.line) +
                    "\r\nHost: localhost\r\nConnection: close\r\n\r\n");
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
  countCalls();
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"target of no form", "GET a HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"broken absolute form",
       "GET http://[x/ HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"control byte in target",
       "GET /a\x01 HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"unknown version", "GET /a HTTP/2.0\r\nHost: localhost\r\n\r\n"},
      {"field without colon", "GET /a HTTP/1.1\r\nNo colon\r\n\r\n"},
      {"bad length", "GET /a HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: h\n\n"},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(c.request, "HTTP/1.1 400 ", "Bad request");
  }
  EXPECT_EQ(calls_, 0);
}

// What RFC 9112 has a server refuse in a header, each answered once and the
// connection closed: what follows is never read as a request.
TEST_F(HttpServerTest,
       RequestsAgainstTheProtocolAreRefusedAndEndTheConnection) {
  countCalls();
  auto withHost = [](const std::string& host) {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"CONNECT",
       "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n",
       "HTTP/1.1 405 ", "Method not allowed"},
      {"asterisk form with GET", "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 ", "Bad request"},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ",
       "Bad request"},
      {"two Hosts",
       "GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 ", "Bad request"},
      {"two Hosts in HTTP/1.0",
       "GET / HTTP/1.0\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 ", "Bad request"},
      {"empty Host", withHost(""), "HTTP/1.1 400 ", "Bad request"},
      {"Host with a space", withHost("bad host"), "HTTP/1.1 400 ",
       "Bad request"},
      {"Host with user", withHost("user@localhost"), "HTTP/1.1 400 ",
       "Bad request"},
      {"Host of markup", withHost("<b>"), "HTTP/1.1 400 ", "Bad request"},
      {"Host with a port of letters", withHost("localhost:port"),
       "HTTP/1.1 400 ", "Bad request"},
      {"two empty lines first", "\r\n\r\n" + withHost("localhost"),
       "HTTP/1.1 400 ", "Bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string response = expectRefused(c.request, c.statusLine, c.body);
    if (std::string(c.statusLine) == "HTTP/1.1 405 ") {
      EXPECT_THAT(response, HasSubstr("Allow: GET, HEAD\r\n"));
    }
  }
  EXPECT_EQ(calls_, 0);
}

// RFC 9112 §6.3: a body whose length cannot be known from a
// Transfer-Encoding is never read as the next request: 400 when "chunked"
// is not the final coding (or comes twice, or meets a Content-Length or
// HTTP/1.0), 501 for a coding this server does not implement; either way
// one answer and the connection ends.
TEST_F(HttpServerTest,
       TransferEncodingsThatHideABodyAreRefusedAndEndTheConnection) {
  countCalls();
  const std::string smuggled =
      "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto post = [](const std::string& fields) {
    return "POST / HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
  };
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {post("Transfer-Encoding: gzip\r\n") + smuggled, "HTTP/1.1 400 ",
       "Bad request"},
      {post("Transfer-Encoding: identity\r\n") + smuggled, "HTTP/1.1 400 ",
       "Bad request"},
      {post("Transfer-Encoding: xchunked\r\n") + smuggled, "HTTP/1.1 400 ",
       "Bad request"},
      {post("Transfer-Encoding: chunked, identity\r\n") + "0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {post("Transfer-Encoding: chunked, chunked\r\n") + chunkedBody + smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
           chunkedBody + smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {post("Transfer-Encoding: chunked;x=1\r\n") + chunkedBody + smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "hello" +
           smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
           chunkedBody + smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody +
           smuggled,
       "HTTP/1.1 400 ", "Bad request"},
      {post("Transfer-Encoding: gzip, chunked\r\n") + chunkedBody + smuggled,
       "HTTP/1.1 501 ", "Not implemented"},
      {post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
           chunkedBody + smuggled,
       "HTTP/1.1 501 ", "Not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    expectRefused(c.request, c.statusLine, c.body);
  }
  EXPECT_EQ(calls_, 0);
}

// "chunked", in any case, is read; and one empty line before a request
// line, as some clients send after a body, is skipped.
TEST_F(HttpServerTest, ChunkedBodiesAndOneEmptyLineBeforeARequestAreRead) {
  ASSERT_TRUE(server_->registerHandler(
      ".*", [](const std::shared_ptr<HttpRequest>& request,
               const std::shared_ptr<HttpResponse>& response) {
        response->appendBody(request->path() + " " + request->header("X-T"));
      }));
  RawConnection connection(server_->getBoundAddress());
  ASSERT_TRUE(connection.connected());
  connection.send(
      "\r\nPOST /a HTTP/1.1\r\nHost: localhost\r\n"
      "Transfer-Encoding: Chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n0\r\nX-T: trailer\r\n\r\n"
      "\r\nGET /b HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // A trailer field never joins the header: X-T is empty.
  for (const char* body : {"/a ", "/b "}) {
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(bodyOf(response), body);
  }
}

// A server on a loopback address answers only requests that name it by an
// IP address or as localhost: a page whose name was pointed at 127.0.0.1
// (DNS rebinding) cannot read it through a browser.
TEST_F(HttpServerTest, LoopbackServerAnswersOnlyForAddressesAndLocalhost) {
  ASSERT_TRUE(server_->registerHandler(".*", echoUrl()));
  const std::string port = std::to_string(server_->getBoundAddress().port());
  struct Case {
    std::string line;
    std::string host;
    int status;
  } cases[] = {
      {"GET /status", "127.0.0.1:" + port, 200},
      {"GET /status", "127.0.0.1", 200},
      {"GET /status", "localhost:" + port, 200},
      {"GET /status", "LOCALHOST", 200},
      {"GET /status", "[::1]:8080", 200},
      {"GET /status", "192.0.2.7", 200},
      {"GET /status", "attacker.example", 421},
      {"GET /status", "attacker.example:" + port, 421},
      {"GET /status", "localhost.attacker.example", 421},
      {"GET /status", "127-0-0-1.nip.io", 421},
      {"GET /status", "localhost.", 421},
      {"GET /status", "127.1", 421},
      {"GET /status", "[v1.x]", 421},
      // An absolute-form target names the host in place of Host.
      {"GET http://attacker.example/status", "localhost", 421},
      {"GET http://127.0.0.1/status", "attacker.example", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " Host: " + c.host);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(c.line + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(response,
                StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    if (c.status == 421) {
      EXPECT_EQ(bodyOf(response), "Misdirected request");
    }
  }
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
  const std::string start = "POST / HTTP/1.1\r\nHost: localhost\r\n";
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
  // `count` chunks of one byte, each with `extension` bytes of extension,
  // then `trailer`.
  auto chunks = [&](int count, size_t extension, const std::string& trailer) {
    std::string request = start + "Transfer-Encoding: chunked\r\n" + end;
    for (int i = 0; i < count; ++i) {
      request += "1;e=" + std::string(extension, 'x') + "\r\nb\r\n";
    }
    return request + "0\r\n" + trailer + "\r\n";
  };
  const std::string bigTrailer = "X-T: " + std::string(6000, 't') + "\r\n";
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
      {"chunk extensions within the bound", chunks(10, 1000, bigTrailer),
       "HTTP/1.1 200 ", "yes"},
      {"chunk extensions count with the data", chunks(100, 1000, ""),
       "HTTP/1.1 413 ", "Payload too large"},
      {"trailer fields count with the header",
       chunks(1, 10, bigTrailer + bigTrailer + bigTrailer), "HTTP/1.1 431 ",
       "Request header fields too large"},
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

// A chunk line, the last chunk's line or a trailer section that outgrows
// its bound is refused as soon as it does, and waiting for more of it costs
// the server no processor time: each request's life, from its first byte
// to the end of its connection, is measured in this process's CPU time.
TEST_F(HttpServerTest, LongFramingLinesAreRefusedAtOnceWithoutSpinning) {
  ASSERT_TRUE(server_->registerHandler(".*", reply("x")));
  const std::string head =
      "POST / HTTP/1.1\r\nHost: localhost\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string longText(30000, 'x');
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"chunk extension", head + "3;a=" + longText + "\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunk size", head + std::string(30000, '0') + "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"second chunk's extension",
       head + "3\r\nabc\r\n3;a=" + longText + "\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"last chunk's extension", head + "0;a=" + longText + "\r\n\r\n",
       "HTTP/1.1 413 "},
      {"trailer field", head + "3\r\nabc\r\n0\r\nX-T: " + longText + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = processorTime();
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.trySend(c.request);  // the server may stop reading early
    const std::string response = connection.readResponse();
    EXPECT_TRUE(connection.closedWithin(3000));
    const auto used = processorTime() - before;
    EXPECT_THAT(response, StartsWith(c.statusLine));
    EXPECT_LT(used, std::chrono::milliseconds(500))
        << used.count() << " us of processor time";
  }
}

// A client that waits for "100 Continue" before it sends its body gets it,
// then the answer, and the connection goes on; a body over the limit is
// refused at once instead; an HTTP/1.0 client gets no interim answer.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  ASSERT_TRUE(server_->registerHandler(".*", echoPath("")));
  const std::string expect =
      " HTTP/1.1\r\nHost: localhost\r\nExpect: 100-Continue\r\n";
  RawConnection waiting(server_->getBoundAddress());
  ASSERT_TRUE(waiting.connected());
  waiting.send("POST /a" + expect + "Content-Length: 5\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", waiting.readResponse());
  waiting.send("hello");
  std::string response = waiting.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ("/a", bodyOf(response));
  waiting.send("GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
               " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello";
    } else {
      batch +=
          "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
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
    connection.send("GET /k HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
  const SocketAddress v6 = loopback(0, AF_INET6);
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
  connection.send("GET /v6?x HTTP/1.0\r\n\r\n");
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
  early.send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  other.send("GET /elsewhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
  early.send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
  waiting.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
    connection.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
  slow.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  queued.send("GET /queued HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
  connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(bodyOf(connection.readResponse()), "x");
  // The worker waits for the next request on this connection; destruction
  // ends that wait and closes the connection.
  server.reset();
  EXPECT_EQ(connection.readResponse(), "");
}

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
    slow.back()->send("GET /status HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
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

// When the server is full, the connection whose header has been arriving
// the longest gives way, before a keep-alive client that has been idle even
// longer: 1,023 connections that each sent "G" fill it beside that client,
// and a new one is served in place of the first of them only.
TEST(HttpServerLoadTest, PartialHeadersGiveWayBeforeAnIdleKeepAliveClient) {
  if (!raiseOpenFileLimit(4096)) GTEST_SKIP() << "cannot open 4096 files";
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server->start());
  const std::string request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  RawConnection keptAlive(server->getBoundAddress());
  keptAlive.send(request);
  ASSERT_EQ(bodyOf(keptAlive.readResponse()), "status");
  std::vector<std::unique_ptr<RawConnection>> partial;
  for (int i = 0; i < 1023; ++i) {
    partial.push_back(
        std::make_unique<RawConnection>(server->getBoundAddress()));
    ASSERT_TRUE(partial.back()->connected()) << "connection " << i;
    partial.back()->send("G");
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all read
  HttpClient client(server->getBoundAddress());
  auto result = client.get("/status");
  ASSERT_TRUE(result) << client.error();
  EXPECT_EQ(result->body, "status");
  EXPECT_TRUE(partial.front()->closedWithin(2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int closed = 0;
  for (auto& connection : partial) closed += connection->closedWithin(0);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(keptAlive.closedWithin(0));
  keptAlive.send(request);
  EXPECT_EQ(bodyOf(keptAlive.readResponse()), "status");
}

// 1,100 slow clients that keep a header open and reconnect as soon as they
// are closed fill the server; fresh clients that send their request at
// once are all served meanwhile, and the slow ones churn no faster than the
// pause after each eviction allows.
TEST(HttpServerLoadTest, FreshClientsAreServedWhileSlowClientsChurn) {
  if (!raiseOpenFileLimit(4096)) GTEST_SKIP() << "cannot open 4096 files";
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler("/status", reply("status")));
  ASSERT_TRUE(server->start());
  const SocketAddress address = server->getBoundAddress();
  constexpr int kSlow = 1100;
  const std::string slowStart =
      "GET /status HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(address, true));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread churn([&] {
    for (auto& connection : slow) {
      if (stop) return;
      if (connection->connect()) connection->trySend(slowStart);
    }
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && std::chrono::steady_clock::now() < end) {
      for (auto& connection : slow) {
        if (connection->trySend("a")) continue;
        connection = std::make_unique<RawConnection>(address);
        connection->trySend(slowStart);
        ++reconnects;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the server is full
  const int reconnectsBefore = reconnects;
  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    // Closed unanswered is the fault; waiting in the backlog behind the
    // slow clients' reconnections is not (a sanitizer slows accepting).
    HttpClient client(address, std::chrono::seconds(30));
    auto result = client.get("/status");
    if (!result || result->body != "status") {
      ++failures;
      ADD_FAILURE() << "request " << i << ": " << client.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const int churned = reconnects - reconnectsBefore;
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(churned / seconds, 1000.0) << churned << " in " << seconds << " s";
}

// Ten clients that each send 500,000 header fields get 431 once 16 KiB have
// come, and the server's memory does not grow with what they send.
TEST(HttpServerLoadTest, HeaderFloodsAreRefusedWithinBoundedMemory) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler(".*", reply("x")));
  ASSERT_TRUE(server->start());
  std::string flood = "GET / HTTP/1.1\r\nHost: localhost\r\n";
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
  probe.send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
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

// Holds handlers until released, counting them.
class Gate {
 public:
  // Waits until open() (at most 10 s); returns how many waited before.
  int pass() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    MutexLock lock(&mutex_);
    const int number = ++arrived_;
    arrivedChanged_.notifyAll();
    while (!open_ && opened_.waitUntil(&mutex_, deadline)) {
    }
    return number;
  }
  // Waits until `count` handlers have arrived; false after 10 s.
  bool awaitArrivals(int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    MutexLock lock(&mutex_);
    while (arrived_ < count && arrivedChanged_.waitUntil(&mutex_, deadline)) {
    }
    return arrived_ >= count;
  }
  void open() {
    MutexLock lock(&mutex_);
    open_ = true;
    opened_.notifyAll();
  }
  int arrived() {
    MutexLock lock(&mutex_);
    return arrived_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Mutex mutex_;
  CondVar opened_, arrivedChanged_;
  int arrived_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
};

// A handler that passes `gate` and answers with its number, as a shared
// body.
HttpHandler numbered(Gate& gate) {
  return [&gate](const std::shared_ptr<HttpRequest>&,
                 const std::shared_ptr<HttpResponse>& response) {
    response->setSharedBody(std::make_shared<const std::string>(
        "answer " + std::to_string(gate.pass())));
  };
}

// A server whose "/shared" is a shared handler that passes gate_.
class HttpSharedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::create(loopback(), 2);
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->registerHandler("/shared", numbered(gate_),
                                         HttpHandlerMode::kShared));
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override { gate_.open(); }

  // A new connection to the server.
  std::unique_ptr<RawConnection> connect() {
    auto connection =
        std::make_unique<RawConnection>(server_->getBoundAddress());
    EXPECT_TRUE(connection->connected());
    return connection;
  }

  const std::string get_ = "GET /shared HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Gate gate_;  // outlives server_, whose handler may wait in it
  std::shared_ptr<HttpServer> server_;
};

// Requests that come while a shared handler runs get its answer, HEAD
// without the body; the handler runs once for them all, and anew for a
// request after it.
TEST_F(HttpSharedAnswerTest, RequestsThatComeWhileItRunsShareItsAnswer) {
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(connect());
  clients[0]->send(get_);
  ASSERT_TRUE(gate_.awaitArrivals(1));
  for (int i = 1; i < 9; ++i) clients[i]->send(get_);
  clients[9]->send("HEAD /shared HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all joined
  gate_.open();
  for (int i = 0; i < 9; ++i) {
    const std::string response = clients[i]->readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 ")) << "client " << i;
    EXPECT_EQ(bodyOf(response), "answer 1") << "client " << i;
  }
  std::string head;
  ASSERT_TRUE(clients[9]->readableWithin(5000));
  char bytes[4096];
  const ssize_t n = ::recv(clients[9]->fd(), bytes, sizeof(bytes), 0);
  head.assign(bytes, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(head, HasSubstr("Content-Length: 8\r\n"));
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(gate_.arrived(), 1);

  clients[0]->send(get_);
  EXPECT_EQ(bodyOf(clients[0]->readResponse()), "answer 2");
}

// After renewSharedAnswers(), a request starts a new answer (once the one
// before is done: they run one at a time), while the answer begun before
// goes to those that joined it.
TEST_F(HttpSharedAnswerTest, RenewedAnswersAreNotJoined) {
  auto first = connect();
  auto joined = connect();
  auto later = connect();
  first->send(get_);
  ASSERT_TRUE(gate_.awaitArrivals(1));
  joined->send(get_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server_->renewSharedAnswers();
  later->send(get_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate_.open();
  EXPECT_EQ(bodyOf(first->readResponse()), "answer 1");
  EXPECT_EQ(bodyOf(joined->readResponse()), "answer 1");
  EXPECT_EQ(bodyOf(later->readResponse()), "answer 2");
}

// A quick handler never waits behind the handler pool: with one thread of
// each, a pool handler that holds its thread (and eight requests queued
// behind it) leaves "/" answered; a tenth pool request is refused at once
// with 503 and Retry-After.
TEST(HttpServerSharedTest, QuickPagesNeverWaitAndAFullPoolAnswers503) {
  auto server = HttpServer::create(loopback(), 1);
  ASSERT_NE(server, nullptr);
  Gate gate;
  ASSERT_TRUE(server->registerHandler("/slow", numbered(gate)));
  ASSERT_TRUE(
      server->registerHandler("/", reply("root"), HttpHandlerMode::kQuick));
  ASSERT_TRUE(server->start());
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> queued;
  for (int i = 0; i < 10; ++i) {
    queued.push_back(
        std::make_unique<RawConnection>(server->getBoundAddress()));
    ASSERT_TRUE(queued.back()->connected());
    queued.back()->send(slow);
    if (i == 0) ASSERT_TRUE(gate.awaitArrivals(1));
  }
  const std::string refused = queued.back()->readResponse();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_EQ(bodyOf(refused), "Service unavailable");
  HttpClient client(server->getBoundAddress(), std::chrono::seconds(2));
  auto root = client.get("/");
  gate.open();
  ASSERT_TRUE(root) << client.error();
  EXPECT_EQ(root->body, "root");
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(bodyOf(queued[i]->readResponse()),
              "answer " + std::to_string(i + 1));
  }
}

// Answers being written hold their bodies: past 64 MiB of them (a shared
// body counted once), no handler is started and requests get 503 with
// Retry-After, until clients have read or gone.  Three clients that do not
// read hold 24 MiB each.
TEST(HttpServerSharedTest, UnsentAnswersAreBoundedForTheWholeServer) {
  auto server = HttpServer::create(loopback(), 2);
  ASSERT_NE(server, nullptr);
  std::atomic<int> calls{0};
  ASSERT_TRUE(server->registerHandler(
      "/big",
      [&calls](const std::shared_ptr<HttpRequest>&,
               const std::shared_ptr<HttpResponse>& response) {
        ++calls;
        response->setSharedBody(
            std::make_shared<const std::string>(24 << 20, 'b'));
      },
      HttpHandlerMode::kShared));
  ASSERT_TRUE(server->start());
  const std::string get = "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(
        std::make_unique<RawConnection>(server->getBoundAddress()));
    stalled.back()->send(get);
    ASSERT_TRUE(stalled.back()->readableWithin(5000));  // being written
  }
  RawConnection refused(server->getBoundAddress());
  refused.send(get);
  const std::string response = refused.readResponse();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(response, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_EQ(calls, 3);
  stalled.clear();
  HttpClient client(server->getBoundAddress());
  std::optional<testing::HttpReply> served;
  for (int i = 0; i < 50 && !(served && served->status == 200); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served = client.get("/big");
  }
  ASSERT_TRUE(served) << client.error();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), size_t{24} << 20);
}

// A connection without a request is closed after 5 s, without an answer;
// a request whose header trickles in is answered 408 10 s after its first
// byte, one whose body trickles in 10 s after its header, and then closed.
TEST(HttpServerTimeoutTest, IdleConnectionsCloseAndSlowRequestsGet408) {
  auto server = HttpServer::create(loopback(), 1);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->registerHandler(".*", reply("x")));
  ASSERT_TRUE(server->start());
  using Clock = std::chrono::steady_clock;
  struct Client {
    std::string start;  // sent at once; then, unless empty, a byte a time
    std::unique_ptr<RawConnection> connection = nullptr;
    std::optional<Clock::duration> ended = std::nullopt;
    std::string answer = {};
  } clients[] = {
      {""},
      {"GET / HTTP/1.1\r\nX-Slow: "},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\n"},
  };
  for (Client& client : clients) {
    client.connection =
        std::make_unique<RawConnection>(server->getBoundAddress());
    ASSERT_TRUE(client.connection->connected());
    client.connection->send(client.start);
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < 80; ++i) {
    bool waiting = false;
    for (Client& client : clients) {
      if (client.ended) continue;
      waiting = true;
      if (!client.start.empty()) client.connection->trySend("a");
      if (client.connection->readableWithin(0)) {
        client.ended = Clock::now() - start;
        client.answer = client.connection->readResponse();
      }
    }
    if (!waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (Client& client : clients) ASSERT_TRUE(client.ended);
  EXPECT_EQ(clients[0].answer, "");
  EXPECT_GE(*clients[0].ended, std::chrono::milliseconds(4500));
  EXPECT_LT(*clients[0].ended, std::chrono::seconds(8));
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i == 1 ? "header" : "body");
    EXPECT_THAT(clients[i].answer, StartsWith("HTTP/1.1 408 "));
    EXPECT_THAT(clients[i].answer, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(bodyOf(clients[i].answer), "Request timeout");
    EXPECT_GE(*clients[i].ended, std::chrono::milliseconds(9500));
    EXPECT_LT(*clients[i].ended, std::chrono::seconds(14));
    EXPECT_TRUE(clients[i].connection->closedWithin(5000));
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
