// Management interfaces of a configuration, served for real on 127.0.0.1 and
// queried with an HTTP client: the three pages, busy addresses, several
// interfaces, and dry runs that bind nothing.

#include "relay/management_interface.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/socket_address.h"
#include "platform/common/strings.h"
#include "platform/common/testing/addresses.h"
#include "platform/http/testing/http_client.h"
#include "platform/http/testing/process_usage.h"
#include "platform/http/testing/raw_connection.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::loopback;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using HttpClient = ::oxbow::testing::HttpClient;
using ::oxbow::testing::bodyOf;
using ::oxbow::testing::raiseOpenFileLimit;
using ::oxbow::testing::RawConnection;
using ::oxbow::testing::residentBytes;
using ::oxbow::testing::ResidentPeak;
using Clock = std::chrono::steady_clock;

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kPlain[] = "text/plain; charset=utf-8";

// Binds a TCP socket on 127.0.0.1:`port` (0: any free port) and reports
// where; -1 as fd when the bind failed.
struct BoundSocket {
  explicit BoundSocket(uint16_t port)
      : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    SocketAddress wanted = loopback(port);
    if (bind(fd, wanted.sockaddrPtr(), wanted.sockaddrLength()) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    address = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage),
                                          length);
  }
  ~BoundSocket() {
    if (fd >= 0) close(fd);
  }
  int fd;
  SocketAddress address;
};

class ManagementInterfaceTest : public ::testing::Test {
 protected:
  ManagementInterfaceTest()
      : configuration(
            std::make_shared<RelayConfiguration>(ConnectionManager::create())) {
  }

  // Adds an interface on 127.0.0.1 (any port) and returns its address.
  SocketAddress addInterface() {
    size_t before = configuration->getManagementInterfaceAddresses().size();
    EXPECT_TRUE(configuration->addManagementInterface(loopback(0)));
    std::vector<SocketAddress> addresses =
        configuration->getManagementInterfaceAddresses();
    EXPECT_EQ(before + 1, addresses.size());
    for (const SocketAddress& address : addresses) {
      if (!known.count(address)) {
        known.insert(address);
        return address;
      }
    }
    return SocketAddress();
  }

  // Sends each path byte for byte.
  static std::unique_ptr<HttpClient> clientFor(const SocketAddress& address) {
    return std::make_unique<HttpClient>(address);
  }

  RelayConfigurationPtr configuration;
  std::set<SocketAddress> known;
};

TEST_F(ManagementInterfaceTest, RootPageLinksToStatus) {
  SocketAddress address = addInterface();
  auto client = clientFor(address);
  auto result = client->get("/");
  ASSERT_TRUE(result) << client->error();
  EXPECT_EQ(200, result->status);
  EXPECT_EQ("<a href=\"/status\">Status</a>", result->body);
  EXPECT_EQ(kHtml, result->header("Content-Type"));
  EXPECT_EQ("nosniff", result->header("X-Content-Type-Options"));
}

TEST_F(ManagementInterfaceTest, StatusPageServesTheDocumentAsPlainText) {
  ASSERT_TRUE(configuration->addTcpTarget(
      "web", SocketAddress::ip("10.0.0.1:80", SocketAddress::kSilent)));
  SocketAddress address = addInterface();
  auto client = clientFor(address);
  auto result = client->get("/status");
  ASSERT_TRUE(result) << client->error();
  EXPECT_EQ(200, result->status);
  EXPECT_EQ(kPlain, result->header("Content-Type"));
  EXPECT_EQ("nosniff", result->header("X-Content-Type-Options"));
  YAML::Node root = YAML::Load(result->body);
  EXPECT_EQ("10.0.0.1:80", root["tcp_targets"]["web"].as<std::string>());
  EXPECT_EQ(std::vector<std::string>{address.toString()},
            root["management_interfaces"].as<std::vector<std::string>>());
  EXPECT_THAT(result->body, HasSubstr("\n\"query_seconds\": "));
}

