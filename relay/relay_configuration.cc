// RelayConfiguration: construction, destruction, relay ports, settings,
// targets, forwards, management interfaces, and the staging and switch of a
// replacement.  The status document is in relay_status.cc.

#include "relay/relay_configuration.h"

#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/common/assertion.h"
#include "platform/common/logging.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"
#include "relay/relay_configuration_view.h"

namespace oxbow {
namespace relay {

namespace {

RelayMessage_ConnectionType connectionType(bool isUdp) {
  return isUdp ? RelayMessage_ConnectionType_UDP
               : RelayMessage_ConnectionType_TCP;
}

// Switches of replacements are serialised, so that two reloads of the same
// configuration cannot both retire it.
std::mutex& replacementMutex() {
  static std::mutex mutex;
  return mutex;
}

using Item = ReloadSummary::Item;

// The name `port` has in `view`; "" for the anonymous port.
std::string portName(const RelayConfiguration::View& view,
                     const RelayPortPtr& port) {
  for (const auto& [name, held] : view.relayPorts) {
    if (held == port) return name;
  }
  return "";
}

// The names of a reload's changed or removed things, up to
// kMaxNamedItems of each kind, listed in the summary's order at the end.
class ItemNames {
 public:
  void add(Item::Kind kind, const std::string& name) {
    std::vector<std::string>& names = byKind_[kind];
    if (names.size() < ReloadSummary::kMaxNamedItems) names.push_back(name);
  }
  std::vector<Item> items() const {
    std::vector<Item> items;
    for (const auto& [kind, names] : byKind_) {
      for (const std::string& name : names) {
        if (items.size() == ReloadSummary::kMaxNamedItems) return items;
        items.push_back({kind, name});
      }
    }
    return items;
  }

