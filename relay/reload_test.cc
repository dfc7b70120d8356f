// Reloading a live configuration in place: what is kept, what changes, and
// that a rejected document changes nothing.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/busy_port.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "relay/relay_configuration.h"
#include "relay/relay_configuration_internal.h"
#include "relay/testing/status.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::BusyPort;
using ::oxbow::testing::statusOf;

// Every section; "127.0.0.1:0" names an ephemeral port, and a reload keeps
// the socket of an address that the new file names again.
const std::string kBase =
    "host_name: relay-a\n"
    "max_hops_for_thru_connection: 3\n"
    "relay_ports: {main: 127.0.0.1:0, backup: 127.0.0.1:0}\n"
    "tcp_targets: {db: 10.0.0.5:5432, web: 10.0.0.8:80}\n"
    "udp_targets:\n"
    "  media: {target: 10.0.0.7:5004, timeout: 30s}\n"
    "tcp_forwards:\n"
    "  - {from: 127.0.0.1:0, to: web@10.0.0.8:80, via: main}\n"
    "udp_forwards:\n"
    "  - {from: 127.0.0.1:0, to: media@10.0.0.7:5004}\n"
    "thru_targets:\n"
    "  - {local_target: 'room[0-9]+', type: tcp, via: backup}\n"
    "management_interfaces: [127.0.0.1:0]\n";

// The status page of the interface on `address`, over a new connection;
// status 0 when there was no reply.
testing::HttpReply fetchStatus(const SocketAddress& address) {
  // A new client, and so a new connection, for every call: a socket the reload closed then shows
  // as no reply instead of hiding behind a kept-alive connection.
  testing::HttpClient client(address, std::chrono::seconds(10));
  return client.get("/status").value_or(testing::HttpReply());
}

// `text` with the line that begins with `prefix` replaced by `line`.
std::string withLine(const std::string& text, const std::string& prefix,
                     const std::string& line) {
  // Searching for "\n" + prefix matches only at the start of a line. On a miss, npos + 1 wraps to
  // 0, so the text's first line is the one replaced; kBase's first line, host_name, is reached
  // only that way. Example: withLine("a: 1\nb: 2\nc: 3\n", "b", "b: 9") gives begin 5, end 9 and
  // "a: 1\nb: 9\nc: 3\n".
  const size_t begin = text.find("\n" + prefix) + 1;
  // substr(end) keeps the old line's newline, so an empty `line` leaves a blank line behind, which
  // the reader accepts.
  const size_t end = text.find('\n', begin);
  return text.substr(0, begin) + line + text.substr(end);
}

// The returned pointer is compared across reloads: the same RelayPort object in both
// configurations shows that the socket was kept and not bound again.
RelayPortPtr portOf(const RelayConfigurationConstPtr& config,
                    const std::string& name) {
  return std::const_pointer_cast<RelayConfiguration>(config)->getRelayPort(
      name);
}

// Each test starts from kBase, parsed on a new manager of its own, so targets and sockets never
// carry over from one test to the next.
class ReloadTest : public ::testing::Test {
 protected:
  // The lines the first parse logged are dropped here, so a test sees only what its own reload
  // logged.
  void SetUp() override {
    live = parseRelayConfiguration(manager, kBase);
    ASSERT_TRUE(live);
    logs.clear();
  }
  // kBase names one interface, so index 0 is its only bound address.
  SocketAddress interfaceAddress() const {
    return live->getManagementInterfaceAddresses().at(0);
  }

  // Members are built in declaration order, so the manager exists before SetUp parses into it.
  // They are destroyed in reverse, so `live` is released before the manager.
  ConnectionManagerPtr manager = ConnectionManager::create();
  LogCapture logs;
  RelayConfigurationConstPtr live;
};

