// RelayConfiguration on a real connection manager: relay ports, settings,
// targets, forwards and what destruction withdraws.

#include "relay/relay_configuration.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/common/assertion.h"
#include "platform/common/log_capture.h"
#include "platform/common/testing/addresses.h"
#include "platform/common/testing/busy_port.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::loopback;

using ::oxbow::testing::BusyPort;

// Records the assertions raised while it lives, instead of logging them.
class AssertionRecorder {
 public:
  // The handler it replaces is kept in previous_ so that the destructor can put it back, so
  // recorders nest and unwind in reverse order.
  AssertionRecorder() {
    previous_ = setAssertionHandler(
        [this](const char*, int, const char* function, const char* text) {
          texts_.push_back(text);
          functions_.push_back(function);
          // After recording, the handler returns false; the tests below rely on the code going on
          // past a recorded assertion, since one destructor can raise two in a row.
          return false;
        });
  }
  ~AssertionRecorder() { setAssertionHandler(previous_); }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<std::string>& functions() const { return functions_; }

 private:
  AssertionHandler previous_;
  std::vector<std::string> texts_;
  std::vector<std::string> functions_;
};

// Each test gets a fresh manager and configuration; config is shared so a test can reset it,
// running the destructor mid-test, and then inspect the manager, which outlives it.
class RelayConfigurationTest : public ::testing::Test {
 protected:
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationPtr config = std::make_shared<RelayConfiguration>(manager);
};

// The second port binds its own ephemeral loopback port, but "main" is taken, so the call is false
// and the first port and the count of one stay.
TEST_F(RelayConfigurationTest, DuplicateRelayPortNameKeepsTheFirstPort) {
  ASSERT_TRUE(config->addRelayPort("main", loopback(0)));
  RelayPortPtr first = config->getRelayPort("main");
  ASSERT_TRUE(first);
  EXPECT_FALSE(config->addRelayPort("main", loopback(0)));
  EXPECT_EQ(first, config->getRelayPort("main"));
  EXPECT_EQ(1u, config->getCounts().relayPorts);
}

// Because BusyPort's address is already in use, only an engine refusal could produce the single
// relay_engine log line, proving the engine is asked before the taken name is noticed.
TEST_F(RelayConfigurationTest, DuplicateNameStillAsksTheEngine) {
  // The engine is asked before the name is looked up: a duplicate name on a
  // busy address is refused by the engine, which says so.
  BusyPort busy;
  ASSERT_TRUE(config->addRelayPort("main", loopback(0)));
  LogCapture capture;
  EXPECT_FALSE(config->addRelayPort("main", busy.address()));
  EXPECT_EQ(1u, capture.texts("relay_engine").size());
}

// A refused port leaves neither a name nor a count behind.
TEST_F(RelayConfigurationTest, RelayPortOnBusyAddressIsRefused) {
  BusyPort busy;
  LogCapture capture;
  EXPECT_FALSE(config->addRelayPort("main", busy.address()));
  EXPECT_FALSE(config->getRelayPort("main"));
  EXPECT_EQ(0u, config->getCounts().relayPorts);
  EXPECT_EQ(1u, capture.texts("relay_engine").size());
}

// Names compare as strings, so "alpha" wins over "zulu" whatever the order of adding.
TEST_F(RelayConfigurationTest, AnyRelayPortPrefersTheSmallestName) {
  ASSERT_TRUE(config->addRelayPort("zulu", loopback(0)));
  ASSERT_TRUE(config->addRelayPort("alpha", loopback(0)));
  EXPECT_EQ(config->getRelayPort("alpha"), config->getAnyRelayPort());
  EXPECT_EQ(2u, config->getCounts().relayPorts);  // no ephemeral port made
}

TEST_F(RelayConfigurationTest, AnyRelayPortMakesOneEphemeralPortAndKeepsIt) {
  RelayPortPtr any = config->getAnyRelayPort();
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->getBoundAddress().isV4());
  EXPECT_NE(0, any->getBoundAddress().port());
  EXPECT_EQ(any, config->getAnyRelayPort());
  ASSERT_TRUE(config->addRelayPort("alpha", loopback(0)));
  EXPECT_EQ(any, config->getAnyRelayPort());
  EXPECT_FALSE(config->getRelayPort(""));  // the anonymous port has no name
}

// Both limits are tried at the ends of unsigned int's range, 0 and 4294967295, and arrive
// unchanged; only the host name can be refused, and the capture absorbs whatever the manager logs
// for the empty one.
TEST_F(RelayConfigurationTest, LimitsAndHostNameGoToTheConnectionManager) {
  EXPECT_TRUE(config->setMaxHopsForThruConnection(0));
  EXPECT_EQ(0u, manager->getMaxHopsForThruConnection());
  EXPECT_TRUE(config->setMaxIncomingPathToTarget(4294967295u));
  EXPECT_EQ(4294967295u, manager->getMaxIncomingPathToTarget());
  EXPECT_TRUE(config->setHostName("relay-a"));
  EXPECT_EQ("relay-a", manager->getHostName());
  LogCapture capture;
  EXPECT_FALSE(config->setHostName(""));  // the manager's verdict
}

