// RelayConfiguration: construction, destruction, relay ports, settings,
// targets, forwards and management interfaces.  The status document is in
// relay_status.cc.

#include "relay/relay_configuration.h"

#include <mutex>
#include <utility>

#include "platform/common/assertion.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"

namespace oxbow {
namespace relay {

namespace {

RelayMessage_ConnectionType connectionType(bool isUdp) {
  return isUdp ? RelayMessage_ConnectionType_UDP
               : RelayMessage_ConnectionType_TCP;
}

}  // namespace

RelayConfiguration::RelayConfiguration(
    const ConnectionManagerPtr& connectionManager)
    : connectionManager(connectionManager) {}

RelayConfiguration::~RelayConfiguration() {
  // Stop serving status first: an interface's server joins its threads when
  // it goes, so no status request can run once this block is done.  The
  // interfaces are released outside the lock, which those requests take.
  std::set<std::shared_ptr<ManagementInterface>> interfaces;
  {
    std::unique_lock<std::shared_mutex> lock(mutex);
    interfaces.swap(managementInterfaces);
  }
  interfaces.clear();

  // Withdraw every target this configuration registered.  The checks are
  // raised here, in the destructor itself, so their reports name it.
  for (const std::string& name : tcpTargets) {
    bool success = connectionManager->removeTcpTarget(name);
    OXBOW_ASSERT(success);
  }
  for (const std::string& name : udpTargets) {
    bool success = connectionManager->removeUdpTarget(name);
    OXBOW_ASSERT(success);
  }
  for (const auto& [isUdp, localTarget] : thruTargets) {
    bool success =
        connectionManager->removeThruTarget(connectionType(isUdp), localTarget);
    OXBOW_ASSERT(success);
  }
}

bool RelayConfiguration::addRelayPort(const std::string& name,
                                      const SocketAddress& address) {
  RelayPortPtr port = RelayPort::create(connectionManager, address);
  if (!port) return false;
  std::unique_lock<std::shared_mutex> lock(mutex);
  return relayPorts.emplace(name, std::move(port)).second;
}

RelayPortPtr RelayConfiguration::getRelayPort(const std::string& name) {
  std::shared_lock<std::shared_mutex> lock(mutex);
  auto it = relayPorts.find(name);
  return it == relayPorts.end() ? RelayPortPtr() : it->second;
}

RelayPortPtr RelayConfiguration::getAnyRelayPort() {
  std::unique_lock<std::shared_mutex> lock(mutex);
  if (anonymousRelayPort) return anonymousRelayPort;
  if (!relayPorts.empty()) return relayPorts.begin()->second;
  RelayPortPtr port =
      RelayPort::create(connectionManager, SocketAddress::ipV4(0, 0));
  if (port) anonymousRelayPort = port;
  return port;
}

bool RelayConfiguration::setHostName(const std::string& hostName) {
  return connectionManager->setHostName(hostName);
}

bool RelayConfiguration::setMaxHopsForThruConnection(unsigned int hops) {
  connectionManager->setMaxHopsForThruConnection(hops);
  return true;
}

bool RelayConfiguration::setMaxIncomingPathToTarget(unsigned int length) {
  connectionManager->setMaxIncomingPathToTarget(length);
  return true;
}

bool RelayConfiguration::addTcpTarget(const std::string& name,
                                      const SocketAddress& address) {
  if (!connectionManager->addTcpTarget(name, address)) return false;
  std::unique_lock<std::shared_mutex> lock(mutex);
  bool inserted = tcpTargets.insert(name).second;
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::addUdpTarget(const std::string& name,
                                      const SocketAddress& address,
                                      Duration timeout) {
  if (!connectionManager->addUdpTarget(name, address, timeout)) return false;
  std::unique_lock<std::shared_mutex> lock(mutex);
  bool inserted = udpTargets.insert(name).second;
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::addThruTarget(
    bool isUdp, const std::string& localTarget, const std::string& remoteTarget,
    const std::vector<SocketAddress>& pathToTarget,
    const RelayPortPtr& relayPort) {
  if (!relayPort) return false;
  bool added;
  {
    ThruTargetInfo info(localTarget, remoteTarget, pathToTarget, relayPort);
    added = connectionManager->addThruTarget(connectionType(isUdp), info);
  }
  if (added) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    bool inserted = thruTargets.emplace(isUdp, localTarget).second;
    OXBOW_ASSERT(inserted);
  }
  return added;
}

bool RelayConfiguration::addTcpForward(const RelayPortPtr& relayPort,
                                       const SocketAddress& from,
                                       const SocketAddress& to,
                                       const std::string& targetName,
                                       int acceptBacklog) {
  if (!relayPort) return false;
  TcpForwardPtr forward = TcpForward::create(connectionManager, relayPort, from,
                                             to, targetName, acceptBacklog);
  if (!forward) return false;
  std::unique_lock<std::shared_mutex> lock(mutex);
  tcpForwards.insert(std::move(forward));
  return true;
}

bool RelayConfiguration::addUdpForward(const RelayPortPtr& relayPort,
                                       const SocketAddress& from,
                                       const SocketAddress& to,
                                       const std::string& targetName) {
  if (!relayPort) return false;
  UdpForwardPtr forward =
      UdpForward::create(connectionManager, relayPort, from, to, targetName);
  if (!forward) return false;
  std::unique_lock<std::shared_mutex> lock(mutex);
  udpForwards.insert(std::move(forward));
  return true;
}

bool RelayConfiguration::addManagementInterface(const SocketAddress& address) {
  std::shared_ptr<ManagementInterface> interface =
      ManagementInterface::create(*this, address);
  if (!interface) return false;
  std::unique_lock<std::shared_mutex> lock(mutex);
  managementInterfaces.insert(std::move(interface));
  return true;
}

RelayConfiguration::Counts RelayConfiguration::getCounts() const {
  std::shared_lock<std::shared_mutex> lock(mutex);
  Counts counts;
  counts.relayPorts = relayPorts.size() + (anonymousRelayPort ? 1 : 0);
  counts.tcpTargets = tcpTargets.size();
  counts.udpTargets = udpTargets.size();
  counts.thruTargets = thruTargets.size();
  counts.tcpForwards = tcpForwards.size();
  counts.udpForwards = udpForwards.size();
  counts.managementInterfaces = managementInterfaces.size();
  return counts;
}

std::vector<SocketAddress> RelayConfiguration::getManagementInterfaceAddresses()
    const {
  std::shared_lock<std::shared_mutex> lock(mutex);
  std::vector<SocketAddress> addresses;
  for (const auto& interface : managementInterfaces) {
    addresses.push_back(interface->getBoundAddress());
  }
  return addresses;
}

}  // namespace relay
}  // namespace oxbow
