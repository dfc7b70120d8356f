/*
 * Tests the relay's ConnectionManager: its registries of named tcp and udp targets, thru targets
 * keyed by connection type and pattern, host name and hop limits, the status pairs it writes as
 * YAML, dry runs, structured refusals and held addresses. Most tests use the fixture's fresh
 * manager and a relay port bound to a kernel-chosen loopback port, and tests that need the port
 * assert it was created first. Refusals are checked two ways: through the Refusal out-parameter,
 * and through the log lines a LogCapture collects, usually filtered to the "relay_engine" channel.
 * Each test builds its own state, so no test depends on another's order.
 */
#include "platform/relay/connection_manager.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/testing/addresses.h"
#include "platform/common/testing/busy_port.h"
#include "platform/relay/forwards.h"
#include "platform/relay/held_address.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::address;

// Short names for the two connection types that thru-target calls take; the numbers 1 and 2 appear
// in the refusal text checked below.
constexpr RelayMessage_ConnectionType kTcp = RelayMessage_ConnectionType_TCP;
constexpr RelayMessage_ConnectionType kUdp = RelayMessage_ConnectionType_UDP;

using ::oxbow::testing::BusyPort;

// The member order matters: port_ is created from manager_, so manager_ must be declared, and
// therefore initialized, first. Port creation can fail, which is why tests that use port_ begin
// with ASSERT_TRUE(port_).
class ConnectionManagerTest : public ::testing::Test {
 protected:
  // Builds a thru target with a one-hop path and the fixture's port, so tests vary only the
  // pattern and the remote name.
  ThruTargetInfo thru(const std::string& pattern,
                      const std::string& remote = "remote") {
    return ThruTargetInfo(pattern, remote, {address("10.0.0.1:1")}, port_);
  }

  ConnectionManagerPtr manager_ = ConnectionManager::create();
  RelayPortPtr port_ = RelayPort::create(manager_, address("127.0.0.1:0"));
  // One second lies inside the sane udp timeout bounds of 1 ms to 86400 s checked further down, so
  // adds using it are never refused for their timeout.
  const Duration second_ = Duration::seconds(1);
};

// Runs a table of adds and removes and checks each call's result and its exact log output;
// successful calls and failed removals must log nothing.
TEST_F(ConnectionManagerTest, RegistryAddsRemovesAndRefuses) {
  // One sequence of operations on one manager; each row sees the effect of
  // the rows before it.
  enum Op { kAddTcp, kAddUdp, kRemoveTcp, kRemoveUdp };
  // One step: which call to make, on which name, the boolean it must return, and the single line
  // it must log, if any.
  struct Row {
    Op op;
    const char* name;
    bool expected;
    const char* line;  // the engine line, or null for none
  };
  // The empty name is accepted like any other. Removing a name that is absent returns false
  // quietly.
  const Row rows[] = {
      {kAddTcp, "db", true, nullptr},
      {kAddTcp, "db", false,
       "Refusing tcp target 'db': the name is already registered."},
      {kAddUdp, "db", true, nullptr},  // a separate name space
      {kAddUdp, "db", false,
       "Refusing udp target 'db': the name is already registered."},
      {kAddTcp, "", true, nullptr},
      {kRemoveTcp, "nope", false, nullptr},
      {kRemoveUdp, "nope", false, nullptr},
      {kRemoveTcp, "db", true, nullptr},
      {kRemoveTcp, "db", false, nullptr},
      {kAddTcp, "db", true, nullptr},  // free again after removal
      {kRemoveUdp, "db", true, nullptr},
      {kRemoveUdp, "db", false, nullptr},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row& row = rows[i];
    // Labels a failure with the index of the row that produced it.
    SCOPED_TRACE("row " + std::to_string(i));
    // A fresh capture for each row, so the comparison below sees only this row's lines.
    LogCapture log;
    bool result = false;
    switch (row.op) {
      case kAddTcp:
        result = manager_->addTcpTarget(row.name, address("10.0.0.1:80"));
        break;
      case kAddUdp:
        result =
            manager_->addUdpTarget(row.name, address("10.0.0.1:53"), second_);
        break;
      case kRemoveTcp:
        result = manager_->removeTcpTarget(row.name);
        break;
      case kRemoveUdp:
        result = manager_->removeUdpTarget(row.name);
        break;
    }
    EXPECT_EQ(row.expected, result);
    std::vector<std::string> expectedLines;
    // A null line means the row must log nothing at all, so the expected vector stays empty.
    if (row.line != nullptr) expectedLines.push_back(row.line);
    EXPECT_EQ(expectedLines, log.texts());
  }
  // Traced through the rows: tcp ends holding "" and the re-added "db", which makes 2. The udp
  // "db" was added once and removed once, which makes 0.
  EXPECT_EQ(2u, manager_->tcpTargetCount());
  EXPECT_EQ(0u, manager_->udpTargetCount());
}