// Every other path, also one that only begins like a page, gets the
// not-found page, with the request URL escaped for HTML.
TEST_F(ManagementInterfaceTest, NotFoundPageShowsTheEscapedUrl) {
  SocketAddress address = addInterface();
  const std::string origin =
      "http://127.0.0.1:" + std::to_string(address.port());
  struct Case {
    const char* path;
    const char* shown;  // the URL's path as the page shows it
  };
  const Case kCases[] = {
      {"/statusx", "/statusx"},
      {"/status/", "/status/"},
      {"/index.html?a=1&b=2", "/index.html?a=1&amp;b=2"},
      {"/%3Cb%3E", "/%3Cb%3E"},
      // Escaped line breaks: the catch-all sees the path as sent.
      {"/a%0Ab", "/a%0Ab"},
      {"/a%0Db?c", "/a%0Db?c"},
      // Markup, quotes and ampersands are shown as text.
      {"/%3Cscript%3Ealert('x')%3C/script%3E",
       "/%3Cscript%3Ealert(&#39;x&#39;)%3C/script%3E"},
      {"/a'b&c?q=%3Cimg%20src=x%20onerror=alert(1)%3E&r='",
       "/a&#39;b&amp;c?q=%3Cimg%20src=x%20onerror=alert(1)%3E&amp;r=&#39;"},
  };
  auto client = clientFor(address);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto result = client->get(c.path);
    ASSERT_TRUE(result) << client->error();
    EXPECT_EQ(200, result->status);
    EXPECT_EQ(kHtml, result->header("Content-Type"));
    EXPECT_EQ("nosniff", result->header("X-Content-Type-Options"));
    EXPECT_EQ("Unknown page: " + origin + c.shown +
                  "<br><a href=\"/\">Go to main page</a>",
              result->body);
  }
}

// Markup sent raw never comes back as markup, whatever the server makes
// of such a request; and the Host header, which is part of the URL's text,
// is escaped too.
TEST_F(ManagementInterfaceTest, NotFoundPageNeverEchoesMarkup) {
  SocketAddress address = addInterface();
  auto client = clientFor(address);
  for (const char* path :
       {"/<script>alert(\"x\")</script>", "/x?<img src=x onerror=alert(1)>"}) {
    SCOPED_TRACE(path);
    auto result = client->get(path);
    if (!result) continue;  // refused outright: nothing echoed either
    EXPECT_THAT(result->body, Not(HasSubstr("<script")));
    EXPECT_THAT(result->body, Not(HasSubstr("<img")));
    EXPECT_THAT(result->body, Not(HasSubstr("\"x\"")));
  }
  // A loopback interface answers no such name at all (see the next test).
  auto result = client->get("/x", {{"Host", "a&b'c"}});
  ASSERT_TRUE(result) << client->error();
  EXPECT_EQ(421, result->status);
  EXPECT_EQ("Misdirected request", result->body);
}

// A web page whose name was pointed at 127.0.0.1 (DNS rebinding) cannot
// read the status document through a browser on the node: a loopback
// interface answers only for its IP address or localhost.
TEST_F(ManagementInterfaceTest, LoopbackInterfaceServesNoOtherHostName) {
  SocketAddress address = addInterface();
  auto client = clientFor(address);
  const std::string port = std::to_string(address.port());
  for (const std::string& host :
       {"attacker.example:" + port, std::string("attacker.example")}) {
    SCOPED_TRACE(host);
    auto result = client->get("/status", {{"Host", host}});
    ASSERT_TRUE(result) << client->error();
    EXPECT_EQ(421, result->status);
    EXPECT_EQ("Misdirected request", result->body);
  }
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(host);
    auto result = client->get("/status", {{"Host", host}});
    ASSERT_TRUE(result) << client->error();
    EXPECT_EQ(200, result->status);
    EXPECT_THAT(result->body, HasSubstr("\"management_interfaces\":"));
  }
}

