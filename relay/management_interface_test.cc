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

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/common/socket_address.h"
#include "platform/common/strings.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using HttpClient = ::oxbow::testing::HttpClient;

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kPlain[] = "text/plain; charset=utf-8";

SocketAddress loopback(uint16_t port) {
  return SocketAddress::ipV4(INADDR_LOOPBACK, port);
}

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
  auto result = client->get("/x", {{"Host", "a&b'c"}});
  ASSERT_TRUE(result) << client->error();
  EXPECT_EQ(
      "Unknown page: http://a&amp;b&#39;c/x<br><a href=\"/\">Go to "
      "main page</a>",
      result->body);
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

  std::string text;
  ASSERT_TRUE(configuration->yamlStatus(&text));
  // The interfaces are listed in the order of their set (by address in
  // memory): either may come first.
  EXPECT_THAT(text, HasSubstr("\"management_interfaces\":\n  - \""));
  EXPECT_THAT(text, HasSubstr("  - \"" + wanted.toString() + "\"\n"));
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
