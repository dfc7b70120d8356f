#include "platform/http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/busy_port.h"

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

std::unique_ptr<httplib::Client> clientFor(const HttpServer& server) {
  auto client = std::make_unique<httplib::Client>(
      "127.0.0.1", server.getBoundAddress().port());
  client->set_connection_timeout(5);
  client->set_read_timeout(5);
  return client;
}

// A plain TCP connection for sending requests exactly as written.
class RawConnection {
 public:
  explicit RawConnection(const SocketAddress& address) {
    fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    connected_ =
        ::connect(fd_, address.sockaddrPtr(), address.sockaddrLength()) == 0;
  }
  ~RawConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  // True when bytes (or the end of the stream) arrive within `milliseconds`.
  bool readableWithin(int milliseconds) {
    pollfd entry{fd_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&entry, 1, milliseconds) > 0;
  }
  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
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
    auto result = client->Get(c.path);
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
  auto result = clientFor(*server_)->Get("/other");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "Not found");
  EXPECT_EQ(result->get_header_value("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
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
    httplib::Result result;
  };
  std::vector<Case> cases;
  cases.push_back({"GET", client->Get("/m")});
  cases.push_back({"POST", client->Post("/m", "data", "text/plain")});
  cases.push_back({"PUT", client->Put("/m", "data", "text/plain")});
  cases.push_back({"PATCH", client->Patch("/m", "data", "text/plain")});
  cases.push_back({"DELETE", client->Delete("/m")});
  cases.push_back({"OPTIONS", client->Options("/m")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.result->status, 200);
    EXPECT_EQ(c.result->body, c.method);
  }
  auto head = client->Head("/m");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), "4");  // "HEAD"
}

TEST_F(HttpServerTest, DefaultResponseIsPlainTextWithNosniff) {
  ASSERT_TRUE(server_->registerHandler("/", reply("hello")));
  auto result = clientFor(*server_)->Get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello");
  EXPECT_EQ(result->get_header_value("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(result->get_header_value_count("X-Content-Type-Options"), 1u);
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
  auto html = client->Get("/html");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 201);
  EXPECT_EQ(html->body, "<b>x</b>");
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html->get_header_value("X-Content-Type-Options"), "nosniff");
  auto bytes = client->Get("/binary");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 418);
  EXPECT_EQ(bytes->body, binary);
  EXPECT_EQ(bytes->get_header_value("Content-Type"),
            "application/octet-stream");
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
    auto result = client->Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "Internal server error");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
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
      {"/caf\xc3\xa9?\x01", "h", "http://h/caf%C3%A9?%01"},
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

TEST_F(HttpServerTest, TargetThatIsNoUrlIsABadRequest) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(server_->registerHandler(
      ".*", [&calls](const std::shared_ptr<HttpRequest>&,
                     const std::shared_ptr<HttpResponse>&) { ++calls; }));
  for (const char* line : {"GET /a%zz HTTP/1.1", "GET /a?%4 HTTP/1.1",
                           "OPTIONS * HTTP/1.1", "GET http://h/a HTTP/1.1"}) {
    SCOPED_TRACE(line);
    RawConnection connection(server_->getBoundAddress());
    ASSERT_TRUE(connection.connected());
    connection.send(std::string(line) +
                    "\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(bodyOf(response), "Bad request");
  }
  EXPECT_EQ(calls, 0);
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
  // The request line may be 8 KiB long in all.
  const std::string longest(8150, 'a');
  auto client = clientFor(*server);
  for (const std::string& path : {"/" + longest + "c", "/" + longest}) {
    auto result = client->Get(path);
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
  client->set_keep_alive(true);
  for (int i = 0; i < 300; ++i) {
    auto result = client->Get("/k");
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
  auto result = clientFor(*server_)->Get("/");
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

TEST(HttpServerShutdownTest, RequestCompletedDuringShutdownIsNotHandled) {
  auto server = HttpServer::create(loopback(), 4);
  ASSERT_NE(server, nullptr);
  std::atomic<int> calls{0};
  ASSERT_TRUE(server->registerHandler(
      ".*", [&calls](const std::shared_ptr<HttpRequest>&,
                     const std::shared_ptr<HttpResponse>& response) {
        ++calls;
        response->appendBody("handled");
      }));
  ASSERT_TRUE(server->start());
  RawConnection connection(server->getBoundAddress());
  ASSERT_TRUE(connection.connected());
  connection.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(connection.readResponse()), "handled");
  // The worker now reads the next request, which is only half sent when the
  // server starts going away.
  connection.send("GET /second HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread destroyer([&server] { server.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connection.send("Host: h\r\n\r\n");
  const std::string response = connection.readResponse();
  destroyer.join();
  EXPECT_THAT(response, StartsWith("HTTP/1.1 503 "));
  EXPECT_EQ(bodyOf(response), "Service unavailable");
  EXPECT_EQ(calls, 1);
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

}  // namespace
}  // namespace relay
}  // namespace oxbow
