// DirectPlacement: a configuration's things made and registered at once.

#include "relay/placement.h"

#include "platform/common/logging.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"

namespace oxbow {
namespace relay {

RelayPortPtr DirectPlacement::relayPort(const std::string& name,
                                        const SocketAddress& address) {
  return RelayPort::create(connectionManager_, address);
}

RelayPortPtr DirectPlacement::anonymousRelayPort() {
  return RelayPort::create(connectionManager_, SocketAddress::ipV4(0, 0));
}

bool DirectPlacement::hostName(const std::string& hostName) {
  return connectionManager_->setHostName(hostName);
}

void DirectPlacement::maxHopsForThruConnection(unsigned int hops) {
  connectionManager_->setMaxHopsForThruConnection(hops);
}

void DirectPlacement::maxIncomingPathToTarget(unsigned int length) {
  connectionManager_->setMaxIncomingPathToTarget(length);
}

bool DirectPlacement::tcpTarget(const View& working, const std::string& name,
                                const SocketAddress& address) {
  return connectionManager_->addTcpTarget(name, address);
}

bool DirectPlacement::udpTarget(const View& working, const std::string& name,
                                const SocketAddress& address,
                                Duration timeout) {
  return connectionManager_->addUdpTarget(name, address, timeout);
}

bool DirectPlacement::thruTarget(const View& working,
                                 const std::pair<bool, std::string>& key,
                                 const ThruTargetInfo& info, Refusal* refusal) {
  return connectionManager_->addThruTarget(connectionType(key.first), info,
                                           refusal);
}

TcpForwardPtr DirectPlacement::tcpForward(const RelayPortPtr& relayPort,
                                          const SocketAddress& from,
                                          const SocketAddress& to,
                                          const std::string& targetName,
                                          int acceptBacklog, Refusal* refusal) {
  return TcpForward::create(connectionManager_, relayPort, from, to, targetName,
                            acceptBacklog, refusal);
}

UdpForwardPtr DirectPlacement::udpForward(const RelayPortPtr& relayPort,
                                          const SocketAddress& from,
                                          const SocketAddress& to,
                                          const std::string& targetName,
                                          Refusal* refusal) {
  return UdpForward::create(connectionManager_, relayPort, from, to, targetName,
                            refusal);
}

std::shared_ptr<ManagementInterface> DirectPlacement::managementInterface(
    const RelayConfiguration& configuration, const SocketAddress& address) {
  return ManagementInterface::create(configuration, address);
}

bool DirectPlacement::commit(RelayConfiguration& next, ReloadSummary* summary) {
  OXBOW_LOG(2, "relay_yaml",
            "Nothing to commit: the configuration is not staged as a "
            "replacement (beginReplacement makes one).");
  return false;
}

bool DirectPlacement::findUnclaimedHolder(const SocketAddress& address,
                                          bool isUdp,
                                          ReloadSummary::Item* holder,
                                          SocketAddress* requested) const {
  return false;
}

}  // namespace relay
}  // namespace oxbow