// The same pattern "room.*" as TCP and as UDP makes two thru targets, so thru targets are told
// apart by kind as well as pattern; destruction must then withdraw all four registrations without
// raising any assertion.
TEST_F(RelayConfigurationTest, TargetsAreRegisteredAndWithdrawnOnDestruction) {
  RelayPortPtr port = config->getAnyRelayPort();
  ASSERT_TRUE(config->addTcpTarget("db", loopback(5432)));
  ASSERT_TRUE(
      config->addUdpTarget("db", loopback(5433), Duration::seconds(30)));
  ASSERT_TRUE(config->addThruTarget(false, "room.*", "r", {}, port));
  ASSERT_TRUE(config->addThruTarget(true, "room.*", "r", {loopback(1)}, port));
  EXPECT_EQ(1u, manager->tcpTargetCount());
  EXPECT_EQ(1u, manager->udpTargetCount());
  EXPECT_EQ(2u, manager->thruTargetCount());
  SocketAddress address;
  ASSERT_TRUE(manager->getTcpTarget("db", &address));
  EXPECT_EQ(loopback(5432), address);
  ASSERT_TRUE(
      manager->getThruTarget(RelayMessage_ConnectionType_UDP, "room.*"));

  AssertionRecorder assertions;
  config.reset();
  EXPECT_EQ(0u, manager->tcpTargetCount());
  EXPECT_EQ(0u, manager->udpTargetCount());
  EXPECT_EQ(0u, manager->thruTargetCount());
  EXPECT_TRUE(assertions.texts().empty());
}

// "taken" belongs to the manager and the empty address is refused, so the configuration remembers
// neither and its destructor must leave the manager's own target in place.
TEST_F(RelayConfigurationTest, RefusedTargetIsNotRemembered) {
  ASSERT_TRUE(manager->addTcpTarget("taken", loopback(1)));
  LogCapture capture;
  EXPECT_FALSE(config->addTcpTarget("taken", loopback(2)));
  EXPECT_FALSE(
      config->addUdpTarget("bad", SocketAddress(), Duration::seconds(1)));
  EXPECT_EQ(0u, config->getCounts().tcpTargets);
  EXPECT_EQ(0u, config->getCounts().udpTargets);
  config.reset();  // must not withdraw the manager's own "taken"
  SocketAddress address;
  EXPECT_TRUE(manager->getTcpTarget("taken", &address));
  EXPECT_EQ(loopback(1), address);
}

// A repeat of kind and pattern is refused, and so is "b(", an unbalanced group; the remote target
// "\\0" is stored verbatim and the port pointer is the one passed.
TEST_F(RelayConfigurationTest, ThruTargetsAreKeyedByKindAndPattern) {
  RelayPortPtr port = config->getAnyRelayPort();
  LogCapture capture;
  EXPECT_TRUE(config->addThruTarget(false, "a", "\\0", {}, port));
  EXPECT_TRUE(config->addThruTarget(true, "a", "\\0", {}, port));
  EXPECT_FALSE(config->addThruTarget(true, "a", "\\0", {}, port));
  EXPECT_FALSE(config->addThruTarget(false, "b(", "\\0", {}, port));
  EXPECT_EQ(2u, config->getCounts().thruTargets);
  const ThruTargetInfo* tcp =
      manager->getThruTarget(RelayMessage_ConnectionType_TCP, "a");
  ASSERT_TRUE(tcp);
  EXPECT_EQ("a", tcp->localTarget.pattern());
  EXPECT_EQ("\\0", tcp->remoteTarget);
  EXPECT_EQ(port, tcp->relayPort);
}

// All three checks for an empty port come before any engine call, so not one log record appears
// and no thru target is registered.
TEST_F(RelayConfigurationTest, EmptyRelayPortIsRefusedBeforeTheEngine) {
  LogCapture capture;
  EXPECT_FALSE(config->addThruTarget(false, "a", "b", {}, RelayPortPtr()));
  EXPECT_FALSE(config->addTcpForward(RelayPortPtr(), loopback(0), loopback(1),
                                     "web", 10));
  EXPECT_FALSE(
      config->addUdpForward(RelayPortPtr(), loopback(0), loopback(1), "web"));
  EXPECT_TRUE(capture.records().empty());  // the engine was never called
  EXPECT_EQ(0u, manager->thruTargetCount());
}

