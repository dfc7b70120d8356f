// Replacement: the placement of a configuration staged to replace a live
// one, and the switch between the two.
//
// Internal to the library.  Made by RelayConfiguration::beginReplacement,
// which notes the live configuration's view and indexes its relay ports
// (by address asked for), forwards (by `from` asked for) and management
// interfaces (by address asked for).  While the new configuration is filled,
// each operation takes over a match from those indexes, or creates what is
// new (a new interface binds but does not serve); targets and settings are
// only checked with the engine, and compared with the live ones as they
// come.  commit() completes the difference of the two views, applies it to
// the engine in one step and, while the engine switches, retires the live
// configuration and makes the new one its owner.  Dropped before that, it
// releases only what the new configuration created.
// Thread-safety: used by the thread that fills the new configuration only;
// commits of replacements are serialised among themselves.

#ifndef RELAY_REPLACEMENT_H_
#define RELAY_REPLACEMENT_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/relay/connection_manager.h"
#include "relay/placement.h"
#include "relay/relay_configuration_view.h"

namespace oxbow {
namespace relay {

// The names of a reload's changed or removed things, up to
// kMaxNamedItems of each kind, listed in the summary's order at the end.
class ItemNames {
 public:
  void add(ReloadSummary::Item::Kind kind, const std::string& name);
  std::vector<ReloadSummary::Item> items() const;

 private:
  std::map<ReloadSummary::Item::Kind, std::vector<std::string>> byKind_;
};

class Replacement : public Placement {
 public:
  using Interfaces = RelayConfigurationInternal::Interfaces;

  // The placement of a configuration replacing `live` (on the same
  // manager); empty when `live` is retired.  `live` must have been made
  // non-const: commit() retires it.
  static std::unique_ptr<Replacement> begin(
      const RelayConfigurationConstPtr& live);

  RelayPortPtr relayPort(const std::string& name, const SocketAddress& address,
                         Refusal* refusal) override;
  RelayPortPtr anonymousRelayPort() override;
  // A live port goes back to be taken over; a new one is closed.
  void giveBack(RelayPortPtr port) override;
  bool hostName(const std::string& hostName) override;
  void maxHopsForThruConnection(unsigned int hops) override {}
  void maxIncomingPathToTarget(unsigned int length) override {}
  bool tcpTarget(const View& working, const std::string& name,
                 const SocketAddress& address, Refusal* refusal) override;
  bool udpTarget(const View& working, const std::string& name,
                 const SocketAddress& address, Duration timeout,
                 Refusal* refusal) override;
  bool thruTarget(const View& working, const std::pair<bool, std::string>& key,
                  const ThruTargetInfo& info, Refusal* refusal) override;
  TcpForwardPtr tcpForward(const RelayPortPtr& relayPort,
                           const SocketAddress& from, const SocketAddress& to,
                           const std::string& targetName, int acceptBacklog,
                           Refusal* refusal) override;
  UdpForwardPtr udpForward(const RelayPortPtr& relayPort,
                           const SocketAddress& from, const SocketAddress& to,
                           const std::string& targetName,
                           Refusal* refusal) override;
  std::shared_ptr<ManagementInterface> managementInterface(
      const RelayConfiguration& configuration, const SocketAddress& address,
      Refusal* refusal) override;
  // The switch.  False, with `live` untouched, when the engine refuses a
  // new name, `live` was retired meanwhile, or a commit was refused before
  // (all logged).  The interfaces
  // `live` held and `next` does not are released when this placement goes
  // (last of all, after in-flight requests on them end).
  bool commit(RelayConfiguration& next, ReloadSummary* summary) override;
  bool findUnclaimedHolder(const SocketAddress& address, bool isUdp,
                           ReloadSummary::Item* holder,
                           SocketAddress* requested) const override;

 private:
  Replacement() = default;

  // Declared first, so released last: releasing an interface waits for
  // the requests in flight on it.
  Interfaces released_;
  // The configuration replaced; retired by commit().
  std::shared_ptr<RelayConfiguration> live_;
  ConnectionManagerPtr connectionManager_;
  std::shared_ptr<const View> base_;  // live's view when staging began
  // What may still be taken over, until it is.
  std::multimap<SocketAddress, RelayPortPtr> namedPorts_;  // by address asked
  RelayPortPtr anonymousPort_;
  std::multimap<SocketAddress, TcpForwardPtr> tcpForwards_;  // by from asked
  std::multimap<SocketAddress, UdpForwardPtr> udpForwards_;
  std::multimap<SocketAddress, std::shared_ptr<ManagementInterface>>
      interfaces_;      // by address asked
  Interfaces claimed_;  // interfaces taken over
  Interfaces idle_;     // interfaces made new, not serving yet
  // TCP and UDP targets are compared with the live ones as they are read,
  // while both entries are at hand; only removals need a walk at the end,
  // and only when fewer live names were met than the live view holds.
  ConnectionManager::Changes changes_;
  ReloadSummary counts_;
  ItemNames changedNames_;
  ItemNames removedNames_;
  size_t tcpTargetsMet_ = 0;
  size_t udpTargetsMet_ = 0;
  // Just after the live target met last: the reader asks in ascending
  // order, so the next one asked for is usually here.
  std::map<std::string, SocketAddress>::const_iterator tcpCursor_;
  std::map<std::string, View::UdpTarget>::const_iterator udpCursor_;
  bool spent_ = false;  // commit() was called and refused
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_REPLACEMENT_H_