// web is given a new address, cache is added, and the host name changes; everything else in kBase
// stays as it was.
TEST_F(ReloadTest, KeepsWhatBothFilesShareAndChangesTheRest) {
  const RelayPortPtr main = portOf(live, "main");
  const RelayPortPtr backup = portOf(live, "backup");
  const SocketAddress interface = interfaceAddress();
  std::string text = withLine(kBase, "tcp_targets",
                              "tcp_targets: {db: 10.0.0.5:5432, web: "
                              "10.0.0.9:80, cache: 10.0.0.6:11211}");
  text = withLine(text, "host_name", "host_name: relay-b");
  // Taken before the reload, so the retired object's document can be compared once the engine has
  // moved on.
  const std::string before = statusOf(live);

  ReloadSummary summary;
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(live, text, &summary);
  // On failure the captured log lines are printed, since they say why the reload was refused.
  ASSERT_TRUE(next) << ::testing::PrintToString(logs.texts());
  EXPECT_TRUE(logs.texts().empty());
  // Ports, forwards, interface, db, media, the thru target and the limit
  // are kept; the host name and web changed; cache is new.
  EXPECT_EQ(9u, summary.unchanged);
  // Counted from kBase: main, backup, two forwards, the interface, db, media, the thru target and
  // max_hops make nine unchanged; host_name and web make two changed.
  EXPECT_EQ(2u, summary.changed);
  EXPECT_EQ(1u, summary.added);
  EXPECT_EQ(0u, summary.removed);
  using Kind = ReloadSummary::Item::Kind;
  // Named in the order the summary reports them: the setting comes before the TCP target.
  EXPECT_EQ((std::vector<ReloadSummary::Item>{{Kind::kSetting, "host_name"},
                                              {Kind::kTcpTarget, "web"}}),
            summary.changedItems);
  EXPECT_TRUE(summary.removedItems.empty());
  EXPECT_TRUE(summary.newManagementInterfaces.empty());
  EXPECT_TRUE(summary.removedManagementInterfaces.empty());
  EXPECT_EQ(main, portOf(next, "main"));
  EXPECT_EQ(backup, portOf(next, "backup"));
  EXPECT_EQ(std::vector<SocketAddress>{interface},
            next->getManagementInterfaceAddresses());

  SocketAddress address;
  // The engine serves the new value as soon as the reload returns.
  ASSERT_TRUE(manager->getTcpTarget("web", &address));
  EXPECT_EQ("10.0.0.9:80", address.toString());
  ASSERT_TRUE(manager->getTcpTarget("cache", &address));
  EXPECT_EQ("relay-b", manager->getHostName());

  // The interface serves the new configuration on the same socket.
  testing::HttpReply page = fetchStatus(interface);
  ASSERT_EQ(200, page.status);
  // The status document writes double-quoted strings, so keys and values are matched with their
  // quotes.
  EXPECT_NE(std::string::npos, page.body.find("\"host_name\": \"relay-b\""));
  EXPECT_NE(std::string::npos, page.body.find("\"cache\": \"10.0.0.6:11211\""));

  // The old object is retired: it owns nothing, and dropping it withdraws
  // nothing and closes nothing.
  EXPECT_TRUE(RelayConfigurationInternal::isRetired(*live));
  EXPECT_NE(before, statusOf(next));
  // With the retired object gone, the engine still counts db, web and cache, plus media and the
  // thru target.
  live.reset();
  EXPECT_EQ(3u, manager->tcpTargetCount());
  EXPECT_EQ(1u, manager->udpTargetCount());
  EXPECT_EQ(1u, manager->thruTargetCount());
  // The interface kept its socket through the reload and the drop.
  EXPECT_EQ(200, fetchStatus(interface).status);
}

TEST_F(ReloadTest, ReleasesOnlyWhatTheNewFileDrops) {
  const RelayPortPtr main = portOf(live, "main");
  const SocketAddress interface = interfaceAddress();
  // A weak pointer, so the test's own reference does not keep backup alive; expired() below then
  // proves the reload released it.
  std::weak_ptr<RelayPort> backup = portOf(live, "backup");
  std::string text =
      withLine(kBase, "relay_ports", "relay_ports: {main: 127.0.0.1:0}");
  // The list item on the following line is removed as well; otherwise it would be left hanging
  // below the empty flow list.
  text = withLine(text, "thru_targets", "thru_targets: []");
  text = withLine(text, "  - {local_target", "");
  text = withLine(text, "management_interfaces", "management_interfaces: []");

  ReloadSummary summary;
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(live, text, &summary);
  ASSERT_TRUE(next) << ::testing::PrintToString(logs.texts());
  // backup, the thru target and the interface go; the UDP forward, which
  // took the first port by name (backup), is made anew through main.
  EXPECT_EQ(4u, summary.removed);
  EXPECT_EQ(1u, summary.added);
  using Kind = ReloadSummary::Item::Kind;
  EXPECT_EQ((std::vector<ReloadSummary::Item>{
                {Kind::kManagementInterface, interface.toString()},
                {Kind::kRelayPort, "backup"},
                {Kind::kUdpForward, "127.0.0.1:0"},
                {Kind::kTcpThruTarget, "room[0-9]+"}}),
            summary.removedItems);
  EXPECT_EQ(std::vector<SocketAddress>{interface},
            summary.removedManagementInterfaces);
  EXPECT_EQ(main, portOf(next, "main"));
  EXPECT_TRUE(backup.expired());
  EXPECT_EQ(0u, manager->thruTargetCount());
  // Status 0 is fetchStatus's empty reply: the dropped interface's socket is closed and no longer
  // answers.
  EXPECT_EQ(0, fetchStatus(interface).status);
}