// Each getter fills its out-parameters only on a hit.
TEST_F(ConnectionManagerTest, LookupsReturnWhatWasRegistered) {
  ASSERT_TRUE(manager_->addTcpTarget("db", address("10.0.0.1:5432")));
  ASSERT_TRUE(manager_->addUdpTarget("dns", address("[::1]:53"),
                                     Duration::milliseconds(250)));
  // Both outputs are reused across every call below, so a miss that wrote to them would show up as
  // changed values.
  SocketAddress found;
  Duration timeout;
  EXPECT_TRUE(manager_->getTcpTarget("db", &found));
  EXPECT_EQ(address("10.0.0.1:5432"), found);
  EXPECT_TRUE(manager_->getUdpTarget("dns", &found, &timeout));
  EXPECT_EQ(address("[::1]:53"), found);
  EXPECT_EQ(Duration::milliseconds(250), timeout);

  // Misses, including a name registered under the other kind, leave the
  // outputs untouched.
  EXPECT_FALSE(manager_->getTcpTarget("dns", &found));
  EXPECT_FALSE(manager_->getUdpTarget("db", &found, &timeout));
  // These are still the values from the successful udp lookup above.
  EXPECT_EQ(address("[::1]:53"), found);
  EXPECT_EQ(Duration::milliseconds(250), timeout);
}

TEST_F(ConnectionManagerTest, RegistryAgreesWithAModelInAnyOrder) {
  // The registry remembers where its last operation ended (names usually
  // come in ascending order); mixed orders, removals of the remembered entry
  // and re-additions must not lead it astray.  A seeded walk over a few
  // names, checked after every step against a plain map.
  const std::vector<std::string> names = {"a", "b",  "c", "d", "e",
                                          "f", "ff", "g", "",  "zz"};
  std::map<std::string, SocketAddress> model;
  // A fixed seed makes the walk repeatable, and the trace names the step and the name that
  // diverged.
  std::mt19937 random(20240601);
  SocketAddress found;
  for (int step = 0; step < 4000; ++step) {
    // "ff" sorts between "f" and "g", "" sorts first and "zz" sorts last, so steps land before,
    // between and after the other entries.
    const std::string& name = names[random() % names.size()];
    const SocketAddress value =
        SocketAddress::ipV4(0x0a000000u + static_cast<uint32_t>(step), 80);
    SCOPED_TRACE("step " + std::to_string(step) + " name '" + name + "'");
    // Add, remove and look up, each chosen at random.
    switch (random() % 3) {
      case 0: {
        // std::map::emplace reports false on a duplicate, just as the registry does, and the
        // capture swallows the refusal line that a duplicate logs.
        LogCapture quiet;
        EXPECT_EQ(model.emplace(name, value).second,
                  manager_->addTcpTarget(name, value));
        break;
      }
      case 1:
        // erase returns how many entries it removed, so 1 means the name was present and the
        // registry must report a removal too.
        EXPECT_EQ(model.erase(name) == 1, manager_->removeTcpTarget(name));
        break;
      default: {
        auto it = model.find(name);
        // ASSERT rather than EXPECT, because once presence diverges every later step would also
        // fail and hide the first cause.
        ASSERT_EQ(it != model.end(), manager_->getTcpTarget(name, &found));
        if (it != model.end()) {
          EXPECT_EQ(it->second, found);
        }
      }
    }
    // The count is checked after every step, so a lost or doubled entry is caught at the step that
    // caused it.
    ASSERT_EQ(model.size(), manager_->tcpTargetCount());
  }
  // Every name in ascending, then descending order.
  for (const auto& [name, value] : model) {
    ASSERT_TRUE(manager_->getTcpTarget(name, &found)) << name;
    EXPECT_EQ(value, found);
  }
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    EXPECT_TRUE(manager_->removeTcpTarget(it->first)) << it->first;
  }
  EXPECT_EQ(0u, manager_->tcpTargetCount());
}

