// A program's own reload (beginReplacement, the usual operations,
// commitReplacement) used as a careless or hostile program would: staged
// twice, staged from a staged one, committed after the program let go of
// the live one, refused operations mid-way, commits racing status documents
// and each other, a dry run, and very large replacements.  Every loop is
// bounded by a count and a deadline.  Also run under AddressSanitizer and
// ThreadSanitizer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/busy_port.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "relay/relay_configuration.h"
#include "relay/relay_configuration_internal.h"

namespace oxbow {
namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using Argument = Refusal::Argument;
using Reason = Refusal::Reason;
using ::oxbow::testing::connectTo;

constexpr auto kDeadline = std::chrono::seconds(60);
#if defined(__SANITIZE_THREAD__)
constexpr int kManyTargets = 10000;
#else
constexpr int kManyTargets = 100000;
#endif

const SocketAddress kAnyLoopbackPort = SocketAddress::ipV4(INADDR_LOOPBACK, 0);

SocketAddress target(int i) {
  return SocketAddress::ipV4(0x0A000000 | static_cast<uint32_t>(i), 80);
}

// A live configuration with one relay port, targets "t0".."t<n-1>" and a
// management interface on a loopback port.
RelayConfigurationPtr makeLive(const ConnectionManagerPtr& manager, int n = 2) {
  auto live = std::make_shared<RelayConfiguration>(manager);
  EXPECT_TRUE(live->addRelayPort("main", kAnyLoopbackPort));
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(live->addTcpTarget("t" + std::to_string(i), target(i)));
  }
  EXPECT_TRUE(live->addManagementInterface(kAnyLoopbackPort));
  return live;
}

TEST(ProgramReloadAttackTest, AStagedConfigurationCannotBeStagedAgain) {
  // Staged from a staged one, the second would take the first's unregistered
  // targets for registered ones, and its commit would leave the engine
  // without them while the real live one stayed in charge.
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = makeLive(manager);
  RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->addTcpTarget("t0", target(0)));
  ASSERT_TRUE(next->addTcpTarget("fresh", target(7)));
  EXPECT_FALSE(RelayConfiguration::beginReplacement(next));

  // Once committed it is live, and can be replaced in turn.
  ASSERT_TRUE(next->commitReplacement());
  SocketAddress address;
  EXPECT_TRUE(manager->getTcpTarget("fresh", &address));
  EXPECT_FALSE(manager->getTcpTarget("t1", &address));
  RelayConfigurationPtr after = RelayConfiguration::beginReplacement(next);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->commitReplacement());
  EXPECT_EQ(0u, manager->tcpTargetCount());
}

