// RelayConfiguration: one relay node's configuration, made live.
//
// Built empty around a connection manager and filled through its operations,
// by the file reader (yaml_config.h) or directly by a program.  It owns the
// relay ports, forwards and management interfaces that it created, and
// remembers the key of every target it registered with the connection
// manager; its destructor withdraws those targets.  The host name and the
// two thru-connection limits are passed straight to the connection manager.
// Its operations log nothing: a caller reports a false or empty result.
//
// Thread-safety: the operations that change a configuration are meant for
// one thread, but management interfaces read it (emitStatus / yamlStatus)
// from their HTTP threads while it is being filled and while it is
// destroyed.  `mutex` guards the containers: changes take it exclusively,
// status documents take it shared.  The destructor releases the management
// interfaces (joining their servers) before it withdraws any target.

#ifndef RELAY_RELAY_CONFIGURATION_H_
#define RELAY_RELAY_CONFIGURATION_H_

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

class ManagementInterface;
class RelayConfiguration;

using RelayConfigurationPtr = std::shared_ptr<RelayConfiguration>;
using RelayConfigurationConstPtr = std::shared_ptr<const RelayConfiguration>;

class OXBOW_EXPORT RelayConfiguration {
 public:
  // An empty configuration on `connectionManager`, which must not be empty.
  explicit RelayConfiguration(const ConnectionManagerPtr& connectionManager);
  // Releases the management interfaces, then withdraws every registered
  // target (TCP names, UDP names, thru keys), then drops its references.
  ~RelayConfiguration();
  RelayConfiguration(const RelayConfiguration&) = delete;
  RelayConfiguration& operator=(const RelayConfiguration&) = delete;

  // Creates a relay port on `address` and keeps it under `name`.  False when
  // the engine cannot create it or the name is taken (the existing port
  // stays; the engine was still asked once).
  bool addRelayPort(const std::string& name, const SocketAddress& address);
  // The port kept under exactly `name`, or empty.
  RelayPortPtr getRelayPort(const std::string& name);
  // The anonymous port if made, else the named port with the smallest name,
  // else a new ephemeral port on 0.0.0.0:0 (kept as the anonymous port).
  // Empty when that creation fails; the next call tries again.
  RelayPortPtr getAnyRelayPort();

  // The connection manager's verdict.
  bool setHostName(const std::string& hostName);
  // Pass the value on; always true.
  bool setMaxHopsForThruConnection(unsigned int hops);
  bool setMaxIncomingPathToTarget(unsigned int length);

  // Register a target with the connection manager and remember its key.
  // False when the manager refuses.
  bool addTcpTarget(const std::string& name, const SocketAddress& address);
  bool addUdpTarget(const std::string& name, const SocketAddress& address,
                    Duration timeout);
  // False at once for an empty relay port; otherwise the manager's verdict
  // on a ThruTargetInfo built from the arguments (type 2 if isUdp, else 1).
  bool addThruTarget(bool isUdp, const std::string& localTarget,
                     const std::string& remoteTarget,
                     const std::vector<SocketAddress>& pathToTarget,
                     const RelayPortPtr& relayPort);

  // Create and hold a forward.  False at once for an empty relay port, or
  // when the engine refuses.
  bool addTcpForward(const RelayPortPtr& relayPort, const SocketAddress& from,
                     const SocketAddress& to, const std::string& targetName,
                     int acceptBacklog);
  bool addUdpForward(const RelayPortPtr& relayPort, const SocketAddress& from,
                     const SocketAddress& to, const std::string& targetName);

  // Creates a management HTTP interface on `address` and holds it.  False
  // when its server cannot be created (e.g. the address is in use).
  bool addManagementInterface(const SocketAddress& address);

  // Writes the status document's root map at the emitter's position; success
  // is read from out->good().
  void emitStatus(YAML::Emitter* out) const;
  // The whole status document as text (double-quoted strings) in *out,
  // replacing what it held; false when the emitter failed (the text written
  // so far is still stored).
  bool yamlStatus(std::string* out) const;

  const ConnectionManagerPtr& getConnectionManager() const {
    return connectionManager;
  }

  // How many of each thing the configuration holds (the anonymous relay
  // port counts as a relay port once made).
  struct Counts {
    size_t relayPorts = 0;
    size_t tcpTargets = 0;
    size_t udpTargets = 0;
    size_t thruTargets = 0;
    size_t tcpForwards = 0;
    size_t udpForwards = 0;
    size_t managementInterfaces = 0;
  };
  Counts getCounts() const;
  // The bound addresses of the management interfaces, in the order of the
  // status document.
  std::vector<SocketAddress> getManagementInterfaceAddresses() const;

 private:
  std::map<std::string, RelayPortPtr> relayPorts;
  RelayPortPtr anonymousRelayPort;
  std::set<std::shared_ptr<TcpForward>> tcpForwards;
  std::set<std::string> tcpTargets;
  std::set<std::shared_ptr<UdpForward>> udpForwards;
  std::set<std::string> udpTargets;
  std::set<std::pair<bool, std::string>> thruTargets;
  std::set<std::shared_ptr<ManagementInterface>> managementInterfaces;
  ConnectionManagerPtr connectionManager;
  // Guards every container above: exclusive for changes, shared for status.
  mutable std::shared_mutex mutex;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_RELAY_CONFIGURATION_H_
