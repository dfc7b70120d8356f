/*
 * Tests RelayPort::create on live and dry-run managers: live ports are checked by connecting to
 * them and reading socket options, refusals by the relay_engine log lines, and a dry run by
 * whether a second port on the same address is refused.
 */
#include "platform/relay/relay_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/testing/addresses.h"
#include "platform/common/testing/busy_port.h"
#include "platform/common/testing/socket_options.h"
#include "platform/relay/connection_manager.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::address;
using ::oxbow::testing::intOption;

// True when a TCP connection to `address` is accepted by the kernel.
bool canConnect(const SocketAddress& address) {
  int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(fd, address.sockaddrPtr(), address.sockaddrLength()) == 0;
  close(fd);
  return ok;
}

using ::oxbow::testing::BusyPort;

TEST(RelayPortTest, EphemeralPortIsReportedAndReallyListening) {
  RelayPortPtr port =
      RelayPort::create(ConnectionManager::create(), address("127.0.0.1:0"));
  ASSERT_TRUE(port);
  const SocketAddress& bound = port->getBoundAddress();
  EXPECT_TRUE(bound.isV4());
  EXPECT_NE(0, bound.port());
  // Only the port differs from what was asked: port 0 became the kernel's choice, the host stays
  // 127.0.0.1.
  EXPECT_EQ(address("127.0.0.1:0").withPort(bound.port()), bound);
  EXPECT_TRUE(canConnect(bound));

  // Sockets come from openTcpListener: close-on-exec, SO_REUSEADDR on and SO_REUSEPORT off, so a
  // port already in use is refused.
  EXPECT_NE(0, fcntl(port->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(1, intOption(port->fd(), SOL_SOCKET, SO_REUSEADDR));
  EXPECT_EQ(0, intOption(port->fd(), SOL_SOCKET, SO_REUSEPORT));
}

TEST(RelayPortTest, AnyAddressPortZeroGivesAnEphemeralPort) {
  RelayPortPtr port =
      RelayPort::create(ConnectionManager::create(), SocketAddress::ipV4(0, 0));
  ASSERT_TRUE(port);
  EXPECT_NE(0, port->getBoundAddress().port());
  // Bound to the any address, so the port is reached through the loopback.
  EXPECT_TRUE(canConnect(
      address("127.0.0.1:0").withPort(port->getBoundAddress().port())));
}

TEST(RelayPortTest, Ipv6PortIsV6Only) {
  RelayPortPtr port =
      RelayPort::create(ConnectionManager::create(), address("[::1]:0"));
  // create() returns empty when ::1 cannot be bound, which is taken to mean the host lacks IPv6.
  if (!port) GTEST_SKIP() << "no IPv6 loopback on this host";
  EXPECT_TRUE(port->getBoundAddress().isV6());
  // IPV6_V6ONLY is set on every IPv6 socket, so it does not also take IPv4 connections.
  EXPECT_EQ(1, intOption(port->fd(), IPPROTO_IPV6, IPV6_V6ONLY));
  EXPECT_TRUE(canConnect(port->getBoundAddress()));
}

TEST(RelayPortTest, PortInUseIsRefusedWithItsReason) {
  BusyPort occupier;
  const std::string where = occupier.address().toString();
  LogCapture log;
  EXPECT_FALSE(
      RelayPort::create(ConnectionManager::create(), occupier.address()));
  // The text joins RelayPort's "Refusing relay port on %s: %s." with socket_util's "bind failed:
  // <errno text>".
  EXPECT_EQ(std::vector<std::string>{"Refusing relay port on " + where +
                                     ": bind failed: Address already in use."},
            log.texts("relay_engine"));
  // Exactly one record, at level 2, from the one refusal.
  ASSERT_EQ(1u, log.records().size());
  EXPECT_EQ(2, log.records()[0].level);
}

TEST(RelayPortTest, BadArgumentsAreRefusedLiveAndDry) {
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "live");
    ConnectionManagerPtr manager =
        dry ? ConnectionManager::createDryRun() : ConnectionManager::create();
    LogCapture log;
    EXPECT_FALSE(RelayPort::create(manager, SocketAddress()));
    EXPECT_FALSE(RelayPort::create(nullptr, address("127.0.0.1:0")));
    // The unset address is caught before the manager is looked at, and the null manager after the
    // address check, so each call gives its own line in both modes.
    EXPECT_EQ((std::vector<std::string>{
                  "Refusing relay port: the address is unset.",
                  "Refusing relay port on 127.0.0.1:0: there is no connection "
                  "manager."}),
              log.texts("relay_engine"));
  }
}