 private:
  std::map<Item::Kind, std::vector<std::string>> byKind_;
};

}  // namespace

// What a staged replacement may take over from the configuration it
// replaces, until it claims it.  Only the staging thread uses it.
struct RelayConfiguration::Staging {
  RelayConfigurationConstPtr live;
  std::shared_ptr<const View> base;  // live's view when staging began
  std::multimap<SocketAddress, RelayPortPtr> namedPorts;  // by address asked
  RelayPortPtr anonymousPort;
  std::multimap<SocketAddress, TcpForwardPtr> tcpForwards;  // by from asked
  std::multimap<SocketAddress, UdpForwardPtr> udpForwards;
  std::multimap<SocketAddress, std::shared_ptr<ManagementInterface>>
      interfaces;      // by address asked
  Interfaces claimed;  // interfaces taken over
  Interfaces idle;     // interfaces made new, not serving yet
  // TCP and UDP targets are compared with the live ones as they are read,
  // while both entries are at hand; only removals need a walk at the end,
  // and only when fewer live names were met than the live view holds.
  ConnectionManager::Changes changes;
  ReloadSummary counts;
  ItemNames changedNames;
  ItemNames removedNames;
  size_t tcpTargetsMet = 0;
  size_t udpTargetsMet = 0;
  // Just after the live target met last: the reader asks in ascending
  // order, so the next one asked for is usually here.
  std::map<std::string, SocketAddress>::const_iterator tcpCursor;
  std::map<std::string, View::UdpTarget>::const_iterator udpCursor;
};

std::string describeItem(const ReloadSummary::Item& item) {
  using Kind = ReloadSummary::Item::Kind;
  const std::string quoted = "'" + printableText(item.name) + "'";
  switch (item.kind) {
    case Kind::kSetting:
      return item.name;
    case Kind::kManagementInterface:
      return "management interface " + item.name;
    case Kind::kRelayPort:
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
  return quoted;
}

RelayConfiguration::RelayConfiguration(
    const ConnectionManagerPtr& connectionManager)
    : working(std::make_shared<View>()),
      published(working),
      connectionManager(connectionManager) {}

RelayConfiguration::~RelayConfiguration() {
  // Stop serving status first: an interface's server joins its threads when
  // it goes, so no status request can run once this block is done.  They
  // are released outside the lock, which those requests take.
  Interfaces interfaces;
  std::shared_ptr<View> view;
  bool withdraw;
  {
    std::lock_guard<std::mutex> lock(mutex);
    interfaces.swap(managementInterfaces);
    view = working;
    withdraw = registered;
  }
  interfaces.clear();
  if (!withdraw) return;
  // Withdraw every target this configuration registered.  The checks are
  // raised here, in the destructor itself, so their reports name it.
  for (const auto& [name, address] : view->tcpTargets) {
    bool success = connectionManager->removeTcpTarget(name);
    OXBOW_ASSERT(success);
  }
  for (const auto& [name, target] : view->udpTargets) {
    bool success = connectionManager->removeUdpTarget(name);
    OXBOW_ASSERT(success);
  }
  for (const auto& [key, target] : view->thruTargets) {
    bool success = connectionManager->removeThruTarget(
        connectionType(key.first), key.second);
    OXBOW_ASSERT(success);
  }
}

RelayConfiguration::View& RelayConfiguration::editableView() {
  // A published view may be read by a status document at any time.
  if (working == published) working = std::make_shared<View>(*working);
  return *working;
}

void RelayConfiguration::publishLocked() const { published = working; }

RelayPortPtr RelayConfiguration::claimRelayPort(const std::string& name,
                                                const SocketAddress& address) {
  if (!staging) return nullptr;
  auto range = staging->namedPorts.equal_range(address);
  if (range.first == range.second) return nullptr;
  // Of several ports on the same address (ephemeral ones), the one of the
  // same name first.
  auto same = staging->base->relayPorts.find(name);
  auto pick = range.first;
  for (auto it = range.first; it != range.second; ++it) {
    if (same != staging->base->relayPorts.end() && it->second == same->second) {
      pick = it;
    }
  }
  RelayPortPtr port = std::move(pick->second);
  staging->namedPorts.erase(pick);
  return port;
}

bool RelayConfiguration::addRelayPort(const std::string& name,
                                      const SocketAddress& address) {
  RelayPortPtr port = claimRelayPort(name, address);
  if (!port) port = RelayPort::create(connectionManager, address);
  if (!port) return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (working->relayPorts.count(name) != 0) return false;
  editableView().relayPorts.emplace(name, std::move(port));
  return true;
}

RelayPortPtr RelayConfiguration::getRelayPort(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = working->relayPorts.find(name);
  return it == working->relayPorts.end() ? RelayPortPtr() : it->second;
}

std::shared_ptr<const RelayPort> RelayConfiguration::getRelayPort(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = working->relayPorts.find(name);
  return it == working->relayPorts.end() ? nullptr : it->second;
}

std::map<std::string, SocketAddress> RelayConfiguration::getRelayPortAddresses()
    const {
  std::lock_guard<std::mutex> lock(mutex);
  std::map<std::string, SocketAddress> addresses;
  for (const auto& [name, port] : working->relayPorts) {
    addresses.emplace_hint(addresses.end(), name, port->getBoundAddress());
  }
  return addresses;
}

RelayPortPtr RelayConfiguration::getAnyRelayPort() {
  std::lock_guard<std::mutex> lock(mutex);
  if (working->anonymousRelayPort) return working->anonymousRelayPort;
  if (!working->relayPorts.empty()) return working->relayPorts.begin()->second;
  RelayPortPtr port;
  if (staging && staging->anonymousPort) port.swap(staging->anonymousPort);
  if (!port)
    port = RelayPort::create(connectionManager, SocketAddress::ipV4(0, 0));
  if (port) editableView().anonymousRelayPort = port;
  return port;
}

bool RelayConfiguration::setHostName(const std::string& hostName) {
  const bool taken = staging ? connectionManager->checkHostName(hostName)
                             : connectionManager->setHostName(hostName);
  if (!taken) return false;
  std::lock_guard<std::mutex> lock(mutex);
  editableView().hostName = hostName;
  return true;
}

bool RelayConfiguration::setMaxHopsForThruConnection(unsigned int hops) {
  if (!staging) connectionManager->setMaxHopsForThruConnection(hops);
  std::lock_guard<std::mutex> lock(mutex);
  editableView().maxHopsForThruConnection = hops;
  return true;
}

bool RelayConfiguration::setMaxIncomingPathToTarget(unsigned int length) {
  if (!staging) connectionManager->setMaxIncomingPathToTarget(length);
  std::lock_guard<std::mutex> lock(mutex);
  editableView().maxIncomingPathToTarget = length;
  return true;
}

namespace {

// The name rule of a staged target: a name this replacement already holds is
// taken, one the live configuration holds is its own, any other must be free.
ConnectionManager::NameRule stagedRule(bool staged, bool live) {
  if (staged) return ConnectionManager::NameRule::kTaken;
  if (live) return ConnectionManager::NameRule::kOwned;
  return ConnectionManager::NameRule::kFree;
}

// The entry of `name` in `map`, trying *cursor first; moves the cursor past
// what it finds.
template <typename Map>
typename Map::const_iterator findFrom(const Map& map,
                                      typename Map::const_iterator* cursor,
                                      const std::string& name) {
  auto it = *cursor;
  if (it == map.end() || it->first != name) it = map.find(name);
  if (it != map.end()) *cursor = std::next(it);
  return it;
}

// True when `map` holds `name`; names usually come in ascending order, so
// one past the last is answered by one comparison.
template <typename Map>
bool holds(const Map& map, const std::string& name) {
  if (map.empty() || map.rbegin()->first < name) return false;
  return map.count(name) != 0;
}

// Stages one TCP or UDP target of a reload: `check` is the engine's check
// under the target's name rule; then the target is compared with the live
// one of the same name (found from *cursor) and counted, and `put(isNew)`
// records what the engine must be told, unless it is unchanged.
template <typename Map, typename Value, typename Check, typename Put>
bool stageTarget(const Map& staged, const Map& live,
                 typename Map::const_iterator* cursor, size_t* liveMet,
                 ReloadSummary* counts, const std::string& name,
                 const Value& value, Check check, Put put) {
  const auto old = findFrom(live, cursor, name);
  if (!check(stagedRule(holds(staged, name), old != live.end()))) {
    return false;
  }
  if (old == live.end()) {
    put(/*isNew=*/true);
    ++counts->added;
    return true;
  }
  ++*liveMet;
  if (old->second == value) {
    ++counts->unchanged;
  } else {
    put(/*isNew=*/false);
    ++counts->changed;
  }
  return true;
}

// Inserts or replaces; names usually come in ascending order, so the end
// is tried as the hint first.  False when the name was already there.
template <typename Map, typename Value>
bool insertInOrder(Map* map, const std::string& name, Value value) {
  const size_t before = map->size();
  map->insert_or_assign(map->end(), name, std::move(value));
  return map->size() != before;
}

}  // namespace

bool RelayConfiguration::addTcpTarget(const std::string& name,
                                      const SocketAddress& address) {
  if (staging) {
    if (!stageTcpTarget(name, address)) return false;
  } else if (!connectionManager->addTcpTarget(name, address)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  bool inserted = insertInOrder(&editableView().tcpTargets, name, address);
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::stageTcpTarget(const std::string& name,
                                        const SocketAddress& address) {
  return stageTarget(
      working->tcpTargets, staging->base->tcpTargets, &staging->tcpCursor,
      &staging->tcpTargetsMet, &staging->counts, name, address,
      [&](ConnectionManager::NameRule rule) {
        return connectionManager->checkTcpTarget(name, address, rule);
      },
      [&](bool isNew) {
        staging->changes.tcpPuts.push_back({name, address, isNew});
        if (!isNew) staging->changedNames.add(Item::Kind::kTcpTarget, name);
      });
}

bool RelayConfiguration::addUdpTarget(const std::string& name,
                                      const SocketAddress& address,
                                      Duration timeout) {
  if (staging) {
    if (!stageUdpTarget(name, address, timeout)) return false;
  } else if (!connectionManager->addUdpTarget(name, address, timeout)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  bool inserted = insertInOrder(&editableView().udpTargets, name,
                                View::UdpTarget{address, timeout});
  OXBOW_ASSERT(inserted);
  return true;
}

bool RelayConfiguration::stageUdpTarget(const std::string& name,
                                        const SocketAddress& address,
                                        Duration timeout) {
  return stageTarget(
      working->udpTargets, staging->base->udpTargets, &staging->udpCursor,
      &staging->udpTargetsMet, &staging->counts, name,
      View::UdpTarget{address, timeout},
      [&](ConnectionManager::NameRule rule) {
        return connectionManager->checkUdpTarget(name, address, timeout, rule);
      },
      [&](bool isNew) {
        staging->changes.udpPuts.push_back({name, address, timeout, isNew});
        if (!isNew) staging->changedNames.add(Item::Kind::kUdpTarget, name);
      });
}

bool RelayConfiguration::addThruTarget(
    bool isUdp, const std::string& localTarget, const std::string& remoteTarget,
    const std::vector<SocketAddress>& pathToTarget,
    const RelayPortPtr& relayPort, Refusal* refusal) {
  if (!relayPort) {
    if (refusal) refusal->argument = Refusal::Argument::kRelayPort;
    return false;
  }
  const View::ThruKey key(isUdp, localTarget);
  bool added;
  {
    ThruTargetInfo info(localTarget, remoteTarget, pathToTarget, relayPort);
    added = staging
                ? connectionManager->checkThruTarget(
                      connectionType(isUdp), info,
                      stagedRule(working->thruTargets.count(key) != 0,
                                 staging->base->thruTargets.count(key) != 0),
                      refusal)
                : connectionManager->addThruTarget(connectionType(isUdp), info,
                                                   refusal);
  }
  if (added) {
    std::lock_guard<std::mutex> lock(mutex);
    bool inserted =
        editableView()
            .thruTargets
            .insert_or_assign(
                key, View::ThruTarget{remoteTarget, pathToTarget, relayPort})
            .second;
    OXBOW_ASSERT(inserted);
  }
  return added;
}

namespace {

// Takes over an identical forward of the live configuration, if there is one.
template <typename Forward, typename Same>
std::shared_ptr<Forward> claimForward(
    std::multimap<SocketAddress, std::shared_ptr<Forward>>* pool,
    const SocketAddress& from, Same same) {
  auto range = pool->equal_range(from);
  for (auto it = range.first; it != range.second; ++it) {
    if (!same(*it->second)) continue;
    std::shared_ptr<Forward> forward = std::move(it->second);
    pool->erase(it);
    return forward;
  }
  return nullptr;
}

}  // namespace

bool RelayConfiguration::addTcpForward(const RelayPortPtr& relayPort,
                                       const SocketAddress& from,
                                       const SocketAddress& to,
                                       const std::string& targetName,
                                       int acceptBacklog, Refusal* refusal) {
  if (!relayPort) {
    if (refusal) refusal->argument = Refusal::Argument::kRelayPort;
    return false;
  }
  TcpForwardPtr forward;
  if (staging) {
    forward =
        claimForward(&staging->tcpForwards, from, [&](const TcpForward& f) {
          return f.getRelayPort() == relayPort && f.getTo() == to &&
                 f.getTargetName() == targetName &&
                 f.getAcceptBacklog() == acceptBacklog;
        });
  }
  if (!forward && staging) {
    // Same `from`, other fields: a new forward on the same socket.
    TcpForwardPtr previous = claimForward(
        &staging->tcpForwards, from, [](const TcpForward&) { return true; });
    if (previous) {
      forward = TcpForward::createReplacing(previous, relayPort, to, targetName,
                                            acceptBacklog, refusal);
      if (!forward) return false;
    }
  }
  if (!forward) {
    forward = TcpForward::create(connectionManager, relayPort, from, to,
                                 targetName, acceptBacklog, refusal);
  }
  if (!forward) return false;
  std::lock_guard<std::mutex> lock(mutex);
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
  UdpForwardPtr forward;
  if (staging) {
    forward =
        claimForward(&staging->udpForwards, from, [&](const UdpForward& f) {
          return f.getRelayPort() == relayPort && f.getTo() == to &&
                 f.getTargetName() == targetName;
        });
  }
  if (!forward && staging) {
    UdpForwardPtr previous = claimForward(
        &staging->udpForwards, from, [](const UdpForward&) { return true; });
    if (previous) {
      forward = UdpForward::createReplacing(previous, relayPort, to, targetName,
                                            refusal);
      if (!forward) return false;
    }
  }
  if (!forward) {
    forward = UdpForward::create(connectionManager, relayPort, from, to,
                                 targetName, refusal);
  }
  if (!forward) return false;
  std::lock_guard<std::mutex> lock(mutex);
  editableView().udpForwards.insert(std::move(forward));
  return true;
}

bool RelayConfiguration::addManagementInterface(const SocketAddress& address) {
  std::shared_ptr<ManagementInterface> interface;
  if (staging) {
    auto it = staging->interfaces.find(address);
    if (it != staging->interfaces.end()) {
      interface = std::move(it->second);
      staging->interfaces.erase(it);
      staging->claimed.insert(interface);
    } else {
      // It serves only from the switch on, when there is something to show.
      interface = ManagementInterface::createIdle(*this, address);
      if (interface) staging->idle.insert(interface);
    }
  } else {
    interface = ManagementInterface::create(*this, address);
  }
  if (!interface) return false;
  addInterface(std::move(interface));
  return true;
}

void RelayConfiguration::addInterface(
    std::shared_ptr<ManagementInterface> interface) {
  std::lock_guard<std::mutex> lock(mutex);
  managementInterfaces.insert(std::move(interface));
  std::vector<SocketAddress>& addresses = editableView().managementInterfaces;
  addresses.clear();
  for (const auto& held : managementInterfaces) {
    addresses.push_back(held->getBoundAddress());
  }
}

RelayConfiguration::Counts RelayConfiguration::getCounts() const {
  std::lock_guard<std::mutex> lock(mutex);
  Counts counts;
  counts.relayPorts =
      working->relayPorts.size() + (working->anonymousRelayPort ? 1 : 0);
  counts.tcpTargets = working->tcpTargets.size();
  counts.udpTargets = working->udpTargets.size();
  counts.thruTargets = working->thruTargets.size();
  counts.tcpForwards = working->tcpForwards.size();
  counts.udpForwards = working->udpForwards.size();
  counts.managementInterfaces = managementInterfaces.size();
  return counts;
}

std::vector<SocketAddress> RelayConfiguration::getManagementInterfaceAddresses()
    const {
  std::lock_guard<std::mutex> lock(mutex);
  return working->managementInterfaces;
}

bool RelayConfiguration::tryCaptureStatus(StatusCapture* capture) const {
  // The engine's values and the view count as taken together when no
  // reload switched between the first reading of the generation and the
  // last.
  const uint64_t generation = connectionManager->getChangeGeneration();
  if (generation % 2 != 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!deferred && working != published) publishLocked();
    capture->view = published;
  }
  // After the view: a program registers a target with the engine before the
  // view records it, so the engine's counts cover the view's targets.
  capture->engine = connectionManager->getStatusPairs();
  capture->connectionManager = connectionManager;
  capture->generation = generation;
  return connectionManager->getChangeGeneration() == generation;
}

bool RelayConfiguration::isRetired() const {
  std::lock_guard<std::mutex> lock(mutex);
  return retired;
}

void RelayConfiguration::deferPublication() {
  std::lock_guard<std::mutex> lock(mutex);
  deferred = true;
}

void RelayConfiguration::publish() {
  std::lock_guard<std::mutex> lock(mutex);
  deferred = false;
  publishLocked();
}

bool RelayConfiguration::beginReplacing(
    const RelayConfigurationConstPtr& live) {
  auto next = std::make_unique<Staging>();
  {
    std::lock_guard<std::mutex> lock(live->mutex);
    if (live->retired) return false;
    next->base = live->working;
    for (const auto& interface : live->managementInterfaces) {
      next->interfaces.emplace(interface->getRequestedAddress(), interface);
    }
  }
  const View& base = *next->base;
  for (const auto& [name, port] : base.relayPorts) {
    next->namedPorts.emplace(port->getRequestedAddress(), port);
  }
  next->anonymousPort = base.anonymousRelayPort;
  next->tcpCursor = base.tcpTargets.begin();
  next->udpCursor = base.udpTargets.begin();
  for (const auto& forward : base.tcpForwards) {
    next->tcpForwards.emplace(forward->getRequestedFrom(), forward);
  }
  for (const auto& forward : base.udpForwards) {
    next->udpForwards.emplace(forward->getRequestedFrom(), forward);
  }
  next->live = live;
  std::lock_guard<std::mutex> lock(mutex);
  staging = std::move(next);
  registered = false;
  deferred = true;
  return true;
}

namespace {

bool isWildcard(const SocketAddress& address) {
  const char* any = address.isV4() ? "0.0.0.0:0" : "[::]:0";
  return address.withPort(0) == SocketAddress::ip(any, SocketAddress::kSilent);
}

// Whether sockets of one transport on `a` and `b` clash: the same port
// (not 0) and family, and the same address or a wildcard.
bool clashes(const SocketAddress& a, const SocketAddress& b) {
  if (!a.isSet() || a.family() != b.family() || a.port() == 0 ||
      a.port() != b.port()) {
    return false;
  }
  return a == b || isWildcard(a) || isWildcard(b);
}

}  // namespace

bool RelayConfiguration::findUnclaimedHolder(const SocketAddress& address,
                                             bool isUdp,
                                             ReloadSummary::Item* holder,
                                             SocketAddress* requested) const {
  using Kind = ReloadSummary::Item::Kind;
  if (!staging) return false;
  const auto found = [&](Kind kind, const std::string& name,
                         const SocketAddress& asked) {
    *holder = {kind, name};
    *requested = asked;
    return true;
  };
  for (const auto& [asked, forward] : staging->udpForwards) {
    if (isUdp && clashes(address, forward->getFrom())) {
      return found(Kind::kUdpForward, asked.toString(), asked);
    }
  }
  if (isUdp) return false;
  for (const auto& [asked, port] : staging->namedPorts) {
    if (clashes(address, port->getBoundAddress())) {
      return found(Kind::kRelayPort, portName(*staging->base, port), asked);
    }
  }
  for (const auto& [asked, forward] : staging->tcpForwards) {
    if (clashes(address, forward->getFrom())) {
      return found(Kind::kTcpForward, asked.toString(), asked);
    }
  }
  for (const auto& [asked, interface] : staging->interfaces) {
    if (clashes(address, interface->getBoundAddress())) {
      return found(Kind::kManagementInterface,
                   interface->getBoundAddress().toString(), asked);
    }
  }
  return false;
}

namespace {

// Counts of a set difference, for the summary; `onRemoved` is called for
// each item of `before` that `after` lacks.
template <typename Set, typename OnRemoved>
void countKept(const Set& before, const Set& after, ReloadSummary* summary,
               OnRemoved onRemoved) {
  size_t kept = 0;
  for (const auto& item : after) kept += before.count(item);
  for (const auto& item : before) {
    if (after.count(item) == 0) onRemoved(item);
  }
  summary->unchanged += kept;
  summary->added += after.size() - kept;
  summary->removed += before.size() - kept;
}

// Counts and names one setting: set in both (unchanged or changed), set
// anew (added), or dropped (removed: back to its default).
template <typename Value>
void countSetting(const char* key, const std::optional<Value>& before,
                  const std::optional<Value>& after, ReloadSummary* summary,
                  ItemNames* changed, ItemNames* removed) {
  if (before && after) {
    if (*before == *after) {
      ++summary->unchanged;
    } else {
      ++summary->changed;
      changed->add(Item::Kind::kSetting, key);
    }
  } else if (after) {
    ++summary->added;
  } else if (before) {
    ++summary->removed;
    removed->add(Item::Kind::kSetting, key);
  }
}

// Walks two maps in key order: each key is in the old, the new or both.
template <typename Map, typename OnRemoved, typename OnPut>
void diffMaps(const Map& before, const Map& after, ReloadSummary* summary,
              OnRemoved onRemoved, OnPut onPut) {
  auto old = before.begin();
  auto now = after.begin();
  while (old != before.end() || now != after.end()) {
    if (now == after.end() ||
        (old != before.end() && old->first < now->first)) {
      onRemoved(old->first);
      ++summary->removed;
      ++old;
    } else if (old == before.end() || now->first < old->first) {
      onPut(now->first, now->second, /*isNew=*/true);
      ++summary->added;
      ++now;
    } else {
      if (old->second == now->second) {
        ++summary->unchanged;
      } else {
        onPut(now->first, now->second, /*isNew=*/false);
        ++summary->changed;
      }
      ++old;
      ++now;
    }
  }
}

template <typename Setting>
std::optional<Setting> settingChange(const std::optional<Setting>& before,
                                     const std::optional<Setting>& after,
                                     Setting reset) {
  if (after) return after;
  if (before) return reset;  // dropped from the file: back to the default
  return std::nullopt;
}

// The engine's changes from `before` to `after`, counting into `summary`.
// The names of `before` that `after` no longer holds, in order.
template <typename Map, typename OnRemoved>
void removedNames(const Map& before, const Map& after, OnRemoved onRemoved) {
  for (const auto& entry : before) {
    if (after.count(entry.first) == 0) onRemoved(entry.first);
  }
}

// Completes the engine's changes from `before` to `after`: the TCP and UDP
// puts were made while staging; here go their removals (a walk only when
// the staging met fewer live names than there are), the thru targets and
// the settings.
void completeChanges(const RelayConfiguration::View& before,
                     const RelayConfiguration::View& after, size_t tcpMet,
                     size_t udpMet, ConnectionManager::Changes* out,
                     ReloadSummary* summary, ItemNames* changed,
                     ItemNames* removed) {
  using Changes = ConnectionManager::Changes;
  using View = RelayConfiguration::View;
  Changes& changes = *out;
  if (tcpMet != before.tcpTargets.size()) {
    removedNames(before.tcpTargets, after.tcpTargets,
                 [&](const std::string& name) {
                   changes.tcpRemovals.push_back(name);
                   ++summary->removed;
                   removed->add(Item::Kind::kTcpTarget, name);
                 });
  }
  if (udpMet != before.udpTargets.size()) {
    removedNames(before.udpTargets, after.udpTargets,
                 [&](const std::string& name) {
                   changes.udpRemovals.push_back(name);
                   ++summary->removed;
                   removed->add(Item::Kind::kUdpTarget, name);
                 });
  }
  const auto thruKind = [](const View::ThruKey& key) {
    return key.first ? Item::Kind::kUdpThruTarget : Item::Kind::kTcpThruTarget;
  };
  diffMaps(
      before.thruTargets, after.thruTargets, summary,
      [&](const View::ThruKey& key) {
        changes.thruRemovals.emplace_back(connectionType(key.first),
                                          key.second);
        removed->add(thruKind(key), key.second);
      },
      [&](const View::ThruKey& key, const View::ThruTarget& target,
          bool isNew) {
        changes.thruPuts.push_back(Changes::ThruPut{
            connectionType(key.first),
            ThruTargetInfo(key.second, target.remoteTarget, target.pathToTarget,
                           target.relayPort),
            isNew});
        if (!isNew) changed->add(thruKind(key), key.second);
      });
  countSetting("host_name", before.hostName, after.hostName, summary, changed,
               removed);
  countSetting("max_hops_for_thru_connection", before.maxHopsForThruConnection,
               after.maxHopsForThruConnection, summary, changed, removed);
  countSetting("max_incoming_path_to_target", before.maxIncomingPathToTarget,
               after.maxIncomingPathToTarget, summary, changed, removed);
  if (after.hostName) {
    changes.hostName = after.hostName;
  } else if (before.hostName) {
    changes.hostName = std::optional<std::string>();  // cleared
  }
  changes.maxHopsForThruConnection = settingChange(
      before.maxHopsForThruConnection, after.maxHopsForThruConnection,
      ConnectionManager::kDefaultMaxHopsForThruConnection);
  changes.maxIncomingPathToTarget = settingChange(
      before.maxIncomingPathToTarget, after.maxIncomingPathToTarget,
      ConnectionManager::kDefaultMaxIncomingPathToTarget);
}

std::set<RelayPortPtr> portsOf(const RelayConfiguration::View& view) {
  std::set<RelayPortPtr> ports;
  for (const auto& [name, port] : view.relayPorts) ports.insert(port);
  if (view.anonymousRelayPort) ports.insert(view.anonymousRelayPort);
  return ports;
}

// Counts the relay ports and forwards that were kept, made or removed,
// naming the removed ones.
void countSockets(const RelayConfiguration::View& before,
                  const RelayConfiguration::View& after, ReloadSummary* summary,
                  ItemNames* removed) {
  countKept(portsOf(before), portsOf(after), summary,
            [&](const RelayPortPtr& port) {
              removed->add(Item::Kind::kRelayPort, portName(before, port));
            });
  countKept(before.tcpForwards, after.tcpForwards, summary,
            [&](const TcpForwardPtr& forward) {
              removed->add(Item::Kind::kTcpForward,
                           forward->getRequestedFrom().toString());
            });
  countKept(before.udpForwards, after.udpForwards, summary,
            [&](const UdpForwardPtr& forward) {
              removed->add(Item::Kind::kUdpForward,
                           forward->getRequestedFrom().toString());
            });
}

}  // namespace

bool RelayConfiguration::completeReplacement(ReloadSummary* summary) {
  std::lock_guard<std::mutex> serial(replacementMutex());
  const RelayConfiguration& live = *staging->live;
  if (live.isRetired()) {
    OXBOW_LOG(2, "relay_yaml",
              "The running configuration was replaced by another reload "
              "meanwhile; reload again from the configuration now running.");
    return false;
  }
  const View& before = *staging->base;
  std::shared_ptr<const View> after;
  {
    std::lock_guard<std::mutex> lock(mutex);
    after = working;
  }
  ReloadSummary counts = std::move(staging->counts);
  ConnectionManager::Changes changes = std::move(staging->changes);
  ItemNames& removedNames = staging->removedNames;
  completeChanges(before, *after, staging->tcpTargetsMet,
                  staging->udpTargetsMet, &changes, &counts,
                  &staging->changedNames, &removedNames);
  countSockets(before, *after, &counts, &removedNames);
  Interfaces released;
  const bool switched = connectionManager->applyChanges(changes, [&] {
    live.retire(staging->claimed, &released);
    {
      std::lock_guard<std::mutex> lock(mutex);
      deferred = false;
      registered = true;
      publishLocked();
    }
    for (const auto& interface : staging->claimed) interface->serve(*this);
    for (const auto& interface : staging->idle) interface->startServing();
  });
  if (!switched) return false;
  counts.unchanged += staging->claimed.size();
  counts.added += staging->idle.size();
  counts.removed += released.size();
  for (const auto& interface : staging->idle) {
    counts.newManagementInterfaces.push_back(interface->getBoundAddress());
  }
  for (const auto& interface : released) {
    const SocketAddress address = interface->getBoundAddress();
    counts.removedManagementInterfaces.push_back(address);
    removedNames.add(Item::Kind::kManagementInterface, address.toString());
  }
  counts.changedItems = staging->changedNames.items();
  counts.removedItems = removedNames.items();
  staging.reset();   // the live view's last holds on what was removed
  released.clear();  // waits for requests in flight on removed interfaces
  if (summary) *summary = std::move(counts);
  return true;
}

void RelayConfiguration::retire(const Interfaces& kept,
                                Interfaces* released) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& interface : managementInterfaces) {
    if (kept.count(interface) == 0) released->insert(interface);
  }
  managementInterfaces.clear();
  working = std::make_shared<View>();
  published = working;
  registered = false;
  retired = true;
}

}  // namespace relay
}  // namespace oxbow
