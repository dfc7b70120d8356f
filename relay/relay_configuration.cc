// RelayConfiguration: construction, destruction, relay ports, settings,
// targets, forwards, management interfaces, and the library's own access
// (relay_configuration_internal.h).  What each operation holds comes from
// its Placement (placement.h, replacement.h); the status document is in
// status/relay_status.cc.

#include "relay/relay_configuration.h"

#include <utility>

#include "platform/common/assertion.h"
#include "platform/common/mutex.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"
#include "relay/placement.h"
#include "relay/relay_configuration_internal.h"
#include "relay/relay_configuration_view.h"
#include "relay/replacement.h"

namespace oxbow {
namespace relay {

namespace {

// Inserts or replaces; names usually come in ascending order, so the end
// is tried as the hint first.  False when the name was already there.
template <typename Map, typename Value>
bool insertInOrder(Map* map, const std::string& name, Value value) {
  // insert_or_assign with a hint returns only an iterator, not whether it inserted, so insertion
  // is detected by comparing sizes: a map of 2 entries given a new name grows to 3 and yields
  // true, while an existing name keeps it at 2, replaces the value and yields false.
  const size_t before = map->size();
  map->insert_or_assign(map->end(), name, std::move(value));
  return map->size() != before;
}

}  // namespace

// Settings, management interfaces and forwards are labelled with the raw name; relay ports and
// targets get the name passed through printableText and quoted.
std::string describeItem(const ReloadSummary::Item& item) {
  using Kind = ReloadSummary::Item::Kind;
  const std::string quoted = "'" + printableText(item.name) + "'";
  switch (item.kind) {
    case Kind::kSetting:
      return item.name;
    case Kind::kManagementInterface:
      return "management interface " + item.name;
    case Kind::kRelayPort:
      // An empty name denotes the anonymous relay port, the one getAnyRelayPort creates.
      return item.name.empty() ? "the anonymous relay port"
                               : "relay port " + quoted;
    case Kind::kTcpForward:
      return "tcp forward from " + item.name;
    case Kind::kUdpForward:
      return "udp forward from " + item.name;
    case Kind::kTcpThruTarget:
      return "tcp thru target " + quoted;
    case Kind::kUdpThruTarget:
      return "udp thru target " + quoted;
    case Kind::kTcpTarget:
      return "tcp target " + quoted;
    case Kind::kUdpTarget:
      return "udp target " + quoted;
  }
  // Reached only for a kind value outside the listed enumerators; with no default case, the
  // compiler can still warn when an enumerator is missing from the switch.
  return quoted;
}

// working_ and published_ start as the same empty View, so the first edit copies it. The direct
// placement applies each operation to the connection manager at once.
RelayConfiguration::RelayConfiguration(
    const ConnectionManagerPtr& connectionManager)
    : working_(std::make_shared<View>()),
      published_(working_),
      placement_(makeDirectPlacement(connectionManager)),
      connectionManager_(connectionManager) {}

RelayConfiguration::~RelayConfiguration() {
  // Stop serving status first: an interface's server joins its threads when
  // it goes, so no status request can run once this block is done.  They
  // are released outside the lock, which those requests take.
  Interfaces interfaces;
  std::shared_ptr<View> view;
  bool withdraw;
  {
    MutexLock lock(&mutex_);
    interfaces.swap(managementInterfaces_);
    view = working_;
    // registered_ is false for a staged replacement that was never committed and for a retired
    // configuration, so neither withdraws targets from the engine.
    withdraw = registered_;
  }
  interfaces.clear();
  if (!withdraw) return;
  // Withdraw every target this configuration registered.  The checks are
  // raised here, in the destructor itself, so their reports name it.
  for (const auto& [name, address] : view->tcpTargets) {
    bool success = connectionManager_->removeTcpTarget(name);
    OXBOW_ASSERT(success);
  }
  for (const auto& [name, target] : view->udpTargets) {
    bool success = connectionManager_->removeUdpTarget(name);
    OXBOW_ASSERT(success);
  }
  for (const auto& [key, target] : view->thruTargets) {
    // Thru targets are keyed by the pair (isUdp, name), so the first half picks the connection
    // type passed to the engine.
    bool success = connectionManager_->removeThruTarget(
        connectionType(key.first), key.second);
    OXBOW_ASSERT(success);
  }
}

// Copy-on-write; the caller must hold mutex_. The first edit after a publication copies the view,
// and later edits reuse that private copy until the next publication. For example, after
// publishLocked the two pointers match, so addTcpTarget copies; a following addUdpTarget finds
// them different and edits in place.
RelayConfiguration::View& RelayConfiguration::editableView() {
  // A published view may be read by a status document at any time.
  if (working_ == published_) working_ = std::make_shared<View>(*working_);
  return *working_;
}

// Only repoints published_; the caller holds mutex_. Being const, it requires published_ to be
// declared mutable.
void RelayConfiguration::publishLocked() const { published_ = working_; }

std::shared_ptr<const RelayConfiguration::View>
RelayConfiguration::workingView() const {
  // The returned pointer keeps the view alive after the lock is dropped, which lets placements
  // check a request against it without holding mutex_.
  MutexLock lock(&mutex_);
  return working_;
}

bool RelayConfiguration::addRelayPort(const std::string& name,
                                      const SocketAddress& address,
                                      Refusal* refusal) {
  // The port is obtained before the lock is taken. On failure the placement decides what the
  // refusal says.
  RelayPortPtr port = placement_->relayPort(name, address, refusal);
  if (!port) return false;
  {
    MutexLock lock(&mutex_);
    // The lookup reads working_ directly, so a duplicate name costs no copy of the view;
    // editableView is called only when something is inserted.
    if (working_->relayPorts.count(name) == 0) {
      editableView().relayPorts.emplace(name, std::move(port));
      return true;
    }
  }
  // The name is taken: a port taken over from a live configuration stays
  // to be taken over under its own name.
  placement_->giveBack(std::move(port));
  return false;
}

RelayPortPtr RelayConfiguration::getRelayPort(const std::string& name) {
  // Only named ports are searched; the anonymous port is never returned here.
  MutexLock lock(&mutex_);
  auto it = working_->relayPorts.find(name);
  return it == working_->relayPorts.end() ? RelayPortPtr() : it->second;
}

std::shared_ptr<const RelayPort> RelayConfiguration::getRelayPort(
    const std::string& name) const {
  MutexLock lock(&mutex_);
  auto it = working_->relayPorts.find(name);
  return it == working_->relayPorts.end() ? nullptr : it->second;
}

std::map<std::string, SocketAddress> RelayConfiguration::getRelayPortAddresses()
    const {
  MutexLock lock(&mutex_);
  std::map<std::string, SocketAddress> addresses;
  for (const auto& [name, port] : working_->relayPorts) {
    // With the hint at the end, each insertion is constant time as long as names arrive in
    // ascending order.
    addresses.emplace_hint(addresses.end(), name, port->getBoundAddress());
  }
  return addresses;
}

// Tries, in order, the anonymous port, then the first named port, and only then asks the placement
// to create an anonymous port. That port is stored so later calls return the same one. The result
// is null when the placement yields none.
RelayPortPtr RelayConfiguration::getAnyRelayPort() {
  MutexLock lock(&mutex_);
  if (working_->anonymousRelayPort) return working_->anonymousRelayPort;
  if (!working_->relayPorts.empty()) {
    return working_->relayPorts.begin()->second;
  }
  RelayPortPtr port = placement_->anonymousRelayPort();
  if (port) editableView().anonymousRelayPort = port;
  return port;
}

bool RelayConfiguration::setHostName(const std::string& hostName) {
  // The placement is consulted first, and the view changes only when it accepts the name, so a
  // rejected host name leaves the view untouched.
  if (!placement_->hostName(hostName)) return false;
  MutexLock lock(&mutex_);
  editableView().hostName = hostName;
  return true;
}

bool RelayConfiguration::setMaxHopsForThruConnection(unsigned int hops) {
  // Whatever the placement does with the value, the view records it and the call reports success.
  placement_->maxHopsForThruConnection(hops);
  MutexLock lock(&mutex_);
  editableView().maxHopsForThruConnection = hops;
  return true;
}

bool RelayConfiguration::setMaxIncomingPathToTarget(unsigned int length) {
  placement_->maxIncomingPathToTarget(length);
  MutexLock lock(&mutex_);
  editableView().maxIncomingPathToTarget = length;
  return true;
}

bool RelayConfiguration::addTcpTarget(const std::string& name,
                                      const SocketAddress& address,
                                      Refusal* refusal) {
  // The placement checks the request against the current view outside the lock. The assertion
  // below relies on it refusing a name the view already holds.
  if (!placement_->tcpTarget(*workingView(), name, address, refusal))
    return false;
  MutexLock lock(&mutex_);
  bool inserted = insertInOrder(&editableView().tcpTargets, name, address);
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::addUdpTarget(const std::string& name,
                                      const SocketAddress& address,
                                      Duration timeout, Refusal* refusal) {
  if (!placement_->udpTarget(*workingView(), name, address, timeout, refusal)) {
    return false;
  }
  MutexLock lock(&mutex_);
  bool inserted = insertInOrder(&editableView().udpTargets, name,
                                View::UdpTarget{address, timeout});
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::addThruTarget(
    bool isUdp, const std::string& localTarget, const std::string& remoteTarget,
    const std::vector<SocketAddress>& pathToTarget,
    const RelayPortPtr& relayPort, Refusal* refusal) {
  // A null relay port is refused before the placement is asked, marking the port as the bad
  // argument; refusal may be null.
  if (!relayPort) {
    if (refusal) refusal->argument = Refusal::Argument::kRelayPort;
    return false;
  }
  // Because the key includes isUdp, a TCP and a UDP thru target may share a local name.
  const View::ThruKey key(isUdp, localTarget);
  if (!placement_->thruTarget(
          *workingView(), key,
          ThruTargetInfo(localTarget, remoteTarget, pathToTarget, relayPort),
          refusal)) {
    return false;
  }
  MutexLock lock(&mutex_);
  // .second is true only when the key was new, which the assertion requires.
  bool inserted =
      editableView()
          .thruTargets
          .insert_or_assign(
              key, View::ThruTarget{remoteTarget, pathToTarget, relayPort})
          .second;
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::addTcpForward(const RelayPortPtr& relayPort,
                                       const SocketAddress& from,
                                       const SocketAddress& to,
                                       const std::string& targetName,
                                       int acceptBacklog, Refusal* refusal) {
  // Same null check as addThruTarget, so no placement ever sees a null relay port.
  if (!relayPort) {
    if (refusal) refusal->argument = Refusal::Argument::kRelayPort;
    return false;
  }
  TcpForwardPtr forward = placement_->tcpForward(
      relayPort, from, to, targetName, acceptBacklog, refusal);
  if (!forward) return false;
  MutexLock lock(&mutex_);
  // Forwards are held as pointers in a set, so each forward the placement returns adds one entry.
  editableView().tcpForwards.insert(std::move(forward));
  return true;
}

bool RelayConfiguration::addUdpForward(const RelayPortPtr& relayPort,
                                       const SocketAddress& from,
                                       const SocketAddress& to,
                                       const std::string& targetName,
                                       Refusal* refusal) {
  if (!relayPort) {
    if (refusal) refusal->argument = Refusal::Argument::kRelayPort;
    return false;
  }
  UdpForwardPtr forward =
      placement_->udpForward(relayPort, from, to, targetName, refusal);
  if (!forward) return false;
  MutexLock lock(&mutex_);
  editableView().udpForwards.insert(std::move(forward));
  return true;
}

bool RelayConfiguration::addManagementInterface(const SocketAddress& address,
                                                Refusal* refusal) {
  // The placement gets *this so the interface it builds can serve this configuration's status.
  std::shared_ptr<ManagementInterface> interface =
      placement_->managementInterface(*this, address, refusal);
  if (!interface) return false;
  addInterface(std::move(interface));
  return true;
}

void RelayConfiguration::addInterface(
    std::shared_ptr<ManagementInterface> interface) {
  MutexLock lock(&mutex_);
  managementInterfaces_.insert(std::move(interface));
  // The address list is rebuilt from the whole set on each addition, so it always matches the held
  // interfaces in set order.
  std::vector<SocketAddress>& addresses = editableView().managementInterfaces;
  addresses.clear();
  for (const auto& held : managementInterfaces_) {
    addresses.push_back(held->getBoundAddress());
  }
}

RelayConfiguration::Counts RelayConfiguration::getCounts() const {
  MutexLock lock(&mutex_);
  Counts counts;
  // The anonymous port is counted along with the named ones, so one named port plus an anonymous
  // one gives 2.
  counts.relayPorts =
      working_->relayPorts.size() + (working_->anonymousRelayPort ? 1 : 0);
  counts.tcpTargets = working_->tcpTargets.size();
  counts.udpTargets = working_->udpTargets.size();
  counts.thruTargets = working_->thruTargets.size();
  counts.tcpForwards = working_->tcpForwards.size();
  counts.udpForwards = working_->udpForwards.size();
  // Counted from the held set, not from the view's address list.
  counts.managementInterfaces = managementInterfaces_.size();
  return counts;
}

std::vector<SocketAddress> RelayConfiguration::getManagementInterfaceAddresses()
    const {
  MutexLock lock(&mutex_);
  return working_->managementInterfaces;
}

RelayConfigurationPtr RelayConfiguration::beginReplacement(
    const RelayConfigurationConstPtr& live) {
  // Returns null when there is nothing to replace or Replacement::begin declines.
  if (!live) return nullptr;
  std::unique_ptr<Replacement> replacement = Replacement::begin(live);
  if (!replacement) return nullptr;
  // The new configuration shares the live one's connection manager. Its placement is swapped for
  // the Replacement before the pointer leaves this function.
  auto next = std::make_shared<RelayConfiguration>(live->connectionManager_);
  // It registers nothing until the commit, and status documents show it
  // only from then on.
  next->placement_ = std::move(replacement);
  // The flags are written under the lock because the status and internal accessors read them under
  // it.
  MutexLock lock(&next->mutex_);
  next->registered_ = false;
  next->deferred_ = true;
  return next;
}

bool RelayConfiguration::commitReplacement(ReloadSummary* summary) {
  // On failure the Replacement stays in place and nothing is switched.
  if (!placement_->commit(*this, summary)) return false;
  // Releases the replaced configuration's view and what this one did not
  // take over from it; removed interfaces last.
  placement_ = makeDirectPlacement(connectionManager_);
  return true;
}

// Interfaces not in kept go to released, which the caller receives. A fresh empty, published view
// replaces the old one. Clearing registered_ makes the destructor withdraw nothing, and setting
// retired_ makes snapshot refuse this configuration.
void RelayConfiguration::retire(const Interfaces& kept, Interfaces* released) {
  MutexLock lock(&mutex_);
  for (const auto& interface : managementInterfaces_) {
    if (kept.count(interface) == 0) released->insert(interface);
  }
  managementInterfaces_.clear();
  working_ = std::make_shared<View>();
  published_ = working_;
  registered_ = false;
  retired_ = true;
}

bool RelayConfigurationInternal::tryCaptureStatus(
    const RelayConfiguration& configuration, StatusCapture* capture) {
  // The engine's values and the view count as taken together when no
  // reload switched between the first reading of the generation and the
  // last.
  const ConnectionManagerPtr& manager = configuration.connectionManager_;
  // The generation works as a sequence counter: an odd value means a change is in progress, so no
  // capture is attempted.
  const uint64_t generation = manager->getChangeGeneration();
  if (generation % 2 != 0) return false;
  {
    MutexLock lock(&configuration.mutex_);
    // Publication is lazy: pending edits become visible at the next capture, unless a staged
    // replacement has deferred them.
    if (!configuration.deferred_ &&
        configuration.working_ != configuration.published_) {
      configuration.publishLocked();
    }
    capture->view = configuration.published_;
  }
  // After the view: a program registers a target with the engine before the
  // view records it, so the engine's counts cover the view's targets.
  capture->engine = manager->getStatusPairs();
  capture->connectionManager = manager;
  capture->generation = generation;
  // If a reload ran in between, the generation differs and the capture is reported as torn. For
  // example, reading 4 and then 6 yields false, though capture was already filled.
  return manager->getChangeGeneration() == generation;
}

bool RelayConfigurationInternal::isRetired(
    const RelayConfiguration& configuration) {
  MutexLock lock(&configuration.mutex_);
  return configuration.retired_;
}

void RelayConfigurationInternal::deferPublication(
    RelayConfiguration& configuration) {
  MutexLock lock(&configuration.mutex_);
  configuration.deferred_ = true;
}

void RelayConfigurationInternal::publish(RelayConfiguration& configuration) {
  MutexLock lock(&configuration.mutex_);
  configuration.deferred_ = false;
  configuration.publishLocked();
}

bool RelayConfigurationInternal::findUnclaimedHolder(
    const RelayConfiguration& configuration, const SocketAddress& address,
    bool isUdp, ReloadSummary::Item* holder, SocketAddress* requested) {
  // Answered by the current placement, so it reflects the Replacement only between
  // beginReplacement and a successful commitReplacement.
  return configuration.placement_->findUnclaimedHolder(address, isUdp, holder,
                                                       requested);
}

bool RelayConfigurationInternal::snapshot(const RelayConfiguration& live,
                                          std::shared_ptr<const View>* view,
                                          Interfaces* interfaces) {
  // The working view, not the published one, is handed out, so a replacement builds on edits that
  // status documents have not shown yet.
  MutexLock lock(&live.mutex_);
  // A staged configuration registered nothing yet: its view is no base.
  if (live.retired_ || !live.registered_) return false;
  *view = live.working_;
  *interfaces = live.managementInterfaces_;
  return true;
}

std::shared_ptr<const RelayConfigurationInternal::View>
RelayConfigurationInternal::working(const RelayConfiguration& configuration) {
  MutexLock lock(&configuration.mutex_);
  return configuration.working_;
}

void RelayConfigurationInternal::retire(RelayConfiguration& live,
                                        const Interfaces& kept,
                                        Interfaces* released) {
  live.retire(kept, released);
}

// Called on the new configuration once it takes over. Setting registered_ makes its destructor
// withdraw its targets, clearing deferred_ lets captures publish its later edits, and the view is
// published at once.
void RelayConfigurationInternal::takeOver(RelayConfiguration& next) {
  MutexLock lock(&next.mutex_);
  next.deferred_ = false;
  next.registered_ = true;
  next.publishLocked();
}

}  // namespace relay
}  // namespace oxbow