// The pages are only read: GET (and HEAD, which the server's own tests
// cover) are served, any other method that HTTP defines is 405 with Allow,
// an unknown one 501, each then closed; a Host whose port names no TCP
// port is invalid, 400.
TEST_F(ManagementInterfaceTest, OnlyReadsWithAValidHostAreServed) {
  SocketAddress address = addInterface();
  const std::string port = std::to_string(address.port());
  struct Case {
    std::string method;
    std::string host;
    std::string statusLine;
    std::string text;  // in the answer
  } cases[] = {
      {"GET", "127.0.0.1:" + port, "HTTP/1.1 200 ",
       "\"management_interfaces\":"},
      {"GET", "127.0.0.1:65535", "HTTP/1.1 200 ", "\"management_interfaces\":"},
      {"GET", "localhost:00080", "HTTP/1.1 200 ", "\"management_interfaces\":"},
      {"POST", "127.0.0.1", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"TRACE", "127.0.0.1", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"PUT", "127.0.0.1", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"DELETE", "127.0.0.1", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"PATCH", "127.0.0.1", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"OPTIONS", "127.0.0.1", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"BREW", "127.0.0.1", "HTTP/1.1 501 ", "Not implemented"},
      {"get", "127.0.0.1", "HTTP/1.1 501 ", "Not implemented"},
      {"GET", "127.0.0.1:99999", "HTTP/1.1 400 ", "Bad request"},
      {"GET", "127.0.0.1:65536", "HTTP/1.1 400 ", "Bad request"},
      {"GET", "127.0.0.1:-1", "HTTP/1.1 400 ", "Bad request"},
      {"GET", "localhost:4294967376", "HTTP/1.1 400 ", "Bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " Host: " + c.host);
    RawConnection connection(address);
    ASSERT_TRUE(connection.connected());
    // A body too, but to HEAD, whose answer's length the reader would wait
    // for.
    const std::string body =
        c.method == "HEAD" ? "" : "Content-Length: 4\r\n\r\nbody";
    connection.send(c.method + " /status HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                    (body.empty() ? "\r\n" : body));
    const std::string response = connection.readResponse();
    EXPECT_THAT(response, ::testing::StartsWith(c.statusLine));
    EXPECT_THAT(response, HasSubstr(c.text));
    if (c.statusLine != "HTTP/1.1 200 ") {
      EXPECT_THAT(response, HasSubstr("Connection: close\r\n"));
    }
  }
}

TEST_F(ManagementInterfaceTest, BusyAddressIsRefused) {
  SocketAddress first = addInterface();
  // The address is really in use, by the interface just made.
  EXPECT_FALSE(configuration->addManagementInterface(first));
  EXPECT_EQ(std::vector<SocketAddress>{first},
            configuration->getManagementInterfaceAddresses());
  EXPECT_FALSE(configuration->addManagementInterface(SocketAddress()));
  EXPECT_EQ(1u, configuration->getCounts().managementInterfaces);
  // The first one still serves.
  auto result = clientFor(first)->get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(200, result->status);
}

TEST_F(ManagementInterfaceTest, TwoInterfacesAreBothListedAndBothServe) {
  SocketAddress first = addInterface();
  SocketAddress second = addInterface();
  ASSERT_NE(first, second);
  for (const SocketAddress& address : {first, second}) {
    SCOPED_TRACE(address.toString());
    auto client = clientFor(address);
    auto result = client->get("/status");
    ASSERT_TRUE(result) << client->error();
    EXPECT_THAT(
        YAML::Load(result->body)["management_interfaces"]
            .as<std::vector<std::string>>(),
        UnorderedElementsAreArray({first.toString(), second.toString()}));
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

#ifdef UNDER_SANITIZER
constexpr int kSanitizerSlowdown = 10;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// How many times over this machine's processors are asked for (the load
// average of the last minute per processor), at least 1: a shared machine
// stretches every wait by as much.
double machineLoad() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::max(1.0, load / static_cast<double>(std::max(1L, processors)));
}

// A configuration of `targets` TCP targets (a status document of about
// 29 bytes each) and one interface; loads of "/status" on it.
class ManagementInterfaceLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!raiseOpenFileLimit(4096)) GTEST_SKIP() << "cannot open 4096 files";
  }
  SocketAddress serve(int targets) {
    configuration =
        std::make_shared<RelayConfiguration>(ConnectionManager::create());
    for (int i = 0; i < targets; ++i) {
      const uint32_t ip = (10u << 24) + static_cast<uint32_t>(i);
      EXPECT_TRUE(configuration->addTcpTarget("t" + std::to_string(i),
                                              SocketAddress::ipV4(ip, 80)));
    }
    EXPECT_TRUE(configuration->addManagementInterface(loopback(0)));
    return configuration->getManagementInterfaceAddresses().at(0);
  }
  // `count` connections that each send GET /status and read nothing.
  static std::vector<std::unique_ptr<RawConnection>> statusRequests(
      const SocketAddress& address, int count) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < count; ++i) {
      connections.push_back(std::make_unique<RawConnection>(address));
      EXPECT_TRUE(connections.back()->connected()) << "connection " << i;
    }
    // Sent together once all are connected: a burst.
    for (auto& connection : connections) {
      connection->trySend("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    return connections;
  }

  RelayConfigurationPtr configuration;
};

