/*
 * Tests the forward factories against a live manager, which binds real loopback sockets, and a
 * dry-run manager, which only claims addresses. Each test makes a relay port on an ephemeral
 * loopback port and then creates forwards. It checks their sockets through socket options, by
 * sending traffic, or by trying to bind the same address again. Refusals are checked through the
 * Refusal value and the lines captured on the "relay_engine" channel. The status test parses the
 * emitted YAML back.
 */
#include "platform/relay/forwards.h"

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
#include "platform/relay/relay_port.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::address;
using ::oxbow::testing::intOption;

using ::oxbow::testing::BusyPort;

// True when a socket of `type` can be bound to `address` right now.
bool canBind(int type, const SocketAddress& address) {
  // Only the result of bind matters. The probe socket is closed at once so that it does not keep
  // the address itself.
  int fd = socket(address.family(), type | SOCK_CLOEXEC, 0);
  bool ok = bind(fd, address.sockaddrPtr(), address.sockaddrLength()) == 0;
  close(fd);
  return ok;
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = RelayPort::create(manager_, address("127.0.0.1:0"));
    ASSERT_TRUE(port_);
  }

  // The fixture's manager is live, so its forwards bind real sockets. to_ is only stored and
  // reported, never connected to.
  ConnectionManagerPtr manager_ = ConnectionManager::create();
  RelayPortPtr port_;
  const SocketAddress to_ = address("10.0.0.2:5432");
};

TEST_F(ForwardTest, TcpForwardListensOnAnEphemeralPort) {
  // Port 0 asks for an ephemeral port, so getFrom() must show a nonzero port that a client can
  // connect to.
  TcpForwardPtr forward = TcpForward::create(
      manager_, port_, address("127.0.0.1:0"), to_, "db", 16);
  ASSERT_TRUE(forward);
  const SocketAddress from = forward->getFrom();
  ASSERT_NE(0, from.port());
  EXPECT_EQ(to_, forward->getTo());
  EXPECT_EQ("db", forward->getTargetName());
  EXPECT_EQ(16, forward->getAcceptBacklog());
  EXPECT_EQ(port_, forward->getRelayPort());
  EXPECT_NE(0, fcntl(forward->fd(), F_GETFD) & FD_CLOEXEC);
  // SO_ACCEPTCONN shows the socket is listening. The TCP listener has SO_REUSEADDR set but not
  // SO_REUSEPORT.
  EXPECT_EQ(1, intOption(forward->fd(), SOL_SOCKET, SO_ACCEPTCONN));
  EXPECT_EQ(1, intOption(forward->fd(), SOL_SOCKET, SO_REUSEADDR));
  EXPECT_EQ(0, intOption(forward->fd(), SOL_SOCKET, SO_REUSEPORT));

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect succeeds before anything calls accept, because a listening socket completes
  // connections into its backlog queue.
  EXPECT_EQ(0, connect(client, from.sockaddrPtr(), from.sockaddrLength()));
  close(client);
}

TEST_F(ForwardTest, NonPositiveBacklogIsPassedOnAsGiven) {
  // Neither 0 nor -1 is refused or changed: the getter returns them as given, and the socket still
  // listens.
  for (int backlog : {0, -1}) {
    SCOPED_TRACE(backlog);
    TcpForwardPtr forward = TcpForward::create(
        manager_, port_, address("127.0.0.1:0"), to_, "db", backlog);
    ASSERT_TRUE(forward);
    EXPECT_EQ(backlog, forward->getAcceptBacklog());
    EXPECT_EQ(1, intOption(forward->fd(), SOL_SOCKET, SO_ACCEPTCONN));
  }
}

