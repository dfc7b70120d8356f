// What a reload from one configuration to another would add, change and
// remove, by kind and name, and what a single reload cannot do.
//
// diffRelayConfigurations compares the contents of two configurations (read
// from two files, say on dry-run managers) as a reload compares them: relay
// ports by name, targets by name (thru targets by type and pattern),
// forwards by the address they listen on, management interfaces by
// address, and the host name and the two limits.  A thing that keeps its
// name but not its value is changed.  It warns where a reload would be
// refused although both files are fine: an address that goes from an entry
// the reload removes to a new entry that is no takeover of it (a relay port
// that becomes a forward's `from`), since the new entry binds while the old
// one still holds the address.
//
// Functions and plain values; thread-safe as the configurations' status
// operations are.

#ifndef RELAY_CONFIGURATION_DIFF_H_
#define RELAY_CONFIGURATION_DIFF_H_

#include <string>
#include <vector>

#include "platform/common/export.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {

// One thing that differs.
struct ConfigurationChange {
  enum class Kind {
    kSetting,  // host_name, max_hops_for_thru_connection, ...
    kManagementInterface,
    kRelayPort,
    kTcpForward,
    kUdpForward,
    kTcpTarget,
    kUdpTarget,
    kThruTarget,
  };
  enum class Change { kAdded, kChanged, kRemoved };

  Kind kind;
  Change change;
  // The name it goes by: a port's or target's name, "tcp room.*" for a
  // thru target, the address a forward listens on, an interface's address,
  // a setting's key.
  std::string name;
  // Its value before and after, as text ("" where it is not): an address
  // (an interface's is its name), "10.0.0.1:80, timeout 30s",
  // "db@10.0.0.5:5432 via 'main', backlog 10".
  std::string before;
  std::string after;
};

struct ConfigurationDiff {
  // By kind (in the order of Kind), then by name.
  std::vector<ConfigurationChange> changes;
  // What a single reload from `before` to `after` cannot do, one sentence
  // each.
  std::vector<std::string> warnings;
};

OXBOW_EXPORT ConfigurationDiff diffRelayConfigurations(
    const RelayConfiguration& before, const RelayConfiguration& after);

// "setting", "management_interface", "relay_port", "tcp_forward",
// "udp_forward", "tcp_target", "udp_target", "thru_target".
OXBOW_EXPORT const char* kindName(ConfigurationChange::Kind kind);
// "added", "changed", "removed".
OXBOW_EXPORT const char* changeName(ConfigurationChange::Change change);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_CONFIGURATION_DIFF_H_
