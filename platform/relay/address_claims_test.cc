// A dry run's address claims against the kernel of the machine that runs
// the test: for each pair of sockets, a second claim is refused exactly
// when the kernel refuses the second bind.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"

namespace oxbow {
namespace relay {
namespace {

constexpr RelayMessage_ConnectionType kTcp = RelayMessage_ConnectionType_TCP;
constexpr RelayMessage_ConnectionType kUdp = RelayMessage_ConnectionType_UDP;

// A socket as the engine and the management server make them: TCP with
// SO_REUSEADDR and listening, UDP without options; `v6Only` sets
// IPV6_V6ONLY on an IPv6 socket either way.
struct Socket {
  RelayMessage_ConnectionType transport;
  const char* address;  // without a port
  bool v6Only;

  SocketAddress on(uint16_t port) const {
    const std::string text = std::string(address);
    const bool v6 = text.find(':') != std::string::npos;
    return SocketAddress::ip(
        (v6 ? "[" + text + "]" : text) + ":" + std::to_string(port),
        SocketAddress::kSilent);
  }
};

// Opens `socket` on `port`: the descriptor, or -1 with the errno in *error.
int open(const Socket& socket, uint16_t port, int* error) {
  const SocketAddress address = socket.on(port);
  const int type = socket.transport == kTcp ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(address.family(), type | SOCK_CLOEXEC, 0);
  int one = 1;
  int v6Only = socket.v6Only ? 1 : 0;
  const bool ok =
      fd >= 0 &&
      (!address.isV6() || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only,
                                       sizeof(v6Only)) == 0) &&
      (type != SOCK_STREAM ||
       ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0) &&
      ::bind(fd, address.sockaddrPtr(), address.sockaddrLength()) == 0 &&
      (type != SOCK_STREAM || ::listen(fd, 4) == 0);
  *error = ok ? 0 : errno;
  if (!ok && fd >= 0) ::close(fd);
  return ok ? fd : -1;
}

// The port the kernel gave `fd`.
uint16_t portOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage),
                                     length)
      .port();
}