TEST_F(ForwardTest, UdpForwardBindsAnEphemeralPort) {
  UdpForwardPtr forward =
      UdpForward::create(manager_, port_, address("127.0.0.1:0"), to_, "dns");
  ASSERT_TRUE(forward);
  const SocketAddress from = forward->getFrom();
  ASSERT_NE(0, from.port());
  EXPECT_NE(0, fcntl(forward->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(SOCK_DGRAM, intOption(forward->fd(), SOL_SOCKET, SO_TYPE));
  // Unlike the TCP listener, the UDP socket is bound without SO_REUSEADDR.
  EXPECT_EQ(0, intOption(forward->fd(), SOL_SOCKET, SO_REUSEADDR));

  // A datagram sent to the reported address arrives on the forward's socket.
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(4, sendto(client, "ping", 4, 0, from.sockaddrPtr(),
                      from.sockaddrLength()));
  char buffer[8];
  // The datagram waits in the socket's receive queue, since the forward itself reads nothing.
  EXPECT_EQ(4, recv(forward->fd(), buffer, sizeof(buffer), 0));
  close(client);
}

TEST_F(ForwardTest, PortsInUseAreRefusedWithTheirReason) {
  // Each BusyPort keeps a bound socket of its type, so a live bind of the same address fails.
  BusyPort tcpHolder(SOCK_STREAM);
  BusyPort udpHolder(SOCK_DGRAM);
  ASSERT_TRUE(tcpHolder.ok());
  ASSERT_TRUE(udpHolder.ok());
  const SocketAddress& tcpBusy = tcpHolder.address();
  const SocketAddress& udpBusy = udpHolder.address();
  LogCapture log;
  Refusal tcp;
  Refusal udp;
  EXPECT_FALSE(
      TcpForward::create(manager_, port_, tcpBusy, to_, "db", 8, &tcp));
  EXPECT_FALSE(UdpForward::create(manager_, port_, udpBusy, to_, "dns", &udp));
  EXPECT_EQ(Refusal::Argument::kFrom, tcp.argument);
  EXPECT_EQ(Refusal::Argument::kFrom, udp.argument);
  // The text after the colon is the manager's bind error, and both refusals fall on the from
  // argument.
  EXPECT_EQ((std::vector<std::string>{
                "Refusing tcp forward from " + tcpBusy.toString() +
                    " to 'db': bind failed: Address already in use.",
                "Refusing udp forward from " + udpBusy.toString() +
                    " to 'dns': bind failed: Address already in use."}),
            log.texts("relay_engine"));
}

TEST_F(ForwardTest, BadArgumentsAreRefusedLiveAndDry) {
  using Argument = Refusal::Argument;
  // Each case is valid up to the check it targets, so the logged reason names that check. In the
  // target-name case the addresses are "bad" as well but are never reached.
  struct Case {
    bool noManager;
    bool noPort;
    const char* from;
    const char* to;
    const char* target;
    const char* reason;
    Argument refused;
  };
  const Case cases[] = {
      {true, false, "127.0.0.1:0", "10.0.0.2:1", "t",
       "there is no connection manager", Argument::kNone},
      {false, true, "127.0.0.1:0", "10.0.0.2:1", "t", "there is no relay port",
       Argument::kRelayPort},
      // The target name is checked before the addresses.
      {false, false, "bad", "bad", "", "the target name is empty",
       Argument::kTargetName},
      {false, false, "bad", "bad", "t", "the from address is unset",
       Argument::kFrom},
      {false, false, "127.0.0.1:0", "bad", "t", "the to address is unset",
       Argument::kTo},
  };
  for (bool dry : {false, true}) {
    ConnectionManagerPtr manager =
        dry ? ConnectionManager::createDryRun() : ConnectionManager::create();
    RelayPortPtr port = RelayPort::create(manager, address("127.0.0.1:0"));
    ASSERT_TRUE(port);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dry ? "dry: " : "live: ") + c.reason);
      // A null manager leads to a refusal that names no argument, which is kNone.
      ConnectionManagerPtr m = c.noManager ? nullptr : manager;
      RelayPortPtr p = c.noPort ? nullptr : port;
      // The expected line prints the from address as address() parses it, so "bad" appears as that
      // unset address's text.
      const std::string tail = std::string(" forward from ") +
                               address(c.from).toString() + " to '" + c.target +
                               "': " + c.reason + ".";
      LogCapture log;
      Refusal tcp;
      Refusal udp;
      EXPECT_FALSE(TcpForward::create(m, p, address(c.from), address(c.to),
                                      c.target, 8, &tcp));
      EXPECT_FALSE(UdpForward::create(m, p, address(c.from), address(c.to),
                                      c.target, &udp));
      EXPECT_EQ((std::vector<std::string>{"Refusing tcp" + tail,
                                          "Refusing udp" + tail}),
                log.texts("relay_engine"));
      EXPECT_EQ(c.refused, tcp.argument);
      EXPECT_EQ(c.refused, udp.argument);
    }
  }
}