TEST_F(ReloadTest, RejectedDocumentsLeaveTheLiveConfigurationAsItWas) {
  BusyPort busy;
  ASSERT_TRUE(busy.ok());
  // A second configuration on the same manager holds "taken", so the "name another configuration
  // holds" case collides with it in the engine.
  auto other = std::make_shared<RelayConfiguration>(manager);
  ASSERT_TRUE(other->addTcpTarget("taken", SocketAddress::ipV4(1, 1)));
  // Adds a relay port and a second interface. In the busy-address case these are bound before the
  // forward fails, and the checks below show that none of them reaches `live`.
  const std::string newPortAndInterface =
      withLine(withLine(kBase, "relay_ports",
                        "relay_ports: {main: 127.0.0.1:0, backup: "
                        "127.0.0.1:0, extra: 127.0.0.1:0}"),
               "management_interfaces",
               "management_interfaces: [127.0.0.1:0, 127.0.0.1:0]");
  struct Case {
    const char* name;
    std::string text;
    std::string line;  // the one line that says why
  };
  // Each case is refused for exactly one reason, and `line` is a fragment of the message that
  // gives it.
  const std::vector<Case> cases = {
      {"syntax error", kBase + "tcp_targets: [\n",
       "Error parsing relay config file: "},
      {"unknown section", kBase + "relay_port: {}\n",
       "Key 'relay_port' unknown in top-level."},
      {"host name not an address",
       withLine(kBase, "tcp_targets", "tcp_targets: {db: db.internal:5432}"),
       "Refusing tcp target 'db': the address is unset."},
      // Found after a new relay port and a new interface were bound.
      {"forward on a busy address",
       withLine(newPortAndInterface, "  - {from: 127.0.0.1:0, to: web",
                "  - {from: " + busy.address().toString() +
                    ", to: web@10.0.0.8:80, via: main}"),
       "Address already in use"},
      {"name another configuration holds",
       withLine(kBase, "tcp_targets",
                "tcp_targets: {db: 10.0.0.5:5432, taken: 10.0.0.1:1}"),
       "Refusing tcp target 'taken': the name is already registered."},
      {"empty document", "", "Empty configuration."},
  };
  const RelayPortPtr main = portOf(live, "main");
  const RelayPortPtr backup = portOf(live, "backup");
  const std::string before = statusOf(live);
  // Every case reloads the same `live`. Anything one case left behind would change the status
  // document and break the comparison with `before` in a later case.
  for (const Case& c : cases) {
    logs.clear();
    EXPECT_FALSE(reloadRelayConfiguration(live, c.text)) << c.name;
    // One line from the reader or the engine (the address parser may say
    // first what text it could not read).
    std::vector<std::string> lines = logs.texts("relay_yaml");
    for (const std::string& line : logs.texts("relay_engine")) {
      lines.push_back(line);
    }
    EXPECT_EQ(1u, lines.size()) << c.name << ::testing::PrintToString(lines);
    if (!lines.empty()) {
      EXPECT_NE(std::string::npos, lines.back().find(c.line))
          << c.name << ": " << lines.back();
    }
    EXPECT_FALSE(RelayConfigurationInternal::isRetired(*live)) << c.name;
    EXPECT_EQ(before, statusOf(live)) << c.name;
    EXPECT_EQ(main, portOf(live, "main")) << c.name;
    EXPECT_EQ(backup, portOf(live, "backup")) << c.name;
  }
  // Six refused reloads later, the original interface still answers.
  EXPECT_EQ(200, fetchStatus(interfaceAddress()).status);
}

TEST_F(ReloadTest, RetiredConfigurationIsNotReloadedAgain) {
  // This reload retires `live`; `next` now holds everything.
  RelayConfigurationConstPtr next = reloadRelayConfiguration(live, kBase);
  ASSERT_TRUE(next);
  logs.clear();
  // A retired configuration is refused as a source, with the one message checked below.
  EXPECT_FALSE(reloadRelayConfiguration(live, kBase));
  EXPECT_EQ(std::vector<std::string>{"Refusing to reload a configuration that "
                                     "a reload has already replaced; reload "
                                     "the configuration that replaced it."},
            logs.texts());
  // The same file again changes nothing and keeps everything.
  ReloadSummary summary;
  ASSERT_TRUE(reloadRelayConfiguration(next, kBase, &summary));
  // All eleven of kBase's items: host_name, max_hops, main, backup, db, web, media, two forwards,
  // the thru target and the interface.
  EXPECT_EQ(11u, summary.unchanged);
  EXPECT_EQ(0u, summary.added + summary.changed + summary.removed);
}