bool haveIpv6() {
  int error = 0;
  const int fd = open({kTcp, "::1", true}, 0, &error);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(AddressClaimsTest, RefuseWhatTheKernelRefuses) {
  struct Case {
    Socket first;
    Socket second;
  };
  const std::vector<Case> cases = {
      {{kTcp, "127.0.0.1", true}, {kTcp, "127.0.0.1", true}},
      {{kTcp, "0.0.0.0", true}, {kTcp, "127.0.0.1", true}},
      {{kTcp, "127.0.0.1", true}, {kTcp, "0.0.0.0", true}},
      {{kTcp, "127.0.0.1", true}, {kTcp, "127.0.0.2", true}},
      {{kTcp, "127.0.0.1", true}, {kUdp, "127.0.0.1", true}},
      {{kUdp, "0.0.0.0", true}, {kTcp, "0.0.0.0", true}},
      {{kUdp, "127.0.0.1", true}, {kUdp, "127.0.0.1", true}},
      {{kUdp, "0.0.0.0", true}, {kUdp, "127.0.0.1", true}},
      {{kUdp, "127.0.0.1", true}, {kUdp, "0.0.0.0", true}},
      {{kUdp, "127.0.0.1", true}, {kUdp, "127.0.0.2", true}},
      // IPv6-only sockets stay in IPv6; others also take IPv4.
      {{kTcp, "::1", true}, {kTcp, "::1", true}},
      {{kTcp, "::", true}, {kTcp, "::1", true}},
      {{kTcp, "::1", true}, {kTcp, "::", true}},
      {{kTcp, "::", true}, {kTcp, "0.0.0.0", true}},
      {{kTcp, "0.0.0.0", true}, {kTcp, "::", true}},
      {{kTcp, "::", false}, {kTcp, "127.0.0.1", true}},
      {{kTcp, "127.0.0.1", true}, {kTcp, "::", false}},
      {{kTcp, "::", false}, {kTcp, "::1", true}},
      {{kTcp, "::1", false}, {kTcp, "127.0.0.1", true}},
      {{kTcp, "::ffff:127.0.0.1", false}, {kTcp, "127.0.0.1", true}},
      {{kTcp, "0.0.0.0", true}, {kTcp, "::ffff:127.0.0.1", false}},
      {{kTcp, "::ffff:127.0.0.1", false}, {kTcp, "::", true}},
      {{kTcp, "::ffff:127.0.0.1", false}, {kTcp, "::", false}},
      {{kTcp, "::ffff:127.0.0.1", false}, {kTcp, "::1", false}},
      {{kTcp, "::", false}, {kUdp, "::", true}},
      {{kUdp, "::", true}, {kUdp, "::1", true}},
      {{kUdp, "::", true}, {kUdp, "0.0.0.0", true}},
  };
  const bool ipv6 = haveIpv6();
  for (const Case& c : cases) {
    const std::string row =
        std::string(c.first.address) + (c.first.v6Only ? "" : " (dual)") +
        (c.first.transport == kTcp ? " tcp, then " : " udp, then ") +
        c.second.address + (c.second.v6Only ? "" : " (dual)") +
        (c.second.transport == kTcp ? " tcp" : " udp");
    SCOPED_TRACE(row);
    const bool v6 = c.first.on(0).isV6() || c.second.on(0).isV6();
    if (v6 && !ipv6) continue;
    // Other processes may hold the second socket's port by chance (an
    // outgoing connection's local port, say), which only ever adds a
    // refusal: the kernel's answer is "free" if any of a few ports is.
    int error = 0;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int first = open(c.first, 0, &error);
      ASSERT_GE(first, 0) << std::strerror(error);
      port = portOf(first);
      const int second = open(c.second, port, &error);
      ::close(first);
      if (second >= 0) ::close(second);
      ASSERT_TRUE(error == 0 || error == EADDRINUSE) << std::strerror(error);
      if (error == 0) break;
    }

    ConnectionManagerPtr dry = ConnectionManager::createDryRun();
    AddressClaimPtr held;
    AddressClaimPtr again;
    ASSERT_EQ(0, dry->claimAddress(c.first.transport, c.first.on(port),
                                   c.first.v6Only, &held));
    EXPECT_TRUE(held);
    EXPECT_EQ(error, dry->claimAddress(c.second.transport, c.second.on(port),
                                       c.second.v6Only, &again))
        << "the kernel says: " << (error ? std::strerror(error) : "free");
    EXPECT_EQ(error == 0, again != nullptr);
    // Once the first claim goes, the second always gets the address.
    held.reset();
    again.reset();
    EXPECT_EQ(0, dry->claimAddress(c.second.transport, c.second.on(port),
                                   c.second.v6Only, &again));
  }
}

TEST(AddressClaimsTest, PortZeroAndLiveManagersClaimNothing) {
  ConnectionManagerPtr dry = ConnectionManager::createDryRun();
  AddressClaimPtr first;
  AddressClaimPtr second;
  EXPECT_EQ(0,
            dry->claimAddress(
                kTcp, SocketAddress::ip("127.0.0.1:0", SocketAddress::kSilent),
                true, &first));
  EXPECT_EQ(0, dry->claimAddress(
                   kTcp, SocketAddress::ip("0.0.0.0:0", SocketAddress::kSilent),
                   true, &second));
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(0, dry->claimAddress(kTcp, SocketAddress(), true, &first));
  EXPECT_FALSE(first);

  ConnectionManagerPtr live = ConnectionManager::create();
  const SocketAddress fixed =
      SocketAddress::ip("127.0.0.1:1", SocketAddress::kSilent);
  EXPECT_EQ(0, live->claimAddress(kTcp, fixed, true, &first));
  EXPECT_EQ(0, live->claimAddress(kTcp, fixed, true, &second));
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
}

TEST(AddressClaimsTest, ManagersClaimApartAndAClaimOutlivesItsManager) {
  const SocketAddress address =
      SocketAddress::ip("127.0.0.1:17000", SocketAddress::kSilent);
  ConnectionManagerPtr one = ConnectionManager::createDryRun();
  ConnectionManagerPtr other = ConnectionManager::createDryRun();
  AddressClaimPtr held;
  AddressClaimPtr elsewhere;
  ASSERT_EQ(0, one->claimAddress(kTcp, address, true, &held));
  EXPECT_EQ(0, other->claimAddress(kTcp, address, true, &elsewhere));
  one.reset();
  held.reset();  // gives the address back to a registry that the claim kept
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