// The bytes the allocator has handed out and not got back, mapped blocks
// (a pool's large ones) included.
size_t heapInUse() {
  // In glibc's mallinfo2, uordblks counts bytes in chunks in use, and hblkhd counts bytes in
  // blocks mapped separately from the heap.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A registry that shrinks to a quarter of the most it held moves what is
// left to a fresh pool: the removed entries' memory goes back (a reload
// from a large file to a small one), and what is left is found as before.
// Both ways names go: one by one as a configuration withdraws them, and in
// one step as a reload switches.
TEST(ConnectionManagerMemoryTest, ShrunkRegistryGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The check depends on glibc's arena counters, so it cannot run under a sanitizer's allocator.
  GTEST_SKIP() << "a sanitizer's allocator keeps no arena statistics";
#endif
  // Keeping 10 of 50000 falls far below the quarter threshold, so the registry must move to a
  // fresh pool.
  constexpr int kTargets = 50000;
  constexpr int kKept = 10;
  const auto name = [](int i) { return "t" + std::to_string(i); };
  // The false pass removes targets with individual calls; the true pass removes them with one
  // applyChanges batch.
  for (const bool inOneStep : {false, true}) {
    SCOPED_TRACE(inOneStep ? "in one step" : "one by one");
    auto manager = ConnectionManager::create();
    // Measured after create, so the manager's own initial allocation is not part of the growth
    // being compared.
    const size_t before = heapInUse();
    for (int i = 0; i < kTargets; ++i) {
      ASSERT_TRUE(manager->addTcpTarget(name(i), address("10.0.0.1:80")));
    }
    const size_t full = heapInUse();
    if (inOneStep) {
      // Lists every name except the first kKept in a single batch of tcp removals.
      ConnectionManager::Changes changes;
      for (int i = kKept; i < kTargets; ++i) {
        changes.tcpRemovals.push_back(name(i));
      }
      ASSERT_TRUE(manager->applyChanges(changes, nullptr));
    } else {
      for (int i = kKept; i < kTargets; ++i) {
        ASSERT_TRUE(manager->removeTcpTarget(name(i)));
      }
    }
    // Whatever remains allocated above the baseline must be under a quarter of the peak growth.
    // For example, if the full registry grew the heap by 8 MB, less than 2 MB may remain.
    EXPECT_LT(heapInUse() - before, (full - before) / 4);
    EXPECT_EQ(static_cast<size_t>(kKept), manager->tcpTargetCount());
    SocketAddress found;
    for (int i = 0; i < kKept; ++i) {
      // The kept entries survive the move to the new pool.
      EXPECT_TRUE(manager->getTcpTarget(name(i), &found)) << name(i);
    }
    // An entry that was removed must not have been carried over, and the registry must still
    // accept a new add and a removal afterwards.
    EXPECT_FALSE(manager->getTcpTarget(name(kKept), &found));
    EXPECT_TRUE(manager->addTcpTarget(name(kKept), address("10.0.0.2:80")));
    EXPECT_TRUE(manager->removeTcpTarget(name(0)));
  }
}

// A default-constructed SocketAddress counts as unset and is refused for both kinds, with one
// engine line each and nothing registered.
TEST_F(ConnectionManagerTest, UnsetAddressesAreRefused) {
  LogCapture log;
  EXPECT_FALSE(manager_->addTcpTarget("db", SocketAddress()));
  EXPECT_FALSE(manager_->addUdpTarget("dns", SocketAddress(), second_));
  EXPECT_EQ((std::vector<std::string>{
                "Refusing tcp target 'db': the address is unset.",
                "Refusing udp target 'dns': the address is unset."}),
            log.texts("relay_engine"));
  EXPECT_EQ(0u, manager_->tcpTargetCount());
  EXPECT_EQ(0u, manager_->udpTargetCount());
}

// Both bounds are inclusive. The rows place values exactly on each bound and one microsecond
// beyond it, plus zero and a negative value.
TEST_F(ConnectionManagerTest, UdpTimeoutBoundsAreInclusive) {
  EXPECT_EQ(Duration::milliseconds(1),
            ConnectionManager::getMinSaneTimeoutInterval());
  EXPECT_EQ(Duration::seconds(86400),
            ConnectionManager::getMaxSaneTimeoutInterval());
  struct Row {
    int64_t micros;
    const char* refusal;  // null when accepted
  };
  const Row rows[] = {
      {1000, nullptr},
      {86400000000, nullptr},
      {999,
       "Refusing udp target 't': the timeout 0.000999s lies outside the sane "
       "bounds 0.001s to 86400s."},
      {86400000001,
       "Refusing udp target 't': the timeout 86400.000001s lies outside the "
       "sane bounds 0.001s to 86400s."},
      {0,
       "Refusing udp target 't': the timeout 0s lies outside the sane bounds "
       "0.001s to 86400s."},
      {-1000000,
       "Refusing udp target 't': the timeout -1s lies outside the sane bounds "
       "0.001s to 86400s."},
  };
  // Durations here are built from microseconds: 1000 becomes the "0.001s" that appears in the
  // messages.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.micros);
    LogCapture log;
    const bool added = manager_->addUdpTarget("t", address("10.0.0.1:53"),
                                              Duration(row.micros));
    EXPECT_EQ(row.refusal == nullptr, added);
    if (row.refusal != nullptr) {
      EXPECT_EQ(std::vector<std::string>{row.refusal}, log.texts());
    }
    // Clears the name so the next row's add is not refused as a duplicate. On refused rows this
    // just returns false.
    manager_->removeUdpTarget("t");
  }
}