// "/" does not wait behind status documents: sent during a burst of 1,024
// "/status" requests on a 50,000-target configuration, it is answered
// within 100 ms (more under a sanitizer or on a machine asked for more
// than it has); and those that are read got the one document.
TEST_F(ManagementInterfaceLoadTest,
       RootPageIsAnsweredDuringABurstOfStatusRequests) {
  const SocketAddress address = serve(50000);
  auto burst = statusRequests(address, 1024);
  const auto start = Clock::now();
  HttpClient client(address);
  auto root = client.get("/");
  const auto took = Clock::now() - start;
  ASSERT_TRUE(root) << client.error();
  EXPECT_EQ("<a href=\"/status\">Status</a>", root->body);
  EXPECT_LT(took,
            std::chrono::milliseconds(100) * kSanitizerSlowdown * machineLoad())
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms, load " << machineLoad();
  // Two of the burst read their documents.  (The burst may have met two
  // writings of it, whose times differ; and the document is compared by
  // what it says, never with EXPECT_EQ, whose report of two megabytes of
  // differing lines would take gigabytes.)
  for (size_t i = burst.size() - 2; i < burst.size(); ++i) {
    const std::string response = burst[i]->readResponse();
    EXPECT_TRUE(response.rfind("HTTP/1.1 200 ", 0) == 0) << "client " << i;
    EXPECT_NE(response.find("\n\"tcp_target_count\": 50000\n"),
              std::string::npos)
        << "client " << i;
  }
}

// 200 clients that ask for "/status" on a 150,000-target configuration
// (a document larger than the kernel takes into a socket's buffers) and
// never read hold one document, or a few, not one each: the resident memory
// they add stays under the send budget (64 MiB) and a document or two being
// written, whatever their number, and goes back once they are gone.
TEST_F(ManagementInterfaceLoadTest, ClientsThatDoNotReadHoldTheDocumentOnce) {
#ifdef UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
#endif
  const SocketAddress address = serve(150000);
  HttpClient warm(address);
  auto document = warm.get("/status");
  ASSERT_TRUE(document) << warm.error();
  const size_t before = residentBytes();
  ResidentPeak peak;
  auto stalled = statusRequests(address, 200);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // all answered
  const size_t highest = peak.stop();
  stalled.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t after = residentBytes();
  const size_t added = highest - std::min(highest, before);
  EXPECT_LT(added, (size_t{64} << 20) + 2 * document->body.size())
      << added << " bytes added, document " << document->body.size()
      << " bytes";
  EXPECT_LT(after - std::min(after, before), size_t{32} << 20);
}

// A dry run checks the address but takes no port: the address stays free
// for whoever runs the node, and is listed as asked.
TEST(ManagementInterfaceDryRunTest, BindsNothing) {
  auto configuration =
      std::make_shared<RelayConfiguration>(ConnectionManager::createDryRun());
  SocketAddress wanted;
  {
    BoundSocket probe(0);  // find a free port, then let it go
    ASSERT_GE(probe.fd, 0);
    wanted = probe.address;
  }
  ASSERT_TRUE(configuration->addManagementInterface(wanted));
  EXPECT_EQ(std::vector<SocketAddress>{wanted},
            configuration->getManagementInterfaceAddresses());
  BoundSocket after(wanted.port());
  EXPECT_GE(after.fd, 0) << "the dry run took " << wanted;

  // Also on an address that another socket holds.
  BoundSocket other(0);
  ASSERT_GE(other.fd, 0);
  EXPECT_TRUE(configuration->addManagementInterface(other.address));
  EXPECT_FALSE(configuration->addManagementInterface(SocketAddress()));
  EXPECT_EQ(2u, configuration->getCounts().managementInterfaces);

  // Both are listed as asked, in the order of the interfaces' places in
  // memory.
  std::string text;
  ASSERT_TRUE(configuration->yamlStatus(&text));
  const std::string listed =
      text.substr(text.find("\"management_interfaces\":"));
  EXPECT_THAT(listed, HasSubstr("\n  - \"" + wanted.toString() + "\"\n"));
  EXPECT_THAT(listed,
              HasSubstr("\n  - \"" + other.address.toString() + "\"\n"));
}

TEST(ManagementInterfaceCreateTest, EmptyWhenTheServerCannotBeMade) {
  RelayConfiguration configuration(ConnectionManager::create());
  EXPECT_FALSE(ManagementInterface::create(configuration, SocketAddress()));
  auto made = ManagementInterface::create(configuration, loopback(0));
  ASSERT_TRUE(made);
  EXPECT_NE(0, made->getBoundAddress().port());
  EXPECT_FALSE(
      ManagementInterface::create(configuration, made->getBoundAddress()));
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