TEST_F(ReloadTest, InPlaceFormReplacesTheCallersPointerOnlyWhenAccepted) {
  // A copy, so the test can see whether the call replaced the caller's pointer.
  RelayConfigurationConstPtr node = live;
  EXPECT_FALSE(
      reloadRelayConfigurationInPlace(&node, kBase + "relay_port: {}\n"));
  EXPECT_EQ(live, node);
  EXPECT_FALSE(RelayConfigurationInternal::isRetired(*live));

  EXPECT_TRUE(reloadRelayConfigurationInPlace(
      &node, withLine(kBase, "host_name", "host_name: relay-b")));
  EXPECT_NE(live, node);
  EXPECT_TRUE(RelayConfigurationInternal::isRetired(*live));
  // The caller's pointer holds the node: nothing was withdrawn.
  live.reset();
  EXPECT_EQ("relay-b", manager->getHostName());
  // kBase's db and web.
  EXPECT_EQ(2u, manager->tcpTargetCount());
  EXPECT_EQ(1u, node->getManagementInterfaceAddresses().size());
}

TEST_F(ReloadTest, SettingsFollowTheFileAndReturnToDefaultsWhenDropped) {
  // The host_name line becomes a new setting, so host_name is dropped and
  // max_incoming_path_to_target is added in one edit.
  std::string text =
      withLine(kBase, "host_name", "max_incoming_path_to_target: 4");
  // Leaves a blank line in place of max_hops, which drops that setting.
  text = withLine(text, "max_hops_for_thru_connection", "");
  ReloadSummary summary;
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(live, text, &summary);
  ASSERT_TRUE(next);
  // The two dropped are removed, the new limit added; all are counted.
  EXPECT_EQ(2u, summary.removed);
  EXPECT_EQ(1u, summary.added);
  EXPECT_EQ(0u, summary.changed);
  using Kind = ReloadSummary::Item::Kind;
  EXPECT_EQ((std::vector<ReloadSummary::Item>{
                {Kind::kSetting, "host_name"},
                {Kind::kSetting, "max_hops_for_thru_connection"}}),
            summary.removedItems);
  // Dropped settings do not keep their last values: the engine goes back to its defaults.
  EXPECT_EQ("", manager->getHostName());
  EXPECT_EQ(ConnectionManager::kDefaultMaxHopsForThruConnection,
            manager->getMaxHopsForThruConnection());
  EXPECT_EQ(4u, manager->getMaxIncomingPathToTarget());
  // Once no host name is set, the status document has no host_name key at all.
  EXPECT_EQ(std::string::npos, statusOf(next).find("host_name"));
}

TEST_F(ReloadTest, NamesAtMostTwentyChangedAndRemovedThingsRareKindsFirst) {
  // t10 to t39 all have two digits, so their names sort in the same order as their numbers. web is
  // left out and db is kept.
  std::string many = "tcp_targets: {";
  for (int i = 10; i < 40; ++i) {
    many += "t" + std::to_string(i) + ": 10.0.1.1:" + std::to_string(i) + ", ";
  }
  many += "db: 10.0.0.5:5432}";
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(live, withLine(kBase, "tcp_targets", many));
  ASSERT_TRUE(next);
  // All thirty change, the relay port goes: the port is named first, then
  // the first nineteen targets.
  std::string changed = withLine(kBase, "tcp_targets", many);
  // Every entry is followed by ", " because db comes last, so each search finds exactly one
  // target's address and gives it a new one.
  for (int i = 10; i < 40; ++i) {
    const std::string from = "10.0.1.1:" + std::to_string(i) + ",";
    changed.replace(changed.find(from), from.size(),
                    "10.0.2.2:" + std::to_string(i) + ",");
  }
  // The thru target goes through backup, so it is dropped together with backup.
  changed = withLine(changed, "thru_targets", "thru_targets: []");
  changed = withLine(changed, "  - {local_target", "");
  // Dropping backup also drops the UDP forward that took it, which gives three removed items in
  // all.
  changed =
      withLine(changed, "relay_ports", "relay_ports: {main: 127.0.0.1:0}");
  ReloadSummary summary;
  RelayConfigurationConstPtr last =
      reloadRelayConfiguration(next, changed, &summary);
  ASSERT_TRUE(last) << ::testing::PrintToString(logs.texts());
  EXPECT_EQ(30u, summary.changed);
  // Thirty changed but only the cap are named: t10 to t29 is twenty names, kept in sorted order.
  ASSERT_EQ(ReloadSummary::kMaxNamedItems, summary.changedItems.size());
  EXPECT_EQ("t10", summary.changedItems.front().name);
  EXPECT_EQ("t29", summary.changedItems.back().name);
  using Kind = ReloadSummary::Item::Kind;
  EXPECT_EQ(
      (std::vector<ReloadSummary::Item>{{Kind::kRelayPort, "backup"},
                                        {Kind::kUdpForward, "127.0.0.1:0"},
                                        {Kind::kTcpThruTarget, "room[0-9]+"}}),
      summary.removedItems);
}