// The same pattern may be registered once per connection type. A second registration under the
// same type is refused and leaves the first record unchanged.
TEST_F(ConnectionManagerTest, ThruTargetsAreKeyedByTypeAndPattern) {
  ASSERT_TRUE(port_);
  LogCapture log;
  EXPECT_TRUE(manager_->addThruTarget(kTcp, thru("room.*", "first")));
  EXPECT_TRUE(manager_->addThruTarget(kUdp, thru("room.*", "second")));
  Refusal refusal;
  EXPECT_FALSE(
      manager_->addThruTarget(kTcp, thru("room.*", "third"), &refusal));
  EXPECT_EQ(Refusal::Argument::kPattern, refusal.argument);
  EXPECT_EQ(std::vector<std::string>{"Refusing tcp thru target 'room.*': the "
                                     "local target is already registered."},
            log.texts("relay_engine"));
  EXPECT_EQ(2u, manager_->thruTargetCount());

  // The getters return pointers into the registry itself, and these pointers are compared again
  // after a removal.
  const ThruTargetInfo* tcp = manager_->getThruTarget(kTcp, "room.*");
  const ThruTargetInfo* udp = manager_->getThruTarget(kUdp, "room.*");
  ASSERT_NE(nullptr, tcp);
  ASSERT_NE(nullptr, udp);
  EXPECT_EQ("first", tcp->remoteTarget);  // the refused record left no mark
  EXPECT_EQ("second", udp->remoteTarget);
  EXPECT_EQ("room.*", tcp->localTarget.pattern());
  EXPECT_EQ(std::vector<SocketAddress>{address("10.0.0.1:1")},
            tcp->pathToTarget);
  EXPECT_EQ(port_, tcp->relayPort);
  // getThruTarget looks up the pattern text exactly: "room" finds nothing, even though "room.*"
  // would match it.
  EXPECT_EQ(nullptr, manager_->getThruTarget(kTcp, "room"));

  EXPECT_TRUE(manager_->removeThruTarget(kTcp, "room.*"));
  EXPECT_FALSE(manager_->removeThruTarget(kTcp, "room.*"));
  EXPECT_EQ(nullptr, manager_->getThruTarget(kTcp, "room.*"));
  // Removing the tcp entry leaves the udp record at the same address, so pointers to other entries
  // stay valid.
  EXPECT_EQ(udp, manager_->getThruTarget(kUdp, "room.*"));  // not moved
  EXPECT_EQ(1u, manager_->thruTargetCount());
}

// Each bad argument is refused with a specific reason, and nothing is registered.
TEST_F(ConnectionManagerTest, BadThruTargetsAreRefusedWithTheirReason) {
  ASSERT_TRUE(port_);
  LogCapture log;
  Refusal refusal;
  EXPECT_FALSE(manager_->addThruTarget(kTcp, thru("room("), &refusal));
  EXPECT_EQ(Refusal::Argument::kPattern, refusal.argument);
  EXPECT_FALSE(manager_->addThruTarget(
      kUdp, ThruTargetInfo("lobby", "remote", {}, nullptr), &refusal));
  EXPECT_EQ(Refusal::Argument::kRelayPort, refusal.argument);
  // A type that is neither tcp nor udp is refused. This call passes no Refusal, which the
  // interface allows.
  EXPECT_FALSE(manager_->addThruTarget(
      static_cast<RelayMessage_ConnectionType>(3), thru("hall")));
  // A path address that did not parse must not become a hop.
  EXPECT_FALSE(manager_->addThruTarget(
      kTcp,
      ThruTargetInfo("stage", "remote",
                     {SocketAddress::ipV4(0x7f000001, 7000), SocketAddress()},
                     port_),
      &refusal));
  EXPECT_EQ(Refusal::Argument::kPath, refusal.argument);
  // Refusal.hop counts from zero, while the logged message counts from one: index 1 is reported as
  // "hop 2".
  EXPECT_EQ(1u, refusal.hop);
  EXPECT_EQ((std::vector<std::string>{
                "Refusing tcp thru target 'room(': the local target pattern "
                "does not compile: missing ).",
                "Refusing udp thru target 'lobby': there is no relay port.",
                "Refusing thru target 'hall': the connection type 3 is neither "
                "tcp (1) nor udp (2).",
                "Refusing tcp thru target 'stage': hop 2 of its path is "
                "unset."}),
            log.texts("relay_engine"));
  EXPECT_EQ(0u, manager_->thruTargetCount());
}