TEST(ProgramReloadAttackTest, CommitAfterTheProgramLetGoOfTheLiveOne) {
  // The staged configuration keeps the live one until its commit; the
  // retired one then withdraws nothing when it finally goes.
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationPtr next;
  std::weak_ptr<RelayConfiguration> gone;
  {
    RelayConfigurationPtr live = makeLive(manager, 3);
    gone = live;
    next = RelayConfiguration::beginReplacement(live);
  }
  ASSERT_TRUE(next);
  EXPECT_FALSE(gone.expired());
  ASSERT_TRUE(next->addTcpTarget("t1", target(1)));
  ASSERT_TRUE(next->addManagementInterface(kAnyLoopbackPort));
  ReloadSummary summary;
  ASSERT_TRUE(next->commitReplacement(&summary));
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(1u, manager->tcpTargetCount());
  EXPECT_EQ(3u, summary.removed);  // t0, t2 and the relay port
  EXPECT_EQ(1u, next->getCounts().managementInterfaces);
  const SocketAddress interface = next->getManagementInterfaceAddresses().at(0);
  testing::HttpClient client(interface, std::chrono::seconds(10));
  const auto reply = client.get("/status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(200, reply->status);
  EXPECT_NE(std::string::npos, reply->body.find("\"t1\": \"10.0.0.1:80\""))
      << reply->body;
  EXPECT_FALSE(next->commitReplacement());  // once only
}

TEST(ProgramReloadAttackTest, RefusedOperationsLeaveTheStagedOneUsable) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = makeLive(manager);
  auto other = std::make_shared<RelayConfiguration>(manager);
  ASSERT_TRUE(other->addTcpTarget("others", target(9)));
  testing::BusyPort busyTcp;
  ASSERT_TRUE(busyTcp.ok());
  RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  ASSERT_TRUE(next);
  RelayPortPtr main = next->getAnyRelayPort();
  ASSERT_TRUE(main);
  ASSERT_TRUE(next->addTcpTarget("t0", target(0)));

  struct Case {
    const char* name;
    std::function<bool(Refusal*)> operation;
    Argument argument;
    Reason reason;
  };
  const std::vector<Case> cases = {
      {"relay port on a busy address",
       [&](Refusal* r) {
         return next->addRelayPort("x", busyTcp.address(), r);
       },
       Argument::kAddress, Reason::kUnavailable},
      {"interface on a busy address",
       [&](Refusal* r) {
         return next->addManagementInterface(busyTcp.address(), r);
       },
       Argument::kAddress, Reason::kUnavailable},
      {"forward from a busy address",
       [&](Refusal* r) {
         return next->addTcpForward(main, busyTcp.address(), target(1), "t0",
                                    16, r);
       },
       Argument::kFrom, Reason::kUnavailable},
      {"forward without a relay port",
       [&](Refusal* r) {
         return next->addTcpForward(nullptr, kAnyLoopbackPort, target(1), "t0",
                                    16, r);
       },
       Argument::kRelayPort, Reason::kNone},
      {"target staged twice",
       [&](Refusal* r) { return next->addTcpTarget("t0", target(3), r); },
       Argument::kName, Reason::kTaken},
      {"target another configuration holds",
       [&](Refusal* r) { return next->addTcpTarget("others", target(3), r); },
       Argument::kName, Reason::kTaken},
      {"target with an unset address",
       [&](Refusal* r) { return next->addTcpTarget("u", SocketAddress(), r); },
       Argument::kAddress, Reason::kUnset},
      {"udp target with a zero timeout",
       [&](Refusal* r) {
         return next->addUdpTarget("u", target(4), Duration::seconds(0), r);
       },
       Argument::kTimeout, Reason::kInvalid},
      {"thru target without a relay port",
       [&](Refusal* r) {
         return next->addThruTarget(false, "room", "far", {target(5)}, nullptr,
                                    r);
       },
       Argument::kRelayPort, Reason::kNone},
      {"host name too long",
       [&](Refusal*) { return next->setHostName(std::string(300, 'h')); },
       Argument::kNone, Reason::kNone},
  };
  for (const Case& c : cases) {
    Refusal refusal;
    EXPECT_FALSE(c.operation(&refusal)) << c.name;
    EXPECT_EQ(c.argument, refusal.argument) << c.name;
    EXPECT_EQ(c.reason, refusal.reason) << c.name;
  }
  // Nothing refused reached the engine, and the rest commits.
  EXPECT_EQ(3u, manager->tcpTargetCount());
  ReloadSummary summary;
  ASSERT_TRUE(next->commitReplacement(&summary));
  EXPECT_EQ(2u, manager->tcpTargetCount());  // t0 and others
  const RelayConfiguration::Counts counts = next->getCounts();
  EXPECT_EQ(1u, counts.relayPorts);
  EXPECT_EQ(1u, counts.tcpTargets);
  EXPECT_EQ(0u, counts.tcpForwards);
  EXPECT_EQ(0u, counts.managementInterfaces);
}

TEST(ProgramReloadAttackTest, ARefusedPortNameDoesNotUseUpALivePort) {
  // A second port under a name already staged is refused; the live port it
  // asked for stays to be taken over under its own name.
  ConnectionManagerPtr manager = ConnectionManager::create();
  auto live = std::make_shared<RelayConfiguration>(manager);
  SocketAddress b;  // a port asked for by number: taken over by it
  {
    testing::BusyPort free;
    b = free.address();
  }
  ASSERT_TRUE(live->addRelayPort("a", kAnyLoopbackPort));
  ASSERT_TRUE(live->addRelayPort("b", b));
  const RelayPortPtr livePortB = live->getRelayPort("b");
  RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->addRelayPort("a", kAnyLoopbackPort));
  EXPECT_FALSE(next->addRelayPort("a", b));
  Refusal refusal;
  EXPECT_TRUE(next->addRelayPort("b", b, &refusal))
      << static_cast<int>(refusal.argument);
  EXPECT_EQ(livePortB, next->getRelayPort("b"));
  ASSERT_TRUE(next->commitReplacement());
}