// An address moved in one reload from a socket of one kind to one of
// another is refused while the old socket still holds it; the reader names
// the holder and the rule.  Kept in the new file too, it is a clash of the
// file's own entries: only the engine's line.
TEST(ReloadMoveTest, AnAddressMovedBetweenKindsInOneReloadNamesTheRule) {
  // main's address and the interface's address are both ephemeral; each case reads them after the
  // parse and builds its new file from them.
  const std::string base =
      "relay_ports: {main: 127.0.0.1:0, spare: 127.0.0.1:0}\n"
      "management_interfaces: [127.0.0.1:0]\n";
  struct Case {
    const char* name;
    // The new file, given the port of main and of the interface.
    std::function<std::string(const std::string&, const std::string&)> text;
    // The reader's line after the engine's: the holder; "" for none.
    std::function<std::string(const std::string&, const std::string&)> line;
  };
  // The reader's line: the address, the socket that still holds it, and the advice to move it in
  // two reloads.
  const auto heldBy = [](const std::string& address, const std::string& who) {
    return address + " is held by " + who +
           ", removed in this reload: move it in two reloads.";
  };
  const std::vector<Case> cases = {
      {"relay port to interface",
       [](const std::string& port, const std::string&) {
         // main is dropped and its address is given to a new interface in the same reload.
         return "relay_ports: {spare: 127.0.0.1:0}\n"
                "management_interfaces: [127.0.0.1:0, " +
                port + "]\n";
       },
       [&](const std::string& port, const std::string&) {
         return heldBy(port, "relay port 'main'");
       }},
      {"relay port to forward",
       [](const std::string& port, const std::string&) {
         // main is dropped and its address is given to a TCP forward.
         return "relay_ports: {spare: 127.0.0.1:0}\n"
                "management_interfaces: [127.0.0.1:0]\n"
                "tcp_forwards: [{from: " +
                port + ", to: web@10.0.0.8:80}]\n";
       },
       [&](const std::string& port, const std::string&) {
         return heldBy(port, "relay port 'main'");
       }},
      {"interface to relay port",
       [](const std::string&, const std::string& interface) {
         // No management_interfaces section: the interface is dropped and its address goes to
         // spare.
         return "relay_ports: {main: 127.0.0.1:0, spare: " + interface + "}\n";
       },
       [&](const std::string&, const std::string& interface) {
         return heldBy(interface, "management interface " + interface);
       }},
      {"kept and used again in the same file",
       [](const std::string& port, const std::string&) {
         // main keeps its address and a new interface names it too. The clash is inside the new
         // file, so the reader logs no line about a holder.
         return "relay_ports: {main: 127.0.0.1:0, spare: 127.0.0.1:0}\n"
                "management_interfaces: [127.0.0.1:0, " +
                port + "]\n";
       },
       [](const std::string&, const std::string&) { return ""; }},
  };
  for (const Case& c : cases) {
    // A new manager for each case, so one case's bound sockets do not disturb the next.
    auto manager = ConnectionManager::create();
    RelayConfigurationConstPtr live = parseRelayConfiguration(manager, base);
    ASSERT_TRUE(live);
    const std::string port = portOf(live, "main")->getBoundAddress().toString();
    const std::string interface =
        live->getManagementInterfaceAddresses().at(0).toString();
    LogCapture logs;
    EXPECT_FALSE(reloadRelayConfiguration(live, c.text(port, interface)))
        << c.name;
    const std::string line = c.line(port, interface);
    std::vector<std::string> expected;
    if (!line.empty()) expected.push_back(line);
    // Only the reader's channel is compared; the engine's line is not checked here.
    EXPECT_EQ(expected, logs.texts("relay_yaml")) << c.name;
    EXPECT_FALSE(RelayConfigurationInternal::isRetired(*live)) << c.name;
  }
}

TEST(ReloadMoveTest, AnAddressMovesBetweenKindsInTwoReloads) {
  auto manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = parseRelayConfiguration(
      manager, "relay_ports: {main: 127.0.0.1:0, spare: 127.0.0.1:0}\n");
  ASSERT_TRUE(live);
  const std::string port = portOf(live, "main")->getBoundAddress().toString();
  // The first reload drops main and releases its address.
  ASSERT_TRUE(reloadRelayConfigurationInPlace(
      &live, "relay_ports: {spare: 127.0.0.1:0}\n"));
  // Now that nothing holds the address, the second reload can bind the interface on it.
  ASSERT_TRUE(reloadRelayConfigurationInPlace(
      &live, "relay_ports: {spare: 127.0.0.1:0}\nmanagement_interfaces: [" +
                 port + "]\n"));
  EXPECT_EQ(port, live->getManagementInterfaceAddresses().at(0).toString());
}