// findThruTarget tries patterns in sorted key order and returns the first one that matches the
// whole name, within the requested type only.
TEST_F(ConnectionManagerTest, FindThruTargetMatchesWholeNamesInKeyOrder) {
  ASSERT_TRUE(port_);
  ASSERT_TRUE(manager_->addThruTarget(kTcp, thru("room[0-9]+", "digits")));
  ASSERT_TRUE(manager_->addThruTarget(kTcp, thru("room.*", "any")));
  ASSERT_TRUE(manager_->addThruTarget(kUdp, thru("udp.*", "udp")));
  struct Row {
    RelayMessage_ConnectionType type;
    const char* name;
    const char* remote;  // null: no match
  };
  // "room.*" sorts first because '.' comes before '[' in ASCII, so it wins over "room[0-9]+" for
  // "room1". "xroom1" fails because the match must cover the whole name.
  const Row rows[] = {
      {kTcp, "room1", "any"},  // "room.*" sorts before "room[0-9]+"
      {kTcp, "roomx", "any"},   {kTcp, "xroom1", nullptr},
      {kTcp, "udp1", nullptr},  {kUdp, "udp1", "udp"},
      {kUdp, "room1", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ThruTargetInfo* found = manager_->findThruTarget(row.type, row.name);
    if (row.remote == nullptr) {
      EXPECT_EQ(nullptr, found);
    } else {
      ASSERT_NE(nullptr, found);
      EXPECT_EQ(row.remote, found->remoteTarget);
    }
  }
}

// A pattern run on such input must finish and report no match, rather than hang or crash.
TEST(ThruTargetInfoTest, HostileInputEndsAsNoMatch) {
  // Unbounded, these backtrack for ages or overflow the stack.
  const std::string catastrophic = std::string(100000, 'a') + "b";
  const std::string deep(1000000, 'a');
  ThruTargetInfo nested("(a+)+$", "r", {}, nullptr);
  ThruTargetInfo alternation("(a|b)*", "r", {}, nullptr);
  EXPECT_FALSE(nested.matches(catastrophic));
  EXPECT_FALSE(alternation.matches(deep));
  // The same patterns still match ordinary input, so the limits do not block normal matches.
  EXPECT_TRUE(nested.matches("aaa"));
  EXPECT_TRUE(alternation.matches("abab"));

  // The registry holds copies; they keep the limits.
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayPortPtr port = RelayPort::create(manager, address("127.0.0.1:0"));
  ASSERT_TRUE(port);
  ASSERT_TRUE(
      manager->addThruTarget(kTcp, ThruTargetInfo("(a|b)*", "r", {}, port)));
  EXPECT_EQ(nullptr, manager->findThruTarget(kTcp, deep));
  // A record copied out of the registry keeps the matching limits too.
  ThruTargetInfo copy = *manager->getThruTarget(kTcp, "(a|b)*");
  EXPECT_FALSE(copy.matches(deep));
}

// A host name must be 1 to 255 bytes long. A refused name leaves the previous one in place, and
// the log shows only its first 40 bytes followed by "...".
TEST_F(ConnectionManagerTest, HostNameLengthIsBounded) {
  // A fresh manager has no host name.
  EXPECT_EQ("", manager_->getHostName());
  LogCapture log;
  EXPECT_TRUE(manager_->setHostName(std::string(255, 'h')));
  EXPECT_EQ(std::string(255, 'h'), manager_->getHostName());
  EXPECT_FALSE(manager_->setHostName(""));
  EXPECT_FALSE(manager_->setHostName(std::string(256, 'x')));
  EXPECT_EQ(std::string(255, 'h'), manager_->getHostName());
  EXPECT_EQ(
      (std::vector<std::string>{
          "Refusing host name '': it is empty.",
          "Refusing host name '" + std::string(40, 'x') +
              "...': it is 256 bytes long, over the limit of 255 bytes."}),
      log.texts("relay_engine"));
}

// Both limits start at 8, and the setters accept 0 and values near the top of the unsigned range
// as given.
TEST_F(ConnectionManagerTest, LimitsStartAtTheirDefaults) {
  EXPECT_EQ(8u, manager_->getMaxHopsForThruConnection());
  EXPECT_EQ(8u, manager_->getMaxIncomingPathToTarget());
  manager_->setMaxHopsForThruConnection(0);
  manager_->setMaxIncomingPathToTarget(4000000000u);
  EXPECT_EQ(0u, manager_->getMaxHopsForThruConnection());
  EXPECT_EQ(4000000000u, manager_->getMaxIncomingPathToTarget());
}

// The pairs written into a map that the caller opens and closes.
YAML::Node emitPairs(const ConnectionManager& manager) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  manager.emitKeyValuePairs(&out);
  out << YAML::EndMap;
  EXPECT_TRUE(out.good()) << out.GetLastError();
  return YAML::Load(out.c_str());
}