TEST(ProgramReloadAttackTest, AForwardOnASharedSocketOutlivesTheOther) {
  // A forward whose target changes is a new forward on a second descriptor
  // of the live one's socket: either may go first, the other still listens.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed, live dropped" : "staged one dropped");
    ConnectionManagerPtr manager = ConnectionManager::create();
    SocketAddress from;
    {
      testing::BusyPort free;
      from = free.address();
    }
    auto live = std::make_shared<RelayConfiguration>(manager);
    ASSERT_TRUE(live->addTcpTarget("t0", target(0)));
    ASSERT_TRUE(live->addTcpForward(live->getAnyRelayPort(), from, target(1),
                                    "t0", 16));
    RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->addTcpTarget("t0", target(0)));
    ASSERT_TRUE(next->addTcpForward(next->getAnyRelayPort(), from, target(2),
                                    "t0", 16));
    if (commit) {
      ASSERT_TRUE(next->commitReplacement());
      live.reset();
    } else {
      next.reset();
    }
    EXPECT_EQ(0, connectTo(from));
    next.reset();
    live.reset();
    EXPECT_EQ(ECONNREFUSED, connectTo(from));
  }
}

TEST(ProgramReloadAttackTest, DroppedMidwayClosesOnlyWhatItMade) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = makeLive(manager);
  const SocketAddress interface = live->getManagementInterfaceAddresses()[0];
  const SocketAddress main = live->getRelayPortAddresses().at("main");
  SocketAddress port;
  SocketAddress fresh;
  {
    RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->addRelayPort("main", kAnyLoopbackPort));
    ASSERT_TRUE(next->addRelayPort("new", kAnyLoopbackPort));
    ASSERT_TRUE(next->addManagementInterface(kAnyLoopbackPort));
    ASSERT_TRUE(next->addManagementInterface(kAnyLoopbackPort));  // new
    ASSERT_TRUE(next->addTcpTarget("t0", target(0)));
    ASSERT_TRUE(next->addTcpForward(next->getRelayPort("new"), kAnyLoopbackPort,
                                    target(1), "t0", 16));
    port = next->getRelayPortAddresses().at("new");
    for (const SocketAddress& address :
         next->getManagementInterfaceAddresses()) {
      if (address != interface) fresh = address;
    }
    ASSERT_TRUE(fresh.isSet());
    EXPECT_EQ(0, connectTo(port));
  }
  EXPECT_EQ(ECONNREFUSED, connectTo(port));
  EXPECT_EQ(ECONNREFUSED, connectTo(fresh));
  EXPECT_EQ(0, connectTo(main));
  testing::HttpClient client(interface, std::chrono::seconds(10));
  const auto reply = client.get("/status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(200, reply->status);
  EXPECT_EQ(2u, manager->tcpTargetCount());
}

TEST(ProgramReloadAttackTest, DryRunCommitPassesClaimsOn) {
  // On a dry-run manager the addresses are claims: what the replacement
  // takes over stays claimed, what it drops is free again after the commit.
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  const SocketAddress kept = SocketAddress::ipV4(INADDR_LOOPBACK, 42001);
  const SocketAddress dropped = SocketAddress::ipV4(INADDR_LOOPBACK, 42002);
  auto live = std::make_shared<RelayConfiguration>(manager);
  ASSERT_TRUE(live->addRelayPort("kept", kept));
  ASSERT_TRUE(live->addRelayPort("dropped", dropped));
  ASSERT_TRUE(live->addTcpTarget("t0", target(0)));
  ASSERT_TRUE(live->addTcpForward(live->getRelayPort("kept"),
                                  SocketAddress::ipV4(INADDR_LOOPBACK, 42003),
                                  target(1), "t0", 16));

  RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->addRelayPort("kept", kept));
  // A port elsewhere whose address a live forward holds is refused.
  Refusal refusal;
  EXPECT_FALSE(next->addRelayPort(
      "clash", SocketAddress::ipV4(INADDR_LOOPBACK, 42003), &refusal));
  EXPECT_EQ(Reason::kUnavailable, refusal.reason);
  // The forward changes its target: a new forward on the shared claim.
  ASSERT_TRUE(next->addTcpTarget("t0", target(0)));
  ASSERT_TRUE(next->addTcpForward(next->getRelayPort("kept"),
                                  SocketAddress::ipV4(INADDR_LOOPBACK, 42003),
                                  target(2), "t0", 16));
  ReloadSummary summary;
  ASSERT_TRUE(next->commitReplacement(&summary));
  EXPECT_EQ(2u, summary.removed);  // the dropped port and the old forward
  live.reset();

  // The dropped address is claimable again; the kept ones are not.
  auto probe = std::make_shared<RelayConfiguration>(manager);
  EXPECT_TRUE(probe->addRelayPort("again", dropped));
  EXPECT_FALSE(probe->addRelayPort("twice", kept));
  EXPECT_FALSE(probe->addTcpForward(probe->getRelayPort("again"),
                                    SocketAddress::ipV4(INADDR_LOOPBACK, 42003),
                                    target(1), "t0", 16));
  std::string document;
  ASSERT_TRUE(next->yamlStatus(&document));
  EXPECT_NE(std::string::npos, document.find("\"dry_run\": true")) << document;
}

