// Placement: where a configuration's operations get what they hold.
//
// Internal to the library.  A RelayConfiguration records in its view what
// its operations hold; a Placement makes it and tells the engine.  A
// configuration being built uses the direct placement (makeDirectPlacement):
// relay ports, forwards and management interfaces are created, and targets
// and settings are registered, at once.  A configuration staged as the
// replacement of a live one uses a Replacement (replacement.h), which takes
// over what the live one holds and only checks targets and settings until
// the switch.
// Thread-safety: used by the thread that changes the configuration only.

#ifndef RELAY_PLACEMENT_H_
#define RELAY_PLACEMENT_H_

#include <memory>
#include <string>
#include <utility>

#include "platform/common/duration.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_types.h"
#include "relay/relay_configuration.h"
#include "relay/relay_configuration_internal.h"

namespace oxbow {
namespace relay {

class Placement {
 public:
  using View = RelayConfigurationInternal::View;

  virtual ~Placement() = default;

  // A relay port on `address`, to be kept under `name`; empty when the
  // engine cannot create it (*refusal, if given, says why), as for every
  // operation below that takes a refusal.
  virtual RelayPortPtr relayPort(const std::string& name,
                                 const SocketAddress& address,
                                 Refusal* refusal) = 0;
  // The anonymous relay port (ephemeral, on 0.0.0.0:0), or empty.
  virtual RelayPortPtr anonymousRelayPort() = 0;
  // A port from relayPort() that the configuration did not keep.
  virtual void giveBack(RelayPortPtr /*port*/) {}

  // The settings: false when the engine refuses the host name.
  virtual bool hostName(const std::string& hostName) = 0;
  virtual void maxHopsForThruConnection(unsigned int hops) = 0;
  virtual void maxIncomingPathToTarget(unsigned int length) = 0;

  // A target the configuration will hold; `working` is what it holds so
  // far.  False when the engine refuses.
  virtual bool tcpTarget(const View& working, const std::string& name,
                         const SocketAddress& address, Refusal* refusal) = 0;
  virtual bool udpTarget(const View& working, const std::string& name,
                         const SocketAddress& address, Duration timeout,
                         Refusal* refusal) = 0;
  // `key` is (isUdp, local target) as the view keys it.
  virtual bool thruTarget(const View& working,
                          const std::pair<bool, std::string>& key,
                          const ThruTargetInfo& info, Refusal* refusal) = 0;

  // A forward, or empty when the engine refuses (*refusal says why).
  virtual TcpForwardPtr tcpForward(const RelayPortPtr& relayPort,
                                   const SocketAddress& from,
                                   const SocketAddress& to,
                                   const std::string& targetName,
                                   int acceptBacklog, Refusal* refusal) = 0;
  virtual UdpForwardPtr udpForward(const RelayPortPtr& relayPort,
                                   const SocketAddress& from,
                                   const SocketAddress& to,
                                   const std::string& targetName,
                                   Refusal* refusal) = 0;

  // A management interface serving `configuration` on `address`, or empty
  // when its server cannot be created.
  virtual std::shared_ptr<ManagementInterface> managementInterface(
      const RelayConfiguration& configuration, const SocketAddress& address,
      Refusal* refusal) = 0;

  // The switch of a replacement (see RelayConfiguration::commitReplacement);
  // false for a placement that replaces nothing.
  virtual bool commit(RelayConfiguration& next, ReloadSummary* summary) = 0;
  // See RelayConfigurationInternal::findUnclaimedHolder; false for a
  // placement that replaces nothing.
  virtual bool findUnclaimedHolder(const SocketAddress& address, bool isUdp,
                                   ReloadSummary::Item* holder,
                                   SocketAddress* requested) const = 0;
};

// The placement of a configuration that is not staged: creates and
// registers at once, on `connectionManager`.
std::unique_ptr<Placement> makeDirectPlacement(
    ConnectionManagerPtr connectionManager);

// The engine's connection type for a thru target.
inline RelayMessage_ConnectionType connectionType(bool isUdp) {
  return isUdp ? RelayMessage_ConnectionType_UDP
               : RelayMessage_ConnectionType_TCP;
}

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_PLACEMENT_H_