// A fresh manager writes 5 pairs: the two limits and three target counts, which appear even at
// zero. host_name is left out while empty, and dry_run is left out for a live manager.
TEST_F(ConnectionManagerTest, StatusPairsDescribeTheManager) {
  YAML::Node fresh = emitPairs(*manager_);
  EXPECT_EQ(5u, fresh.size());
  EXPECT_FALSE(fresh["host_name"]);
  EXPECT_FALSE(fresh["dry_run"]);
  EXPECT_EQ(8u, fresh["max_hops_for_thru_connection"].as<unsigned>());
  EXPECT_EQ(8u, fresh["max_incoming_path_to_target"].as<unsigned>());
  EXPECT_EQ(0u, fresh["tcp_target_count"].as<unsigned>());

  ASSERT_TRUE(port_);
  ASSERT_TRUE(manager_->setHostName("relay-1"));
  manager_->setMaxHopsForThruConnection(3);
  manager_->setMaxIncomingPathToTarget(5);
  ASSERT_TRUE(manager_->addTcpTarget("a", address("10.0.0.1:1")));
  ASSERT_TRUE(manager_->addTcpTarget("b", address("10.0.0.1:2")));
  // Tcp and udp names are separate, so "a" registers under both kinds.
  ASSERT_TRUE(manager_->addUdpTarget("a", address("10.0.0.1:3"), second_));
  ASSERT_TRUE(manager_->addThruTarget(kTcp, thru("x")));
  // "x" under udp is distinct from "x" under tcp, so the thru count comes to 3, and host_name
  // brings the pair count to 6.
  ASSERT_TRUE(manager_->addThruTarget(kUdp, thru("x")));
  ASSERT_TRUE(manager_->addThruTarget(kUdp, thru("y")));
  YAML::Node full = emitPairs(*manager_);
  EXPECT_EQ(6u, full.size());
  EXPECT_EQ("relay-1", full["host_name"].as<std::string>());
  EXPECT_EQ(3u, full["max_hops_for_thru_connection"].as<unsigned>());
  EXPECT_EQ(5u, full["max_incoming_path_to_target"].as<unsigned>());
  EXPECT_EQ(2u, full["tcp_target_count"].as<unsigned>());
  EXPECT_EQ(1u, full["udp_target_count"].as<unsigned>());
  EXPECT_EQ(3u, full["thru_target_count"].as<unsigned>());
}

// Only a dry-run manager writes dry_run, and there it is true.
TEST(ConnectionManagerDryRunTest, SaysSoInItsStatus) {
  ConnectionManagerPtr dry = ConnectionManager::createDryRun();
  EXPECT_TRUE(dry->isDryRun());
  EXPECT_FALSE(ConnectionManager::create()->isDryRun());
  YAML::Node pairs = emitPairs(*dry);
  EXPECT_TRUE(pairs["dry_run"].as<bool>());
  // A dry run checks as a live manager does.
  LogCapture log;
  // A duplicate is refused with exactly one engine line, the same as in the live case.
  EXPECT_TRUE(dry->addTcpTarget("db", address("10.0.0.1:1")));
  EXPECT_FALSE(dry->addTcpTarget("db", address("10.0.0.1:1")));
  EXPECT_EQ(1u, log.texts("relay_engine").size());
}