RelayPortPtr anyPortOf(const RelayConfigurationConstPtr& config) {
  return std::const_pointer_cast<RelayConfiguration>(config)->getAnyRelayPort();
}

// A forward with no via and no named relay port is given an anonymous port.
TEST(ReloadAnonymousPortTest, KeptWhileAForwardStillNeedsIt) {
  const std::string text =
      "tcp_forwards: [{from: 127.0.0.1:0, to: web@10.0.0.8:80}]\n";
  RelayConfigurationConstPtr first =
      parseRelayConfiguration(ConnectionManager::create(), text);
  ASSERT_TRUE(first);
  // Weak, so that expiry shows when the configurations let the port go.
  std::weak_ptr<RelayPort> anonymous = anyPortOf(first);
  ASSERT_FALSE(anonymous.expired());
  RelayConfigurationConstPtr second = reloadRelayConfiguration(first, text);
  ASSERT_TRUE(second);
  // Reloading the same text reuses the anonymous port and does not make another.
  EXPECT_EQ(anonymous.lock(), anyPortOf(second));
  // With a named port to use instead, the anonymous one goes.
  RelayConfigurationConstPtr third = reloadRelayConfiguration(
      second, text + "relay_ports: {main: 127.0.0.1:0}\n");
  ASSERT_TRUE(third);
  // Once a named port exists, the forward no longer uses the anonymous one.
  EXPECT_NE(anonymous.lock(), anyPortOf(third));
  first.reset();
  second.reset();
  // With both configurations that used it released, nothing holds the anonymous port.
  EXPECT_TRUE(anonymous.expired());
}

TEST(ReloadForwardTest, ForwardThatChangesWhereItGoesKeepsItsAddress) {
  // A fixed port, free a moment ago.
  std::string from;
  {
    // The probe binds a free port and releases it when its scope ends, so both forwards can then
    // take that fixed number.
    BusyPort probe;
    ASSERT_TRUE(probe.ok());
    from = probe.address().toString();
  }
  const std::string text =
      "tcp_forwards: [{from: " + from +
      ", to: web@10.0.0.8:80}]\nudp_forwards: [{from: " + from +
      ", to: dns@10.0.0.9:53}]\n";
  RelayConfigurationConstPtr live =
      parseRelayConfiguration(ConnectionManager::create(), text);
  ASSERT_TRUE(live);
  std::string changed = text;
  changed.replace(changed.find("10.0.0.8:80"), 11, "10.0.0.7:81");
  changed.replace(changed.find("10.0.0.9:53"), 11, "10.0.0.6:54");
  ReloadSummary summary;
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(live, changed, &summary);
  ASSERT_TRUE(next);
  // A forward with a new destination counts as one removed and one added, not as changed, yet it
  // keeps the old forward's socket.
  EXPECT_EQ(2u, summary.added);
  EXPECT_EQ(2u, summary.removed);
  live.reset();  // the old forwards go; their sockets stay with the new ones
  const std::string status = statusOf(next);
  EXPECT_NE(std::string::npos, status.find("\"to\": \"10.0.0.7:81\""));
  EXPECT_NE(std::string::npos, status.find("\"to\": \"10.0.0.6:54\""));
  // A fresh manager cannot bind the same address, which shows the new forwards still hold the
  // sockets.
  EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::create(), text))
      << "the address should still be held";
}

TEST(ReloadDryRunTest, ReloadsOnADryRunManagerWithoutBinding) {
  // A dry-run manager binds no sockets, yet the reload still compares and registers targets.
  auto manager = ConnectionManager::createDryRun();
  RelayConfigurationConstPtr live = parseRelayConfiguration(manager, kBase);
  ASSERT_TRUE(live);
  ReloadSummary summary;
  RelayConfigurationConstPtr next = reloadRelayConfiguration(
      live, withLine(kBase, "tcp_targets", "tcp_targets: {db: 10.0.0.5:1}"),
      &summary);
  ASSERT_TRUE(next);
  // db's port changed and web was dropped.
  EXPECT_EQ(1u, summary.changed);
  EXPECT_EQ(1u, summary.removed);
  EXPECT_EQ(1u, manager->tcpTargetCount());
}

TEST(ReloadArgumentTest, NoLiveConfigurationIsRefused) {
  LogCapture logs;
  EXPECT_FALSE(reloadRelayConfiguration(nullptr, kBase));
  EXPECT_EQ(
      std::vector<std::string>{"There is no running configuration to reload."},
      logs.texts());
}

