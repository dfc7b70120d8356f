// The difference between two configurations by kind and name, and the
// reloads it warns about: exactly those that a reload refuses.

#include "relay/configuration_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/relay/connection_manager.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens each change to "kind name change: before -> after". An added item therefore has two
// spaces before "->", and a removed one ends in "-> ".
std::vector<std::string> changesOf(const ConfigurationDiff& diff) {
  std::vector<std::string> out;
  for (const ConfigurationChange& change : diff.changes) {
    out.push_back(std::string(kindName(change.kind)) + " " + change.name + " " +
                  changeName(change.change) + ": " + change.before + " -> " +
                  change.after);
  }
  return out;
}

// Parses each text on its own dry-run manager while capturing the log, so a parse failure shows
// its first logged message. On failure it returns an empty diff, so the case fails on its
// expectations instead of dereferencing null.
ConfigurationDiff diffOf(const std::string& before, const std::string& after) {
  LogCapture capture;
  RelayConfigurationConstPtr was =
      parseRelayConfiguration(ConnectionManager::createDryRun(), before);
  RelayConfigurationConstPtr is =
      parseRelayConfiguration(ConnectionManager::createDryRun(), after);
  EXPECT_TRUE(was && is) << capture.texts().front();
  if (!was || !is) return {};
  return diffRelayConfigurations(*was, *is);
}

