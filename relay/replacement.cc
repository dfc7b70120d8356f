// Replacement: staging a configuration as the replacement of a live one,
// and the switch.

#include "relay/replacement.h"

#include <iterator>
#include <optional>
#include <set>

#include "platform/common/logging.h"
#include "platform/common/mutex.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"

namespace oxbow {
namespace relay {

namespace {

using Item = ReloadSummary::Item;
using View = Replacement::View;

// Commits of replacements are serialised, so that two reloads of the same
// configuration cannot both retire it.
Mutex& commitMutex() {
  static Mutex mutex;
  return mutex;
}

// The name `port` has in `view`; "" for the anonymous port.
std::string portName(const View& view, const RelayPortPtr& port) {
  for (const auto& [name, held] : view.relayPorts) {
    if (held == port) return name;
  }
  return "";
}

}  // namespace

void ItemNames::add(Item::Kind kind, const std::string& name) {
  std::vector<std::string>& names = byKind_[kind];
  if (names.size() < ReloadSummary::kMaxNamedItems) names.push_back(name);
}

std::vector<Item> ItemNames::items() const {
  std::vector<Item> items;
  for (const auto& [kind, names] : byKind_) {
    for (const std::string& name : names) {
      if (items.size() == ReloadSummary::kMaxNamedItems) return items;
      items.push_back({kind, name});
    }
  }
  return items;
}

std::unique_ptr<Replacement> Replacement::begin(
    const RelayConfigurationConstPtr& live) {
  std::unique_ptr<Replacement> next(new Replacement());
  Interfaces interfaces;
  if (!RelayConfigurationInternal::snapshot(*live, &next->base_, &interfaces)) {
    return nullptr;
  }
  for (const auto& interface : interfaces) {
    next->interfaces_.emplace(interface->getRequestedAddress(), interface);
  }
  const View& base = *next->base_;
  for (const auto& [name, port] : base.relayPorts) {
    next->namedPorts_.emplace(port->getRequestedAddress(), port);
  }
  next->anonymousPort_ = base.anonymousRelayPort;
  next->tcpCursor_ = base.tcpTargets.begin();
  next->udpCursor_ = base.udpTargets.begin();
  for (const auto& forward : base.tcpForwards) {
    next->tcpForwards_.emplace(forward->getRequestedFrom(), forward);
  }
  for (const auto& forward : base.udpForwards) {
    next->udpForwards_.emplace(forward->getRequestedFrom(), forward);
  }
  // Every configuration is made non-const (the reader and a program make it
  // with std::make_shared<RelayConfiguration>); its holders see it as const
  // because what it says never changes, and retiring changes what it owns,
  // not what it said.
  next->live_ = std::const_pointer_cast<RelayConfiguration>(live);
  next->connectionManager_ = live->getConnectionManager();
  return next;
}

RelayPortPtr Replacement::relayPort(const std::string& name,
                                    const SocketAddress& address,
                                    Refusal* refusal) {
  auto range = namedPorts_.equal_range(address);
  if (range.first == range.second) {
    return RelayPort::create(connectionManager_, address, refusal);
  }
  // Of several ports on the same address (ephemeral ones), the one of the
  // same name first.
  auto same = base_->relayPorts.find(name);
  auto pick = range.first;
  for (auto it = range.first; it != range.second; ++it) {
    if (same != base_->relayPorts.end() && it->second == same->second) {
      pick = it;
    }
  }
  RelayPortPtr port = std::move(pick->second);
  namedPorts_.erase(pick);
  return port;
}

void Replacement::giveBack(RelayPortPtr port) {
  for (const auto& [name, held] : base_->relayPorts) {
    if (held == port) {
      namedPorts_.emplace(port->getRequestedAddress(), std::move(port));
      return;
    }
  }
}

RelayPortPtr Replacement::anonymousRelayPort() {
  if (anonymousPort_) return std::move(anonymousPort_);
  return RelayPort::create(connectionManager_, SocketAddress::ipV4(0, 0));
}

bool Replacement::hostName(const std::string& hostName) {
  return connectionManager_->checkHostName(hostName);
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

}  // namespace

bool Replacement::tcpTarget(const View& working, const std::string& name,
                            const SocketAddress& address, Refusal* refusal) {
  return stageTarget(
      working.tcpTargets, base_->tcpTargets, &tcpCursor_, &tcpTargetsMet_,
      &counts_, name, address,
      [&](ConnectionManager::NameRule rule) {
        return connectionManager_->checkTcpTarget(name, address, rule, refusal);
      },
      [&](bool isNew) {
        changes_.tcpPuts.push_back({name, address, isNew});
        if (!isNew) changedNames_.add(Item::Kind::kTcpTarget, name);
      });
}

bool Replacement::udpTarget(const View& working, const std::string& name,
                            const SocketAddress& address, Duration timeout,
                            Refusal* refusal) {
  return stageTarget(
      working.udpTargets, base_->udpTargets, &udpCursor_, &udpTargetsMet_,
      &counts_, name, View::UdpTarget{address, timeout},
      [&](ConnectionManager::NameRule rule) {
        return connectionManager_->checkUdpTarget(name, address, timeout, rule,
                                                  refusal);
      },
      [&](bool isNew) {
        changes_.udpPuts.push_back({name, address, timeout, isNew});
        if (!isNew) changedNames_.add(Item::Kind::kUdpTarget, name);
      });
}

bool Replacement::thruTarget(const View& working,
                             const std::pair<bool, std::string>& key,
                             const ThruTargetInfo& info, Refusal* refusal) {
  return connectionManager_->checkThruTarget(
      connectionType(key.first), info,
      stagedRule(working.thruTargets.count(key) != 0,
                 base_->thruTargets.count(key) != 0),
      refusal);
}

namespace {

// Takes over a forward of the live configuration from `from` for which
// `same` holds, if there is one.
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

// An identical forward of the live configuration taken over; else a new
// one on the socket of one from the same `from` (*refusal says why when the
// engine refuses it); else `create()`.
template <typename Forward, typename Same, typename Replace, typename Create>
std::shared_ptr<Forward> takeOverForward(
    std::multimap<SocketAddress, std::shared_ptr<Forward>>* pool,
    const SocketAddress& from, Same same, Replace replace, Create create) {
  if (auto forward = claimForward(pool, from, same)) return forward;
  auto previous = claimForward(pool, from, [](const Forward&) { return true; });
  return previous ? replace(previous) : create();
}

}  // namespace

TcpForwardPtr Replacement::tcpForward(const RelayPortPtr& relayPort,
                                      const SocketAddress& from,
                                      const SocketAddress& to,
                                      const std::string& targetName,
                                      int acceptBacklog, Refusal* refusal) {
  return takeOverForward(
      &tcpForwards_, from,
      [&](const TcpForward& f) {
        return f.getRelayPort() == relayPort && f.getTo() == to &&
               f.getTargetName() == targetName &&
               f.getAcceptBacklog() == acceptBacklog;
      },
      [&](const TcpForwardPtr& previous) {
        return TcpForward::createReplacing(previous, relayPort, to, targetName,
                                           acceptBacklog, refusal);
      },
      [&] {
        return TcpForward::create(connectionManager_, relayPort, from, to,
                                  targetName, acceptBacklog, refusal);
      });
}

UdpForwardPtr Replacement::udpForward(const RelayPortPtr& relayPort,
                                      const SocketAddress& from,
                                      const SocketAddress& to,
                                      const std::string& targetName,
                                      Refusal* refusal) {
  return takeOverForward(
      &udpForwards_, from,
      [&](const UdpForward& f) {
        return f.getRelayPort() == relayPort && f.getTo() == to &&
               f.getTargetName() == targetName;
      },
      [&](const UdpForwardPtr& previous) {
        return UdpForward::createReplacing(previous, relayPort, to, targetName,
                                           refusal);
      },
      [&] {
        return UdpForward::create(connectionManager_, relayPort, from, to,
                                  targetName, refusal);
      });
}

std::shared_ptr<ManagementInterface> Replacement::managementInterface(
    const RelayConfiguration& configuration, const SocketAddress& address,
    Refusal* refusal) {
  auto it = interfaces_.find(address);
  if (it != interfaces_.end()) {
    std::shared_ptr<ManagementInterface> interface = std::move(it->second);
    interfaces_.erase(it);
    claimed_.insert(interface);
    return interface;
  }
  // It serves only from the switch on, when there is something to show.
  std::shared_ptr<ManagementInterface> interface =
      ManagementInterface::createIdle(configuration, address, refusal);
  if (interface) idle_.insert(interface);
  return interface;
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

bool Replacement::findUnclaimedHolder(const SocketAddress& address, bool isUdp,
                                      ReloadSummary::Item* holder,
                                      SocketAddress* requested) const {
  using Kind = ReloadSummary::Item::Kind;
  const auto found = [&](Kind kind, const std::string& name,
                         const SocketAddress& asked) {
    *holder = {kind, name};
    *requested = asked;
    return true;
  };
  for (const auto& [asked, forward] : udpForwards_) {
    if (isUdp && clashes(address, forward->getFrom())) {
      return found(Kind::kUdpForward, asked.toString(), asked);
    }
  }
  if (isUdp) return false;
  for (const auto& [asked, port] : namedPorts_) {
    if (clashes(address, port->getBoundAddress())) {
      return found(Kind::kRelayPort, portName(*base_, port), asked);
    }
  }
  for (const auto& [asked, forward] : tcpForwards_) {
    if (clashes(address, forward->getFrom())) {
      return found(Kind::kTcpForward, asked.toString(), asked);
    }
  }
  for (const auto& [asked, interface] : interfaces_) {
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

// The value a setting goes to: the new one, or its default when the file
// dropped it; none when neither sets it.
template <typename Setting>
std::optional<Setting> settingChange(const std::optional<Setting>& before,
                                     const std::optional<Setting>& after,
                                     Setting reset) {
  if (after) return after;
  if (before) return reset;  // dropped from the file: back to the default
  return std::nullopt;
}

// The names of `before` that `after` no longer holds, in order, added to
// *removals and counted as removed; a walk only when fewer live names than
// `before` holds were met while staging.
template <typename Map>
void addRemovals(const Map& before, const Map& after, size_t met,
                 Item::Kind kind, std::vector<std::string>* removals,
                 ReloadSummary* summary, ItemNames* removed) {
  if (met == before.size()) return;
  for (const auto& entry : before) {
    if (after.count(entry.first) != 0) continue;
    removals->push_back(entry.first);
    ++summary->removed;
    removed->add(kind, entry.first);
  }
}

// Completes the engine's changes from `before` to `after`: the TCP and UDP
// puts were made while staging; here go their removals, the thru targets
// and the settings.
void completeChanges(const View& before, const View& after, size_t tcpMet,
                     size_t udpMet, ConnectionManager::Changes* out,
                     ReloadSummary* summary, ItemNames* changed,
                     ItemNames* removed) {
  using Changes = ConnectionManager::Changes;
  Changes& changes = *out;
  addRemovals(before.tcpTargets, after.tcpTargets, tcpMet,
              Item::Kind::kTcpTarget, &changes.tcpRemovals, summary, removed);
  addRemovals(before.udpTargets, after.udpTargets, udpMet,
              Item::Kind::kUdpTarget, &changes.udpRemovals, summary, removed);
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

std::set<RelayPortPtr> portsOf(const View& view) {
  std::set<RelayPortPtr> ports;
  for (const auto& [name, port] : view.relayPorts) ports.insert(port);
  if (view.anonymousRelayPort) ports.insert(view.anonymousRelayPort);
  return ports;
}

// Counts the relay ports and forwards that were kept, made or removed,
// naming the removed ones.
void countSockets(const View& before, const View& after, ReloadSummary* summary,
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

bool Replacement::commit(RelayConfiguration& next, ReloadSummary* summary) {
  MutexLock serial(&commitMutex());
  if (spent_) {
    OXBOW_LOG(2, "relay_yaml",
              "This replacement was refused before; begin another one.");
    return false;
  }
  // A refusal uses up what was staged (a success ends the placement).
  spent_ = true;
  if (RelayConfigurationInternal::isRetired(*live_)) {
    OXBOW_LOG(2, "relay_yaml",
              "The running configuration was replaced by another reload "
              "meanwhile; reload again from the configuration now running.");
    return false;
  }
  const View& before = *base_;
  const std::shared_ptr<const View> working =
      RelayConfigurationInternal::working(next);
  const View& after = *working;
  ReloadSummary counts = std::move(counts_);
  ConnectionManager::Changes changes = std::move(changes_);
  completeChanges(before, after, tcpTargetsMet_, udpTargetsMet_, &changes,
                  &counts, &changedNames_, &removedNames_);
  countSockets(before, after, &counts, &removedNames_);
  const bool switched = connectionManager_->applyChanges(changes, [&] {
    RelayConfigurationInternal::retire(*live_, claimed_, &released_);
    RelayConfigurationInternal::takeOver(next);
    for (const auto& interface : claimed_) interface->serve(next);
    for (const auto& interface : idle_) interface->startServing();
  });
  if (!switched) return false;
  counts.unchanged += claimed_.size();
  counts.added += idle_.size();
  counts.removed += released_.size();
  for (const auto& interface : idle_) {
    counts.newManagementInterfaces.push_back(interface->getBoundAddress());
  }
  for (const auto& interface : released_) {
    const SocketAddress address = interface->getBoundAddress();
    counts.removedManagementInterfaces.push_back(address);
    removedNames_.add(Item::Kind::kManagementInterface, address.toString());
  }
  counts.changedItems = changedNames_.items();
  counts.removedItems = removedNames_.items();
  if (summary) *summary = std::move(counts);
  return true;
}

}  // namespace relay
}  // namespace oxbow