// Four threads each add, look up and partly remove their own names while also writing status, so
// any data race or lost update shows as a failure or a wrong final count.
TEST(ConnectionManagerConcurrencyTest, ThreadsAddLookUpAndReport) {
  ConnectionManagerPtr manager = ConnectionManager::create();
  RelayPortPtr port = RelayPort::create(manager, address("127.0.0.1:0"));
  ASSERT_TRUE(port);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Names of the form "thread-index" never collide between threads, so every call is
        // expected to succeed.
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        SocketAddress a;
        Duration d;
        // The && chain stops at the first failing call and records one failure for the iteration.
        bool ok =
            manager->addTcpTarget(name, address("10.0.0.1:1")) &&
            manager->addUdpTarget(name, address("10.0.0.1:2"),
                                  Duration::seconds(1)) &&
            manager->addThruTarget(kTcp, ThruTargetInfo(name, "r", {}, port)) &&
            manager->getTcpTarget(name, &a) &&
            manager->getUdpTarget(name, &a, &d) &&
            manager->findThruTarget(kTcp, name) != nullptr &&
            manager->removeUdpTarget(name);
        if (!ok) ++failures;
        YAML::Emitter out;
        out << YAML::BeginMap;
        manager->emitKeyValuePairs(&out);
        out << YAML::EndMap;
        if (!out.good()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  // Each iteration keeps its tcp and thru entries and removes its udp entry, which gives 4 × 200 =
  // 800, 0 and 800.
  EXPECT_EQ(size_t{kThreads * kPerThread}, manager->tcpTargetCount());
  EXPECT_EQ(0u, manager->udpTargetCount());
  EXPECT_EQ(size_t{kThreads * kPerThread}, manager->thruTargetCount());
}

// Every refusal names the argument refused and why, so that a caller places
// the fault from the engine's word alone; each row meets its refusal for
// real (a port really in use, a name really registered).
TEST_F(ConnectionManagerTest, RefusalsNameTheArgumentAndWhy) {
  ASSERT_TRUE(port_);
  using Argument = Refusal::Argument;
  using Reason = Refusal::Reason;
  // Each BusyPort holds an address of the given socket type, so binding to that address fails as
  // unavailable.
  BusyPort busyTcp(SOCK_STREAM);
  BusyPort busyUdp(SOCK_DGRAM);
  ASSERT_TRUE(busyTcp.ok() && busyUdp.ok());
  ASSERT_TRUE(manager_->addTcpTarget("db", address("10.0.0.1:1")));
  ASSERT_TRUE(manager_->addUdpTarget("dns", address("10.0.0.1:1"), second_));
  // These pre-registrations make "db", "dns" and the pattern "room" taken for the rows below.
  ASSERT_TRUE(manager_->addThruTarget(kTcp, thru("room")));
  const SocketAddress to = address("10.0.0.2:2");
  struct Row {
    const char* what;
    std::function<bool(Refusal*)> operation;
    Argument argument;
    Reason reason;
  };
  const Row rows[] = {
      {"tcp target, unset address",
       [&](Refusal* r) { return manager_->addTcpTarget("x", {}, r); },
       Argument::kAddress, Reason::kUnset},
      {"tcp target, name taken",
       [&](Refusal* r) {
         return manager_->addTcpTarget("db", address("10.0.0.3:3"), r);
       },
       Argument::kName, Reason::kTaken},
      {"tcp target check, name taken",
       [&](Refusal* r) {
         // The check path with NameRule::kFree refuses a taken name the same way the add does.
         return manager_->checkTcpTarget("db", address("10.0.0.3:3"),
                                         ConnectionManager::NameRule::kFree, r);
       },
       Argument::kName, Reason::kTaken},
      {"udp target, unset address",
       [&](Refusal* r) { return manager_->addUdpTarget("x", {}, second_, r); },
       Argument::kAddress, Reason::kUnset},
      {"udp target, timeout out of bounds",
       [&](Refusal* r) {
         return manager_->addUdpTarget("x", to, Duration::seconds(0), r);
       },
       Argument::kTimeout, Reason::kInvalid},
      {"udp target, name taken",
       [&](Refusal* r) {
         return manager_->addUdpTarget("dns", to, second_, r);
       },
       Argument::kName, Reason::kTaken},
      {"thru target, pattern does not compile",
       [&](Refusal* r) { return manager_->addThruTarget(kTcp, thru("("), r); },
       Argument::kPattern, Reason::kInvalid},
      {"thru target, local target taken",
       [&](Refusal* r) {
         return manager_->addThruTarget(kTcp, thru("room"), r);
       },
       Argument::kPattern, Reason::kTaken},
      {"relay port, unset address",
       [&](Refusal* r) { return !!RelayPort::create(manager_, {}, r); },
       Argument::kAddress, Reason::kUnset},
      {"relay port, address in use",
       [&](Refusal* r) {
         return !!RelayPort::create(manager_, busyTcp.address(), r);
       },
       Argument::kAddress, Reason::kUnavailable},
      {"tcp forward, from in use",
       [&](Refusal* r) {
         return !!TcpForward::create(manager_, port_, busyTcp.address(), to,
                                     "db", 8, r);
       },
       Argument::kFrom, Reason::kUnavailable},
      {"udp forward, from in use",
       [&](Refusal* r) {
         return !!UdpForward::create(manager_, port_, busyUdp.address(), to,
                                     "dns", r);
       },
       Argument::kFrom, Reason::kUnavailable},
      {"udp forward, empty target name",
       [&](Refusal* r) {
         return !!UdpForward::create(manager_, port_, address("127.0.0.1:0"),
                                     to, "", r);
       },
       Argument::kTargetName, Reason::kUnset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log;
    Refusal refusal;
    EXPECT_FALSE(row.operation(&refusal));
    EXPECT_EQ(row.argument, refusal.argument);
    EXPECT_EQ(row.reason, refusal.reason);
    // Each refusal also logs exactly one engine line.
    EXPECT_EQ(1u, log.texts("relay_engine").size());
  }
}

// The manager's held addresses: sockets bound live (a second hold shares
// the socket), claims in a dry run (refused as the bind would be), and
// nothing for a server that binds its own address live.
TEST(HeldAddressTest, LiveBindsDryClaimsAndOwnServersBindThemselves) {
  using Socket = ConnectionManager::HoldRequest::Socket;
  BusyPort busy(SOCK_STREAM);
  ASSERT_TRUE(busy.ok());
  struct Row {
    bool dryRun;
    Socket socket;
    bool bindsSocket;  // fd() >= 0
    bool ownerBinds;
  };
  const Row rows[] = {
      {false, Socket::kTcpListener, true, false},
      {false, Socket::kUdp, true, false},
      {false, Socket::kOwnServer, false, true},
      {true, Socket::kTcpListener, false, false},
      {true, Socket::kUdp, false, false},
      {true, Socket::kOwnServer, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.dryRun ? "dry " : "live ") +
                 std::to_string(static_cast<int>(row.socket)));
    ConnectionManagerPtr manager = row.dryRun
                                       ? ConnectionManager::createDryRun()
                                       : ConnectionManager::create();
    HeldAddress held;
    std::string error;
    ASSERT_TRUE(manager->holdAddress({row.socket, address("127.0.0.1:0"), 4},
                                     &held, &error))
        << error;
    // A live tcp listener or udp hold binds a socket. An own-server hold and every dry-run hold
    // bind nothing.
    EXPECT_EQ(row.bindsSocket, held.fd() >= 0);
    EXPECT_EQ(row.ownerBinds, held.ownerBinds());
    if (row.bindsSocket) {
      // Asking for port 0 lets the kernel pick a port, and the held record reports that chosen
      // port.
      EXPECT_NE(0, held.bound().port());  // the port the kernel gave
      HeldAddress second;
      // Sharing yields a second descriptor bound to the same address.
      ASSERT_TRUE(held.share(&second, &error));
      EXPECT_NE(held.fd(), second.fd());
      EXPECT_EQ(held.bound(), second.bound());
    }
    // A fixed address held twice: a clash live (the bind) and dry (the claim).
    const SocketAddress fixed =
        row.dryRun ? address("127.0.0.1:7000") : busy.address();
    HeldAddress first;
    HeldAddress again;
    // The live clash is checked only for the tcp listener, because the busy socket is a stream
    // socket.
    if (row.dryRun || row.socket == Socket::kTcpListener) {
      if (row.dryRun) {
        ASSERT_TRUE(
            manager->holdAddress({row.socket, fixed, 4}, &first, &error));
      }
      // Cleared so the message compared below comes from the second hold only.
      error.clear();
      EXPECT_FALSE(
          manager->holdAddress({row.socket, fixed, 4}, &again, &error));
      EXPECT_EQ(row.dryRun ? "claimed already by another entry (dry run)"
                           : "bind failed: Address already in use",
                error);
    }
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