// A port that is busy on the host does not stop a dry run, because nothing is bound. fd() is -1,
// and getFrom() equals the requested address.
TEST(ForwardDryRunTest, BindsNothing) {
  ConnectionManagerPtr dry = ConnectionManager::createDryRun();
  RelayPortPtr port = RelayPort::create(dry, address("127.0.0.1:0"));
  ASSERT_TRUE(port);
  BusyPort holder(SOCK_STREAM);
  ASSERT_TRUE(holder.ok());
  const SocketAddress& busy = holder.address();
  LogCapture log;
  // tcp and udp are declared inside the loop, so each pass destroys its forwards before the next
  // pass creates them again on the same address.
  for (int i = 0; i < 2; ++i) {
    TcpForwardPtr tcp =
        TcpForward::create(dry, port, busy, address("10.0.0.2:1"), "db", 8);
    UdpForwardPtr udp =
        UdpForward::create(dry, port, busy, address("10.0.0.2:1"), "dns");
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(udp);
    EXPECT_EQ(-1, tcp->fd());
    EXPECT_EQ(-1, udp->fd());
    EXPECT_EQ(busy, tcp->getFrom());
  }
  // A successful create writes nothing to the log.
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(ForwardTest, SecondLiveForwardOnTheSameAddressFails) {
  TcpForwardPtr tcp =
      TcpForward::create(manager_, port_, address("127.0.0.1:0"), to_, "db", 8);
  UdpForwardPtr udp =
      UdpForward::create(manager_, port_, address("127.0.0.1:0"), to_, "dns");
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(udp);
  // The bound addresses of the first forwards, ephemeral ports included, cannot be taken by a
  // second live forward.
  EXPECT_FALSE(
      TcpForward::create(manager_, port_, tcp->getFrom(), to_, "db", 8));
  EXPECT_FALSE(UdpForward::create(manager_, port_, udp->getFrom(), to_, "dns"));
}

TEST_F(ForwardTest, ForwardKeepsItsRelayPortAndClosesItsSocket) {
  TcpForwardPtr tcp =
      TcpForward::create(manager_, port_, address("127.0.0.1:0"), to_, "db", 8);
  UdpForwardPtr udp =
      UdpForward::create(manager_, port_, address("127.0.0.1:0"), to_, "dns");
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(udp);
  const SocketAddress relayAddress = port_->getBoundAddress();
  const SocketAddress tcpFrom = tcp->getFrom();
  const SocketAddress udpFrom = udp->getFrom();

  // Once the test drops its own pointers, the forwards are the only owners left of the relay port
  // and manager, so the relay port's address must stay bound.
  port_.reset();
  manager_.reset();
  EXPECT_FALSE(canBind(SOCK_STREAM, relayAddress));  // still held
  EXPECT_FALSE(canBind(SOCK_STREAM, tcpFrom));
  EXPECT_FALSE(canBind(SOCK_DGRAM, udpFrom));

  // Destroying the forwards closes their sockets and releases the last references, so all three
  // addresses can be bound again.
  tcp.reset();
  udp.reset();
  EXPECT_TRUE(canBind(SOCK_STREAM, relayAddress));
  EXPECT_TRUE(canBind(SOCK_STREAM, tcpFrom));
  EXPECT_TRUE(canBind(SOCK_DGRAM, udpFrom));
}

TEST_F(ForwardTest, StatusIsOneMapPerForward) {
  TcpForwardPtr tcp = TcpForward::create(manager_, port_,
                                         address("127.0.0.1:0"), to_, "db", 32);
  UdpForwardPtr udp =
      UdpForward::create(manager_, port_, address("127.0.0.1:0"), to_, "dns");
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(udp);
  YAML::Emitter out;
  // Both nodes are written into one sequence, which parses back as a list of two maps.
  out << YAML::BeginSeq;
  tcp->emitStatus(&out);
  udp->emitStatus(&out);
  out << YAML::EndSeq;
  ASSERT_TRUE(out.good()) << out.GetLastError();

  YAML::Node root = YAML::Load(out.c_str());
  ASSERT_EQ(2u, root.size());
  const YAML::Node t = root[0];
  // The TCP map has five keys: the four common ones plus accept_backlog. The UDP map below has
  // only the four.
  ASSERT_EQ(5u, t.size());
  EXPECT_EQ(tcp->getFrom().toString(), t["from"].as<std::string>());
  EXPECT_EQ("10.0.0.2:5432", t["to"].as<std::string>());
  EXPECT_EQ("db", t["target"].as<std::string>());
  EXPECT_EQ(port_->getBoundAddress().toString(),
            t["relay_port"].as<std::string>());
  EXPECT_EQ(32, t["accept_backlog"].as<int>());
  const YAML::Node u = root[1];
  ASSERT_EQ(4u, u.size());
  EXPECT_EQ(udp->getFrom().toString(), u["from"].as<std::string>());
  EXPECT_EQ("10.0.0.2:5432", u["to"].as<std::string>());
  EXPECT_EQ("dns", u["target"].as<std::string>());
  EXPECT_EQ(port_->getBoundAddress().toString(),
            u["relay_port"].as<std::string>());
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
