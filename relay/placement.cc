// The direct placement: a configuration's things made and registered at
// once.

#include "relay/placement.h"

#include <utility>

#include "platform/common/logging.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"

namespace oxbow {
namespace relay {

namespace {

// Hands each operation straight to the connection manager or to a create() factory, so ports,
// forwards and targets exist or are registered as soon as they are asked for. The working view is
// never consulted, and the two replacement-only operations always return false.
class DirectPlacement final : public Placement {
 public:
  explicit DirectPlacement(ConnectionManagerPtr connectionManager)
      : manager_(std::move(connectionManager)) {}

  // The name is ignored here. The port is created on `address`, and any refusal reason comes
  // straight from RelayPort::create.
  RelayPortPtr relayPort(const std::string&, const SocketAddress& address,
                         Refusal* refusal) override {
    return RelayPort::create(manager_, address, refusal);
  }
  RelayPortPtr anonymousRelayPort() override {
    return RelayPort::create(manager_, SocketAddress::ipV4(0, 0));
  }

  bool hostName(const std::string& name) override {
    return manager_->setHostName(name);
  }
  void maxHopsForThruConnection(unsigned int hops) override {
    manager_->setMaxHopsForThruConnection(hops);
  }
  void maxIncomingPathToTarget(unsigned int length) override {
    manager_->setMaxIncomingPathToTarget(length);
  }

  // The target is registered on the engine at once, so a duplicate name is refused by the manager
  // itself.
  bool tcpTarget(const View&, const std::string& name,
                 const SocketAddress& address, Refusal* refusal) override {
    return manager_->addTcpTarget(name, address, refusal);
  }
  bool udpTarget(const View&, const std::string& name,
                 const SocketAddress& address, Duration timeout,
                 Refusal* refusal) override {
    return manager_->addUdpTarget(name, address, timeout, refusal);
  }
  bool thruTarget(const View&, const std::pair<bool, std::string>& key,
                  const ThruTargetInfo& info, Refusal* refusal) override {
    // Only key.first is passed on, as the connection type. For example, (true, "room") becomes
    // RelayMessage_ConnectionType_UDP; the name in key.second is not forwarded here.
    return manager_->addThruTarget(connectionType(key.first), info, refusal);
  }

  TcpForwardPtr tcpForward(const RelayPortPtr& port, const SocketAddress& from,
                           const SocketAddress& to, const std::string& target,
                           int backlog, Refusal* refusal) override {
    return TcpForward::create(manager_, port, from, to, target, backlog,
                              refusal);
  }
  UdpForwardPtr udpForward(const RelayPortPtr& port, const SocketAddress& from,
                           const SocketAddress& to, const std::string& target,
                           Refusal* refusal) override {
    return UdpForward::create(manager_, port, from, to, target, refusal);
  }

  // Unlike the other factories, this one does not use manager_.
  std::shared_ptr<ManagementInterface> managementInterface(
      const RelayConfiguration& configuration, const SocketAddress& address,
      Refusal* refusal) override {
    return ManagementInterface::create(configuration, address, refusal);
  }

  // A direct placement has nothing staged to switch, so this logs at level 2 and reports failure
  // without touching the configuration.
  bool commit(RelayConfiguration&, ReloadSummary*) override {
    OXBOW_LOG(2, "relay_yaml",
              "Nothing to commit: the configuration is not staged as a "
              "replacement (beginReplacement makes one).");
    return false;
  }
  bool findUnclaimedHolder(const SocketAddress&, bool, ReloadSummary::Item*,
                           SocketAddress*) const override {
    return false;
  }

 private:
  // Shared with every relay port and forward this placement creates.
  ConnectionManagerPtr manager_;
};

}  // namespace

// Ownership of the manager pointer moves into the new placement.
std::unique_ptr<Placement> makeDirectPlacement(
    ConnectionManagerPtr connectionManager) {
  return std::make_unique<DirectPlacement>(std::move(connectionManager));
}

}  // namespace relay
}  // namespace oxbow