TEST(ConfigurationDiffTest, ChangesByKindAndName) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> changes;
  } cases[] = {
      {"the same file",
       "relay_ports: {main: 127.0.0.1:1}\n",
       "relay_ports: {main: 127.0.0.1:1}\n",
       {}},
      {"settings",
       "host_name: a\nmax_hops_for_thru_connection: 3\n",
       "host_name: b\nmax_incoming_path_to_target: 4\n",
       {"setting host_name changed: a -> b",
        "setting max_hops_for_thru_connection removed: 3 -> ",
        "setting max_incoming_path_to_target added:  -> 4"}},
      {"relay ports by name",
       "relay_ports: {main: 127.0.0.1:1, spare: 127.0.0.1:2}\n",
       "relay_ports: {main: 127.0.0.1:3, extra: 127.0.0.1:2}\n",
       {"relay_port extra added:  -> 127.0.0.1:2",
        "relay_port main changed: 127.0.0.1:1 -> 127.0.0.1:3",
        "relay_port spare removed: 127.0.0.1:2 -> "}},
      {"targets of every kind",
       "tcp_targets: {db: 10.0.0.1:1}\n"
       "udp_targets: {m: {target: 10.0.0.2:2, timeout: 5s}}\n"
       "thru_targets: [{local_target: 'room.*', type: tcp}]\n",
       "tcp_targets: {db: 10.0.0.1:1, web: 10.0.0.3:3}\n"
       "udp_targets: {m: {target: 10.0.0.2:2, timeout: 6s}}\n"
       "thru_targets: [{local_target: 'room.*', type: tcp, remote_target: "
       "x}]\n",
       {"tcp_target web added:  -> 10.0.0.3:3",
        "udp_target m changed: 10.0.0.2:2, timeout 5s -> 10.0.0.2:2, "
        "timeout 6s",
        "thru_target tcp room.* changed: remote '\\0', path [] via the "
        "ephemeral port -> remote 'x', path [] via the ephemeral port"}},
      {"forwards by the address they listen on",
       "relay_ports: {main: 127.0.0.1:1}\n"
       "tcp_forwards: [{from: 127.0.0.1:5, to: a@10.0.0.1:1, via: main}]\n"
       "udp_forwards: [{from: 127.0.0.1:0, to: b@10.0.0.1:2},\n"
       "               {from: 127.0.0.1:0, to: c@10.0.0.1:3}]\n",
       "relay_ports: {main: 127.0.0.1:1}\n"
       "tcp_forwards: [{from: 127.0.0.1:5, to: a@10.0.0.1:1, via: main,\n"
       "                accept_backlog: 20}]\n"
       "udp_forwards: [{from: 127.0.0.1:0, to: c@10.0.0.1:3}]\n",
       {"tcp_forward 127.0.0.1:5 changed: a@10.0.0.1:1 via 'main', backlog "
        "10 -> a@10.0.0.1:1 via 'main', backlog 20",
        "udp_forward 127.0.0.1:0 removed: b@10.0.0.1:2 via 'main' -> "}},
      {"management interfaces by address",
       "management_interfaces: [127.0.0.1:0, 127.0.0.1:7]\n",
       "management_interfaces: [127.0.0.1:0, 127.0.0.1:0]\n",
       {"management_interface 127.0.0.1:0 added:  -> 127.0.0.1:0",
        "management_interface 127.0.0.1:7 removed: 127.0.0.1:7 -> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigurationDiff diff = diffOf(c.before, c.after);
    EXPECT_EQ(c.changes, changesOf(diff));
    EXPECT_THAT(diff.warnings, IsEmpty());
  }
}

// A warning exactly where a reload from one file to the other, on a dry-run
// manager, is refused although each file alone is accepted.
TEST(ConfigurationDiffTest, WarnsWhereOneReloadCannotDoIt) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    const char* warning;  // "" for none
  } cases[] = {
      {"a relay port's address goes to a forward",
       "relay_ports: {old: 127.0.0.1:27300}\n",
       "tcp_forwards: [{from: 127.0.0.1:27300, to: w@10.0.0.1:1}]\n",
       "127.0.0.1:27300 goes from relay port 'old' to tcp forward from "
       "127.0.0.1:27300, which one reload cannot do: the new entry binds "
       "while the old one still holds the address; move it in two reloads"},
      {"a forward's address goes to an interface",
       "udp_forwards: [{from: 127.0.0.1:27301, to: w@10.0.0.1:1}]\n"
       "tcp_forwards: [{from: 127.0.0.1:27302, to: w@10.0.0.1:1}]\n",
       "management_interfaces: [127.0.0.1:27302]\n",
       "127.0.0.1:27302 goes from tcp forward from 127.0.0.1:27302 to "
       "management interface 127.0.0.1:27302, which one reload cannot do: "
       "the new entry binds while the old one still holds the address; "
       "move it in two reloads"},
      {"a relay port goes to the wildcard of its port",
       "relay_ports: {main: 127.0.0.1:27303}\n",
       "relay_ports: {main: 0.0.0.0:27303}\n",
       "0.0.0.0:27303 goes from relay port 'main' to relay port 'main', "
       "which one reload cannot do: the new entry binds while the old one "
       "still holds the address; move it in two reloads"},
      {"a port renamed on its address is taken over",
       "relay_ports: {old: 127.0.0.1:27304}\n",
       "relay_ports: {new: 127.0.0.1:27304}\n", ""},
      {"a forward that changes its target keeps its address",
       "tcp_forwards: [{from: 127.0.0.1:27305, to: a@10.0.0.1:1}]\n",
       "tcp_forwards: [{from: 127.0.0.1:27305, to: b@10.0.0.1:1}]\n", ""},
      {"tcp and udp apart",
       "udp_forwards: [{from: 127.0.0.1:27306, to: w@10.0.0.1:1}]\n",
       "relay_ports: {main: 127.0.0.1:27306}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigurationDiff diff = diffOf(c.before, c.after);
    if (*c.warning == '\0') {
      EXPECT_THAT(diff.warnings, IsEmpty());
    } else {
      EXPECT_THAT(diff.warnings, ElementsAre(c.warning));
    }
    // A reload on a dry-run manager agrees.
    LogCapture capture;
    // Unlike diffOf, the reload runs on the same manager that parsed the before text, so the old
    // entries still hold their addresses when the new ones bind.
    ConnectionManagerPtr manager = ConnectionManager::createDryRun();
    RelayConfigurationConstPtr live =
        parseRelayConfiguration(manager, c.before);
    ASSERT_TRUE(live);
    // The reload's result, converted to bool, must be true exactly when the case expects no
    // warning.
    EXPECT_EQ(*c.warning == '\0',
              static_cast<bool>(reloadRelayConfiguration(live, c.after)));
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