// Each loopback(0) binds its own ephemeral port, so two forwards with identical arguments both
// succeed and are held as two.
TEST_F(RelayConfigurationTest, IdenticalForwardsAreHeldTwice) {
  RelayPortPtr port = config->getAnyRelayPort();
  EXPECT_TRUE(
      config->addTcpForward(port, loopback(0), loopback(80), "web", 10));
  EXPECT_TRUE(
      config->addTcpForward(port, loopback(0), loopback(80), "web", 10));
  EXPECT_TRUE(config->addUdpForward(port, loopback(0), loopback(53), "dns"));
  EXPECT_EQ(2u, config->getCounts().tcpForwards);
  EXPECT_EQ(1u, config->getCounts().udpForwards);
}

// A busy TCP address and an empty UDP address are each refused by the engine, one log line each,
// and neither forward is counted.
TEST_F(RelayConfigurationTest, RefusedForwardLeavesNothingBehind) {
  RelayPortPtr port = config->getAnyRelayPort();
  BusyPort busy;
  LogCapture capture;
  EXPECT_FALSE(
      config->addTcpForward(port, busy.address(), loopback(80), "web", 10));
  EXPECT_FALSE(
      config->addUdpForward(port, SocketAddress(), loopback(53), "dns"));
  EXPECT_EQ(0u, config->getCounts().tcpForwards);
  EXPECT_EQ(0u, config->getCounts().udpForwards);
  EXPECT_EQ(2u, capture.texts("relay_engine").size());
}

// The configuration still holds the key "db", so its insertion fails and raises "inserted", yet
// the call is true and the count stays one; destruction removes "db" once, and that succeeds
// because the manager holds it again.
TEST_F(RelayConfigurationTest, KeyAddedTwiceRaisesInsertedAndIsRemovedOnce) {
  // The manager forgot the target behind the configuration's back, so it
  // accepts the name again while the configuration still remembers it.
  ASSERT_TRUE(config->addTcpTarget("db", loopback(1)));
  ASSERT_TRUE(manager->removeTcpTarget("db"));
  AssertionRecorder assertions;
  EXPECT_TRUE(config->addTcpTarget("db", loopback(2)));
  ASSERT_EQ(1u, assertions.texts().size());
  EXPECT_EQ("Assertion failed: inserted", assertions.texts()[0]);
  EXPECT_EQ(1u, config->getCounts().tcpTargets);
  config.reset();
  EXPECT_EQ(1u, assertions.texts().size());  // removed once, successfully
  EXPECT_EQ(0u, manager->tcpTargetCount());
}

// "a" and the UDP thru key "d" are gone from the manager, so their removals fail, raising
// "success" twice from within ~RelayConfiguration, while "b" and "c" are still withdrawn, leaving
// zero targets.
TEST_F(RelayConfigurationTest, FailedRemovalRaisesSuccessAndTheWalkGoesOn) {
  RelayPortPtr port = config->getAnyRelayPort();
  ASSERT_TRUE(config->addTcpTarget("a", loopback(1)));
  ASSERT_TRUE(config->addTcpTarget("b", loopback(2)));
  ASSERT_TRUE(config->addUdpTarget("c", loopback(3), Duration::seconds(1)));
  ASSERT_TRUE(config->addThruTarget(true, "d", "", {}, port));
  ASSERT_TRUE(manager->removeTcpTarget("a"));
  ASSERT_TRUE(manager->removeThruTarget(RelayMessage_ConnectionType_UDP, "d"));
  AssertionRecorder assertions;
  config.reset();
  EXPECT_EQ(std::vector<std::string>(
                {"Assertion failed: success", "Assertion failed: success"}),
            assertions.texts());
  EXPECT_NE(std::string::npos,
            assertions.functions()[0].find("~RelayConfiguration"));
  EXPECT_EQ(0u, manager->tcpTargetCount());
  EXPECT_EQ(0u, manager->udpTargetCount());
}

// Dropping the configuration closes its port, so the exact address it was bound to can be bound
// again by a new configuration on the same manager.
TEST_F(RelayConfigurationTest,
       PortsAndForwardsAreReleasedWithTheConfiguration) {
  ASSERT_TRUE(config->addRelayPort("main", loopback(0)));
  SocketAddress bound = config->getRelayPort("main")->getBoundAddress();
  config.reset();
  // The port is free again: a new configuration can bind it.
  auto again = std::make_shared<RelayConfiguration>(manager);
  EXPECT_TRUE(again->addRelayPort("main", bound));
}

// A dry-run manager binds no sockets, so another process's busy address is accepted; the second
// port on that address is still refused, and the port reports the requested address as bound.
TEST(RelayConfigurationDryRunTest, DryRunBindsNothing) {
  BusyPort busy;
  auto config =
      std::make_shared<RelayConfiguration>(ConnectionManager::createDryRun());
  // Another process's port is not seen; this configuration's own is.
  EXPECT_TRUE(config->addRelayPort("main", busy.address()));
  EXPECT_FALSE(config->addRelayPort("again", busy.address()));
  EXPECT_EQ(busy.address(), config->getRelayPort("main")->getBoundAddress());
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