TEST(RelayPortTest, DryRunBindsNothing) {
  BusyPort occupier;
  ConnectionManagerPtr dry = ConnectionManager::createDryRun();
  LogCapture log;
  // A port that another process holds: a dry run does not see it.
  RelayPortPtr first = RelayPort::create(dry, occupier.address());
  ASSERT_TRUE(first);
  EXPECT_EQ(-1, first->fd());
  EXPECT_EQ(occupier.address(), first->getBoundAddress());
  // No log line: the dry-run create succeeded.
  EXPECT_TRUE(log.texts().empty());
  // But it holds the address against a second port, as a live one would,
  // until it goes; a dry run says so without a bind it never made.
  EXPECT_FALSE(RelayPort::create(dry, occupier.address()));
  EXPECT_EQ(std::vector<std::string>{"Refusing relay port on " +
                                     occupier.address().toString() +
                                     ": claimed already by another entry (dry "
                                     "run)."},
            log.texts());
  first.reset();
  // Dropping the first port gives its claim back, so the address is free again.
  EXPECT_TRUE(RelayPort::create(dry, occupier.address()));

  // Port 0 stays 0: nothing was bound to learn a number from.  It is never
  // held.
  RelayPortPtr any = RelayPort::create(dry, address("127.0.0.1:0"));
  ASSERT_TRUE(any);
  EXPECT_EQ(0, any->getBoundAddress().port());
  // A second port-0 port succeeds, as no claim was made for the first.
  EXPECT_TRUE(RelayPort::create(dry, address("127.0.0.1:0")));
}

TEST(RelayPortTest, SecondLivePortOnTheSameAddressFails) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayPortPtr first = RelayPort::create(manager, address("127.0.0.1:0"));
  ASSERT_TRUE(first);
  LogCapture log;
  // The live bind of the first port's real address fails, with one log line.
  EXPECT_FALSE(RelayPort::create(manager, first->getBoundAddress()));
  EXPECT_EQ(1u, log.texts("relay_engine").size());
}

TEST(RelayPortTest, DestructionReleasesThePort) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayPortPtr port = RelayPort::create(manager, address("127.0.0.1:0"));
  ASSERT_TRUE(port);
  const SocketAddress bound = port->getBoundAddress();
  port.reset();
  // Dropping the last RelayPortPtr closes the socket, so the address refuses connections and can
  // be bound again.
  EXPECT_FALSE(canConnect(bound));
  EXPECT_TRUE(RelayPort::create(manager, bound));
}

TEST(RelayPortTest, StatusIsOneMapWithTheBoundAddress) {
  RelayPortPtr port =
      RelayPort::create(ConnectionManager::create(), address("127.0.0.1:0"));
  ASSERT_TRUE(port);
  YAML::Emitter out;
  // The port's map is written as a value inside an outer map, and a key after it checks that
  // emitStatus closed its own map.
  out << YAML::BeginMap << YAML::Key << "p" << YAML::Value;
  port->emitStatus(&out);
  out << YAML::Key << "after" << YAML::Value << 1 << YAML::EndMap;
  ASSERT_TRUE(out.good()) << out.GetLastError();

  YAML::Node root = YAML::Load(out.c_str());
  ASSERT_TRUE(root["p"].IsMap());
  // One pair only, as visitStatus gives just the address.
  EXPECT_EQ(1u, root["p"].size());
  EXPECT_EQ(port->getBoundAddress().toString(),
            root["p"]["address"].as<std::string>());
  EXPECT_EQ(1, root["after"].as<int>());
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
