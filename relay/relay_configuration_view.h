// RelayConfiguration::View: the contents of a configuration at one moment.
//
// Internal to the library (named RelayConfigurationInternal::View outside
// the model).  A configuration changes its working view and publishes it to
// status documents, which then read it without a lock: a published view is
// never changed again (the next change copies it first).
// The targets carry the values this configuration registered, so a status
// document shows one configuration whole even while a reload changes the
// engine's registry.

#ifndef RELAY_RELAY_CONFIGURATION_VIEW_H_
#define RELAY_RELAY_CONFIGURATION_VIEW_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {

struct RelayConfiguration::View {
  struct UdpTarget {
    SocketAddress address;
    Duration timeout;
    bool operator==(const UdpTarget& o) const {
      return address == o.address && timeout == o.timeout;
    }
  };
  struct ThruTarget {
    std::string remoteTarget;
    std::vector<SocketAddress> pathToTarget;
    RelayPortPtr relayPort;
    bool operator==(const ThruTarget& o) const {
      return remoteTarget == o.remoteTarget && pathToTarget == o.pathToTarget &&
             relayPort == o.relayPort;
    }
  };
  // (isUdp, local target): every TCP thru target before every UDP one.
  using ThruKey = std::pair<bool, std::string>;

  std::map<std::string, RelayPortPtr> relayPorts;
  RelayPortPtr anonymousRelayPort;
  std::set<TcpForwardPtr> tcpForwards;
  std::map<std::string, SocketAddress> tcpTargets;
  std::set<UdpForwardPtr> udpForwards;
  std::map<std::string, UdpTarget> udpTargets;
  std::map<ThruKey, ThruTarget> thruTargets;
  // Bound addresses of the management interfaces, in the order of their set.
  std::vector<SocketAddress> managementInterfaces;
  // The settings this configuration applied, if any.
  std::optional<std::string> hostName;
  std::optional<unsigned int> maxHopsForThruConnection;
  std::optional<unsigned int> maxIncomingPathToTarget;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_RELAY_CONFIGURATION_VIEW_H_