TEST(ProgramReloadAttackTest, CommitsRaceStatusDocumentsAndEachOther) {
  // Reloads from two threads at once on the same live configuration, while
  // a third takes status documents from the interface and the library.
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationConstPtr first = makeLive(manager);
  const SocketAddress interface = first->getManagementInterfaceAddresses()[0];
  std::mutex liveMutex;
  RelayConfigurationConstPtr live = first;  // under liveMutex
  first.reset();
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::atomic<int> badPages{0};
  std::thread reader([&] {
    const auto end = Clock::now() + kDeadline;
    for (int i = 0; i < 2000 && !stop && Clock::now() < end; ++i) {
      RelayConfigurationConstPtr now;
      {
        std::lock_guard<std::mutex> lock(liveMutex);
        now = live;
      }
      std::string document;
      if (!now->yamlStatus(&document)) ++badPages;
      testing::HttpClient client(interface, std::chrono::seconds(10));
      const auto reply = client.get("/status");
      if (!reply || reply->status != 200 ||
          reply->body.find("\"t0\": \"10.0.0.0:80\"") == std::string::npos) {
        ++badPages;
      }
      ++pages;
    }
  });
  std::atomic<int> commits{0};
  std::atomic<int> refused{0};
  const auto reload = [&](int round, int self) {
    RelayConfigurationConstPtr base;
    {
      std::lock_guard<std::mutex> lock(liveMutex);
      base = live;
    }
    RelayConfigurationPtr next = RelayConfiguration::beginReplacement(base);
    if (!next) {
      ++refused;  // `base` was replaced before the begin
      return;
    }
    EXPECT_TRUE(next->addRelayPort("main", kAnyLoopbackPort));
    EXPECT_TRUE(next->addTcpTarget("t0", target(0)));
    EXPECT_TRUE(next->addTcpTarget(
        "r" + std::to_string(round) + "-" + std::to_string(self),
        target(self)));
    EXPECT_TRUE(next->addManagementInterface(kAnyLoopbackPort));
    // The commits themselves race; only one of those begun from `base`
    // can win, and it alone moves `live` on.
    if (!next->commitReplacement()) {
      ++refused;
      return;
    }
    ++commits;
    std::lock_guard<std::mutex> lock(liveMutex);
    EXPECT_EQ(base, live);
    live = next;
  };
  constexpr int kRounds = 40;
  const auto end = Clock::now() + kDeadline;
  for (int round = 0; round < kRounds && Clock::now() < end; ++round) {
    std::thread other([&] { reload(round, 1); });
    reload(round, 2);
    other.join();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(0, badPages);
  EXPECT_GT(pages, 0);
  EXPECT_GE(commits, 1);
  // A reload begun from a configuration that the other replaced meanwhile
  // is refused; the engine holds exactly what the last winner staged.
  EXPECT_EQ(commits + refused, 2 * kRounds);
  std::lock_guard<std::mutex> lock(liveMutex);
  EXPECT_EQ(2u, manager->tcpTargetCount());
  EXPECT_EQ(live->getCounts().tcpTargets, manager->tcpTargetCount());
}

TEST(ProgramReloadAttackTest, HugeReplacementsDroppedAndCommitted) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = makeLive(manager, kManyTargets);
  const auto stage = [&](int shift) {
    RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
    EXPECT_TRUE(next);
    for (int i = 0; i < kManyTargets; ++i) {
      EXPECT_TRUE(next->addTcpTarget("t" + std::to_string(i + shift),
                                     target(i % 2 == 0 ? i : i + 1)));
    }
    return next;
  };
  stage(0).reset();  // dropped
  EXPECT_EQ(static_cast<size_t>(kManyTargets), manager->tcpTargetCount());
  EXPECT_FALSE(RelayConfigurationInternal::isRetired(*live));

  RelayConfigurationPtr next = stage(kManyTargets / 2);
  ReloadSummary summary;
  ASSERT_TRUE(next->commitReplacement(&summary));
  // Half the names are new; the relay port and the interface go too.
  EXPECT_EQ(static_cast<size_t>(kManyTargets / 2 + 2), summary.removed);
  EXPECT_EQ(static_cast<size_t>(kManyTargets / 2), summary.added);
  EXPECT_EQ(ReloadSummary::kMaxNamedItems, summary.removedItems.size());
  EXPECT_EQ(static_cast<size_t>(kManyTargets), manager->tcpTargetCount());
  live = next;
  next.reset();
  live.reset();
  EXPECT_EQ(0u, manager->tcpTargetCount());
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