// A program's own reload: begin, the usual operations, then commit or drop.
class ProgramReloadTest : public ::testing::Test {
 protected:
  // Built through the API rather than the reader; each add registers with the engine at once.
  void SetUp() override {
    auto built = std::make_shared<RelayConfiguration>(manager);
    ASSERT_TRUE(
        built->addRelayPort("main", SocketAddress::ipV4(INADDR_LOOPBACK, 0)));
    ASSERT_TRUE(
        built->addTcpTarget("db", SocketAddress::ipV4(0x0A000000 | 10, 5432)));
    ASSERT_TRUE(
        built->addTcpTarget("web", SocketAddress::ipV4(0x0A000000 | 11, 80)));
    ASSERT_TRUE(
        built->addManagementInterface(SocketAddress::ipV4(INADDR_LOOPBACK, 0)));
    // The bound address of the interface, which is what fetchStatus connects to.
    interface = built->getManagementInterfaceAddresses().at(0);
    main = built->getRelayPort("main");
    live = built;
    // The setup's own log lines are dropped so that each test's log checks start from empty.
    logs.clear();
  }
  // Stages a replacement of `live` keeping the port, the interface and db,
  // changing web's address and adding cache.
  RelayConfigurationPtr stageNext() {
    // Null when `live` cannot be replaced, for instance when it is retired or null; the caller
    // then gets null back.
    RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
    EXPECT_TRUE(next);
    if (!next) return next;
    // Naming main's requested address again lets the commit keep main's RelayPort and its socket.
    EXPECT_TRUE(next->addRelayPort("main", main->getRequestedAddress()));
    EXPECT_TRUE(next->addTcpTarget(
        "cache", SocketAddress::ipV4(0x0A000000 | 12, 11211)));
    EXPECT_TRUE(
        next->addTcpTarget("db", SocketAddress::ipV4(0x0A000000 | 10, 5432)));
    EXPECT_TRUE(
        next->addTcpTarget("web", SocketAddress::ipV4(0x0A000000 | 13, 80)));
    // Taken over by the address asked for, as the reader does.
    EXPECT_TRUE(next->addManagementInterface(kAnyLoopbackPort));
    return next;
  }
  // Empty when the engine holds no target named web.
  std::string webAddress() const {
    SocketAddress address;
    return manager->getTcpTarget("web", &address) ? address.toString() : "";
  }

  const SocketAddress kAnyLoopbackPort =
      SocketAddress::ipV4(INADDR_LOOPBACK, 0);
  ConnectionManagerPtr manager = ConnectionManager::create();
  LogCapture logs;
  RelayConfigurationConstPtr live;
  RelayPortPtr main;
  SocketAddress interface;
};

TEST_F(ProgramReloadTest, CommitSwitchesTheEngineAndKeepsTheSockets) {
  RelayConfigurationPtr next = stageNext();
  ASSERT_TRUE(next);
  // Staged: the engine and the interface still show `live` alone.
  EXPECT_EQ(2u, manager->tcpTargetCount());
  EXPECT_EQ("10.0.0.11:80", webAddress());
  EXPECT_EQ(std::string::npos, fetchStatus(interface).body.find("cache"));

  ReloadSummary summary;
  ASSERT_TRUE(next->commitReplacement(&summary))
      << ::testing::PrintToString(logs.texts());
  EXPECT_TRUE(logs.texts().empty()) << ::testing::PrintToString(logs.texts());
  // The port, the interface and db are kept, web changed, cache is new.
  EXPECT_EQ(3u, summary.unchanged);
  EXPECT_EQ(1u, summary.changed);
  EXPECT_EQ(1u, summary.added);
  EXPECT_EQ(0u, summary.removed);
  EXPECT_EQ(main, next->getRelayPort("main"));
  EXPECT_EQ("10.0.0.13:80", webAddress());
  EXPECT_EQ(3u, manager->tcpTargetCount());
  EXPECT_TRUE(RelayConfigurationInternal::isRetired(*live));
  const testing::HttpReply page = fetchStatus(interface);
  EXPECT_NE(std::string::npos, page.body.find("\"cache\": \"10.0.0.12:11211\""))
      << page.body;

  // From now on `next` registers at once, as any configuration does, and
  // dropping the retired one withdraws nothing.
  ASSERT_TRUE(next->addUdpTarget("media",
                                 SocketAddress::ipV4(0x0A000000 | 14, 5004),
                                 Duration::seconds(30)));
  EXPECT_EQ(1u, manager->udpTargetCount());
  // The retired object withdraws nothing when it is dropped; db, web and cache stay registered.
  live.reset();
  EXPECT_EQ(3u, manager->tcpTargetCount());
}

TEST_F(ProgramReloadTest, DroppedReplacementLeavesTheLiveConfigurationAsItWas) {
  const std::string before = statusOf(live);
  std::weak_ptr<RelayPort> extra;
  {
    // The replacement lives only in this scope; leaving the scope drops it without a commit.
    RelayConfigurationPtr next = stageNext();
    ASSERT_TRUE(next);
    ASSERT_TRUE(
        next->addRelayPort("extra", SocketAddress::ipV4(INADDR_LOOPBACK, 0)));
    extra = next->getRelayPort("extra");
  }
  // Only what the replacement made is gone; `live` holds and serves all
  // it held.
  EXPECT_TRUE(extra.expired());
  EXPECT_FALSE(RelayConfigurationInternal::isRetired(*live));
  EXPECT_EQ(before, statusOf(live));
  EXPECT_EQ(main, portOf(live, "main"));
  EXPECT_EQ("10.0.0.11:80", webAddress());
  EXPECT_EQ(2u, manager->tcpTargetCount());
  EXPECT_EQ(200, fetchStatus(interface).status);
  // `live` can still be replaced.
  RelayConfigurationPtr again = stageNext();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->commitReplacement());
}

TEST_F(ProgramReloadTest, RefusedCommitLeavesTheLiveConfigurationAsItWas) {
  // Holds names in the engine so that a staged replacement can be refused at commit time.
  auto other = std::make_shared<RelayConfiguration>(manager);
  struct Case {
    const char* name;
    // Makes the replacement to commit; may commit another one first.
    std::function<RelayConfigurationPtr()> make;
    std::string line;  // the one line that says why
    const char* channel;
  };
  const std::vector<Case> cases = {
      {"not staged",
       [&] { return std::make_shared<RelayConfiguration>(manager); },
       "Nothing to commit: the configuration is not staged as a replacement "
       "(beginReplacement makes one).",
       "relay_yaml"},
      {"committed before",
       [&] {
         // The commit succeeds and retires the fresh configuration, so the second commit in the
         // loop is refused.
         RelayConfigurationPtr next = RelayConfiguration::beginReplacement(
             std::make_shared<RelayConfiguration>(manager));
         EXPECT_TRUE(next->commitReplacement());
         return next;
       },
       "Nothing to commit: the configuration is not staged as a replacement "
       "(beginReplacement makes one).",
       "relay_yaml"},
      {"name taken meanwhile",
       [&] {
         RelayConfigurationPtr next = stageNext();
         // Registered after staging and before the commit, so only the commit finds the name
         // taken.
         EXPECT_TRUE(other->addTcpTarget(
             "cache", SocketAddress::ipV4(0x0A000000 | 9, 9)));
         return next;
       },
       "Refusing tcp target 'cache': the name is already registered.",
       "relay_engine"},
      {"refused before",
       [&] {
         // Releasing the previous case's holder of cache lets it be registered again here, by the
         // new `other`.
         other = std::make_shared<RelayConfiguration>(manager);  // frees it
         RelayConfigurationPtr next = stageNext();
         EXPECT_TRUE(other->addTcpTarget(
             "cache", SocketAddress::ipV4(0x0A000000 | 9, 9)));
         // The first refusal; the loop's second commit of the same replacement then gets the
         // "refused before" line.
         EXPECT_FALSE(next->commitReplacement());
         return next;
       },
       "This replacement was refused before; begin another one.", "relay_yaml"},
  };
  // Every refused commit must leave live's document, web's address and live's state as they were.
  for (const Case& c : cases) {
    RelayConfigurationPtr next = c.make();
    ASSERT_TRUE(next) << c.name;
    const std::string before = statusOf(live);
    logs.clear();
    EXPECT_FALSE(next->commitReplacement()) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.line}, logs.texts(c.channel))
        << c.name << ::testing::PrintToString(logs.texts());
    EXPECT_FALSE(RelayConfigurationInternal::isRetired(*live)) << c.name;
    EXPECT_EQ(before, statusOf(live)) << c.name;
    EXPECT_EQ("10.0.0.11:80", webAddress()) << c.name;
  }
  // Replaced by another replacement: a commit of one begun before is
  // refused and says so, and a later begin is refused.
  other.reset();
  RelayConfigurationPtr first = stageNext();
  // Both are staged from the same `live`; committing the first retires `live` under the second.
  RelayConfigurationPtr second = stageNext();
  ASSERT_TRUE(first->commitReplacement());
  logs.clear();
  EXPECT_FALSE(second->commitReplacement());
  EXPECT_EQ(std::vector<std::string>{"The running configuration was replaced "
                                     "by another reload meanwhile; reload "
                                     "again from the configuration now "
                                     "running."},
            logs.texts());
  // `live` is retired now, so no new replacement can begin from it; a null pointer is refused as
  // well.
  EXPECT_FALSE(RelayConfiguration::beginReplacement(live));
  EXPECT_FALSE(RelayConfiguration::beginReplacement(nullptr));
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
