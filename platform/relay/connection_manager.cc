/*
 * Keeps the relay engine's registry of TCP, UDP and thru targets and its settings, all behind
 * mutex_, and checks each target before adding it. The add operations validate with
 * NameRule::kOwned, outside the lock, and then let the map insertion decide whether the name is
 * taken, so two racing adds still register only one. applyChanges takes changeMutex_ and then
 * mutex_, makes the odd/even generation switch, and writes every removal, put and setting in one
 * step. A dry-run manager swaps binding for claims in its shared AddressClaims registry;
 * holdAddress is where claim and bind part ways.
 */
#include "platform/relay/connection_manager.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/common/logging.h"
#include "platform/common/strings.h"
#include "platform/relay/address_claims.h"
#include "platform/relay/socket_util.h"
#include "platform/relay/status_pairs.h"

namespace oxbow {
namespace relay {
namespace {

// Channel of every refusal line; 255 bytes is the most a host name may have.
constexpr char kChannel[] = "relay_engine";
constexpr size_t kMaxHostNameBytes = 255;
// How much of an over-long host name a refusal line quotes.
constexpr size_t kQuotedHostNameBytes = 40;

// Only TCP and UDP are accepted; checkThruTarget refuses any other connection type before it looks
// at the record.
bool isKnownType(RelayMessage_ConnectionType type) {
  return type == RelayMessage_ConnectionType_TCP ||
         type == RelayMessage_ConnectionType_UDP;
}

// Logs "Refusing <kind> target '<name>': <reason>."
void refuseTarget(const char* kind, const std::string& name,
                  const std::string& reason) {
  OXBOW_LOG(2, kChannel, "Refusing %s target '%s': %s.", kind,
            printableText(name).c_str(), reason.c_str());
}

// Any type that is not UDP is named "tcp thru", so callers keep unknown types away first.
const char* thruKind(RelayMessage_ConnectionType type) {
  return type == RelayMessage_ConnectionType_UDP ? "udp thru" : "tcp thru";
}

// The one refusal of a target whose name (a thru target's: its local
// target) is registered already, named in *refusal (when given); false.
bool refuseRegistered(const char* kind, const std::string& name,
                      Refusal* refusal = nullptr) {
  // Thru kinds are found by the substring: "udp thru" is refused on its pattern (its local
  // target), while "tcp" or "udp" is refused on its name.
  const bool thru = std::strstr(kind, "thru") != nullptr;
  refuseTarget(kind, name,
               thru ? "the local target is already registered"
                    : "the name is already registered");
  // Returns what Refusal::note returns, which the callers pass straight back as the check's false.
  return Refusal::note(
      refusal, thru ? Refusal::Argument::kPattern : Refusal::Argument::kName,
      Refusal::Reason::kTaken);
}

// The refusal of a target whose address is unset (its text did not parse).
bool refuseUnsetAddress(const char* kind, const std::string& name,
                        Refusal* refusal) {
  // Reached only when SocketAddress::isSet() is false; it is checked before the name, so an unset
  // address is reported even when the name is taken too.
  refuseTarget(kind, name, "the address is unset");
  return Refusal::note(refusal, Refusal::Argument::kAddress,
                       Refusal::Reason::kUnset);
}

// Whether a name (or key) counts as taken under `rule`, when the rule alone
// says so; a name that must be free is looked up in the registry instead.
bool takenByRule(ConnectionManager::NameRule rule) {
  // kOwned and kFree both start as not taken here; only kFree is then overwritten by a lookup
  // under the lock.
  return rule == ConnectionManager::NameRule::kTaken;
}

}  // namespace

// Uses the cursor when it already sits on `name`, else searches the tree. Example with a, b, c
// registered: find("a") leaves the cursor on b, so find("b") costs one comparison. A miss leaves
// the cursor where it was.
template <typename Value>
typename ConnectionManager::NamedTargets<Value>::Map::iterator
ConnectionManager::NamedTargets<Value>::find(const std::string& name) {
  auto it = cursor != entries().end() && cursor->first == name
                ? cursor
                : entries().find(name);
  if (it != entries().end()) cursor = std::next(it);
  return it;
}

// Returns false when the name already exists: emplace_hint leaves the map unchanged, which shows
// as an unchanged size.
template <typename Value>
bool ConnectionManager::NamedTargets<Value>::insert(const std::string& name,
                                                    Value value) {
  const size_t before = entries().size();
  // The hint makes an insertion just before the cursor (names in ascending
  // order) constant time; a wrong hint costs a normal insertion.
  auto it = entries().emplace_hint(cursor, name, std::move(value));
  // The value is discarded and cursor and most stay as they were.
  if (entries().size() == before) return false;
  cursor = std::next(it);
  // most only grows here and is lowered only by compaction.
  most = std::max(most, entries().size());
  return true;
}

// Goes through find so that an erase in ascending order also hits the cursor. The cursor then
// moves to the entry after the erased one, which is where the next ascending erase looks.
template <typename Value>
bool ConnectionManager::NamedTargets<Value>::erase(const std::string& name) {
  auto it = find(name);
  if (it == entries().end()) return false;
  cursor = entries().erase(it);
  return true;
}

// Rebuilds the entries in a new Table with its own pool; destroying the old Table frees its pool's
// memory.
template <typename Value>
void ConnectionManager::NamedTargets<Value>::compactIfShrunk() {
  // Below this many, the pool's memory does not matter.
  constexpr size_t kCompactedFrom = 4096;
  const size_t size = entries().size();
  // Example: with most 8000, compaction happens at 2000 entries or fewer (2000 > 2000 is false),
  // but not at 2001. If most is 4000, it never happens.
  if (most < kCompactedFrom || size > most / 4) return;
  auto fresh = std::make_unique<Table>();
  for (const auto& [name, value] : entries()) {
    // The source is in name order, so an end() hint makes each insertion constant time.
    fresh->entries.emplace_hint(fresh->entries.end(), name, value);
  }
  table = std::move(fresh);
  // Every old iterator died with the old table, so the cursor must not point into it.
  cursor = entries().end();
  // Starts counting again, so the next compaction needs a new peak of at least 4096.
  most = size;
}

// The constructor is private, so both factories construct with new directly.
ConnectionManagerPtr ConnectionManager::create() {
  return ConnectionManagerPtr(new ConnectionManager(false));
}

ConnectionManagerPtr ConnectionManager::createDryRun() {
  return ConnectionManagerPtr(new ConnectionManager(true));
}

// Only a dry run gets a claim registry; claims_ is shared, so claims handed out may keep it alive
// after the manager goes.
ConnectionManager::ConnectionManager(bool dryRun)
    : dryRun_(dryRun),
      claims_(dryRun ? std::make_shared<internal::AddressClaims>() : nullptr) {}

ConnectionManager::~ConnectionManager() = default;

bool ConnectionManager::addressesClash(const SocketAddress& a, bool aV6Only,
                                       const SocketAddress& b, bool bV6Only) {
  return internal::AddressClaims::wouldClash(a, aV6Only, b, bV6Only);
}

int ConnectionManager::claimAddress(RelayMessage_ConnectionType transport,
                                    const SocketAddress& address, bool v6Only,
                                    AddressClaimPtr* claim) {
  // A live manager leaves all binding to the kernel: there is no claim and no refusal.
  if (!claims_) {
    claim->reset();
    return 0;
  }
  return claims_->claim(transport, address, v6Only, claim);
}

// *held is written only on success; on failure it is left as it was and *error says why.
bool ConnectionManager::holdAddress(const HoldRequest& request,
                                    HeldAddress* held, std::string* error) {
  using Socket = HoldRequest::Socket;
  const SocketAddress& address = request.address;
  HeldAddress hold;
  hold.bound_ = address;
  if (dryRun_) {
    // Only the owner's own server may be dual-stack; the engine's TCP listeners and UDP sockets
    // are claimed as IPv6-only, matching what a live bind would do.
    const bool v6Only =
        request.socket == Socket::kOwnServer ? request.v6Only : true;
    // kOwnServer is a TCP server, so it claims as TCP, like kTcpListener.
    const RelayMessage_ConnectionType transport =
        request.socket == Socket::kUdp ? RelayMessage_ConnectionType_UDP
                                       : RelayMessage_ConnectionType_TCP;
    const int refused = claimAddress(transport, address, v6Only, &hold.claim_);
    // EADDRINUSE gets its own message, because in a dry run only another claim can hold the
    // address.
    if (refused == EADDRINUSE) {
      // A dry run binds nothing: what holds the address is another entry.
      *error = "claimed already by another entry (dry run)";
      return false;
    }
    if (refused != 0) {
      *error = "claim failed: " + std::generic_category().message(refused);
      return false;
    }
    hold.kind_ = HeldAddress::Kind::kClaim;
  } else if (request.socket == Socket::kOwnServer) {
    // A live manager does not bind the owner's address itself; the HeldAddress only records it as
    // kOwnerBinds.
    hold.kind_ = HeldAddress::Kind::kOwnerBinds;
  } else {
    // The open helpers may rewrite bound_ from the requested address, and they fill *error
    // themselves on failure.
    hold.fd_ = request.socket == Socket::kUdp
                   ? internal::openUdpSocket(address, &hold.bound_, error)
                   : internal::openTcpListener(address, request.acceptBacklog,
                                               &hold.bound_, error);
    if (hold.fd_ < 0) return false;
    hold.kind_ = HeldAddress::Kind::kSocket;
  }
  *held = std::move(hold);
  return true;
}

bool ConnectionManager::checkHostName(const std::string& name) const {
  // Empty is checked first, so an empty name never gets the length message.
  if (name.empty()) {
    OXBOW_LOG(2, kChannel, "Refusing host name '': it is empty.");
    return false;
  }
  if (name.size() > kMaxHostNameBytes) {
    // Quotes only the first 40 bytes, followed by "...", so that one log line stays short for
    // names up to any length.
    OXBOW_LOG(2, kChannel,
              "Refusing host name '%s...': it is %zu bytes long, over the "
              "limit of %zu bytes.",
              printableText(name.substr(0, kQuotedHostNameBytes)).c_str(),
              name.size(), kMaxHostNameBytes);
    return false;
  }
  return true;
}

bool ConnectionManager::setHostName(const std::string& name) {
  // Validation and its log line happen before the lock is taken.
  if (!checkHostName(name)) return false;
  MutexLock lock(&mutex_);
  hostName_ = name;
  return true;
}

std::string ConnectionManager::getHostName() const {
  MutexLock lock(&mutex_);
  // An unset name and a name cleared by applyChanges both come back as the empty string.
  return hostName_.value_or(std::string());
}

void ConnectionManager::setMaxHopsForThruConnection(unsigned int hops) {
  MutexLock lock(&mutex_);
  maxHopsForThruConnection_ = hops;
}

void ConnectionManager::setMaxIncomingPathToTarget(unsigned int length) {
  MutexLock lock(&mutex_);
  maxIncomingPathToTarget_ = length;
}

unsigned int ConnectionManager::getMaxHopsForThruConnection() const {
  MutexLock lock(&mutex_);
  return maxHopsForThruConnection_;
}

unsigned int ConnectionManager::getMaxIncomingPathToTarget() const {
  MutexLock lock(&mutex_);
  return maxIncomingPathToTarget_;
}

bool ConnectionManager::checkTcpTarget(const std::string& name,
                                       const SocketAddress& address,
                                       NameRule rule, Refusal* refusal) const {
  if (!address.isSet()) return refuseUnsetAddress("tcp", name, refusal);
  // With kOwned or kTaken there is no lookup and no lock. count() is used rather than find(), so a
  // check never moves the cursor.
  bool taken = takenByRule(rule);
  if (rule == NameRule::kFree) {
    MutexLock lock(&mutex_);
    taken = tcpTargets_.entries().count(name) != 0;
  }
  if (taken) {
    return refuseRegistered("tcp", name, refusal);
  }
  return true;
}

bool ConnectionManager::addTcpTarget(const std::string& name,
                                     const SocketAddress& address,
                                     Refusal* refusal) {
  // The lookup is skipped here (kOwned); the insertion under the lock is the one that decides
  // whether the name is taken.
  if (!checkTcpTarget(name, address, NameRule::kOwned, refusal)) return false;
  bool inserted;
  {
    MutexLock lock(&mutex_);
    inserted = tcpTargets_.insert(name, address);
  }
  // Logs outside the lock, with the same line a kFree check would give.
  return inserted || refuseRegistered("tcp", name, refusal);
}

bool ConnectionManager::checkUdpTarget(const std::string& name,
                                       const SocketAddress& address,
                                       Duration timeout, NameRule rule,
                                       Refusal* refusal) const {
  if (!address.isSet()) return refuseUnsetAddress("udp", name, refusal);
  // The bounds are inclusive: 1 ms and exactly 24 h both pass, while 0 and 24 h + 1 ms are
  // refused.
  if (timeout < getMinSaneTimeoutInterval() ||
      timeout > getMaxSaneTimeoutInterval()) {
    refuseTarget("udp", name,
                 "the timeout " + toStringUsingStreamOperator(timeout) +
                     " lies outside the sane bounds " +
                     toStringUsingStreamOperator(getMinSaneTimeoutInterval()) +
                     " to " +
                     toStringUsingStreamOperator(getMaxSaneTimeoutInterval()));
    return Refusal::note(refusal, Refusal::Argument::kTimeout,
                         Refusal::Reason::kInvalid);
  }
  // The name is checked only after the address and the timeout, the same order as checkTcpTarget.
  bool taken = takenByRule(rule);
  if (rule == NameRule::kFree) {
    MutexLock lock(&mutex_);
    taken = udpTargets_.entries().count(name) != 0;
  }
  if (taken) {
    return refuseRegistered("udp", name, refusal);
  }
  return true;
}

bool ConnectionManager::addUdpTarget(const std::string& name,
                                     const SocketAddress& address,
                                     Duration timeout, Refusal* refusal) {
  if (!checkUdpTarget(name, address, timeout, NameRule::kOwned, refusal)) {
    return false;
  }
  bool inserted;
  {
    MutexLock lock(&mutex_);
    inserted = udpTargets_.insert(name, UdpTarget{address, timeout});
  }
  return inserted || refuseRegistered("udp", name, refusal);
}

bool ConnectionManager::checkThruTarget(RelayMessage_ConnectionType type,
                                        const ThruTargetInfo& info,
                                        NameRule rule, Refusal* refusal) const {
  const std::string& pattern = info.localTarget.pattern();
  if (!isKnownType(type)) {
    // Returns false without noting a refusal and logs the type as a number; after this point, kind
    // is always "tcp thru" or "udp thru".
    OXBOW_LOG(2, kChannel,
              "Refusing thru target '%s': the connection type %d is neither "
              "tcp (1) nor udp (2).",
              printableText(pattern).c_str(), static_cast<int>(type));
    return false;
  }
  const char* kind = thruKind(type);
  if (!info.relayPort) {
    refuseTarget(kind, pattern, "there is no relay port");
    return Refusal::note(refusal, Refusal::Argument::kRelayPort,
                         Refusal::Reason::kUnset);
  }
  if (!info.localTarget.error().empty()) {
    refuseTarget(kind, pattern,
                 "the local target pattern does not compile: " +
                     info.localTarget.error());
    return Refusal::note(refusal, Refusal::Argument::kPattern,
                         Refusal::Reason::kInvalid);
  }
  // The first unset hop wins. refusal->hop is zero-based while the log line counts from 1: path
  // index 0 is logged as "hop 1".
  for (size_t i = 0; i < info.pathToTarget.size(); ++i) {
    if (!info.pathToTarget[i].isSet()) {
      refuseTarget(kind, pattern,
                   stringPrintf("hop %zu of its path is unset", i + 1));
      if (refusal) refusal->hop = i;
      return Refusal::note(refusal, Refusal::Argument::kPath,
                           Refusal::Reason::kUnset);
    }
  }
  bool taken = takenByRule(rule);
  if (rule == NameRule::kFree) {
    MutexLock lock(&mutex_);
    // The key stores the type as an int, the first member of ThruKey.
    taken = thruTargets_.count(ThruKey(type, pattern)) != 0;
  }
  if (taken) {
    return refuseRegistered(thruKind(type), pattern, refusal);
  }
  return true;
}

bool ConnectionManager::addThruTarget(RelayMessage_ConnectionType type,
                                      const ThruTargetInfo& info,
                                      Refusal* refusal) {
  if (!checkThruTarget(type, info, NameRule::kOwned, refusal)) return false;
  const std::string& pattern = info.localTarget.pattern();
  // Copy the record (pcrecpp recompiles it) outside the lock, then move the
  // finished node into the registry; a refused node dies after the unlock.
  std::map<ThruKey, ThruTargetInfo> staging;
  staging.emplace(ThruKey(type, pattern), info);
  // Declared outside the lock's scope, so a node that was refused is destroyed only after the
  // unlock.
  decltype(staging)::insert_return_type result;
  {
    MutexLock lock(&mutex_);
    result = thruTargets_.insert(staging.extract(staging.begin()));
  }
  if (result.inserted) return true;
  return refuseRegistered(thruKind(type), pattern, refusal);
}

// Checks only puts marked isNew, against the registry as it stands before the step; the first
// taken one logs its line and makes the whole step fail. It passes no Refusal.
bool ConnectionManager::newNamesAreFree(const Changes& changes) const {
  for (const Changes::TcpPut& put : changes.tcpPuts) {
    if (put.isNew && tcpTargets_.entries().count(put.name) != 0) {
      return refuseRegistered("tcp", put.name);
    }
  }
  for (const Changes::UdpPut& put : changes.udpPuts) {
    if (put.isNew && udpTargets_.entries().count(put.name) != 0) {
      return refuseRegistered("udp", put.name);
    }
  }
  for (const Changes::ThruPut& put : changes.thruPuts) {
    const std::string& pattern = put.info.localTarget.pattern();
    if (put.isNew && thruTargets_.count(ThruKey(put.type, pattern)) != 0) {
      return refuseRegistered(thruKind(put.type), pattern);
    }
  }
  return true;
}

void ConnectionManager::applyRegistryChanges(const Changes& changes) {
  // TCP and UDP removals come first, then compaction, so the puts that follow insert into the
  // compacted pool with a fresh cursor.
  for (const std::string& name : changes.tcpRemovals) tcpTargets_.erase(name);
  for (const std::string& name : changes.udpRemovals) udpTargets_.erase(name);
  tcpTargets_.compactIfShrunk();
  udpTargets_.compactIfShrunk();
  for (const auto& [type, pattern] : changes.thruRemovals) {
    thruTargets_.erase(ThruKey(type, pattern));
  }
  // A changed value is assigned in place: its name is never missing.
  for (const Changes::TcpPut& put : changes.tcpPuts) {
    auto it = tcpTargets_.find(put.name);
    if (it != tcpTargets_.entries().end()) {
      it->second = put.address;
    } else {
      tcpTargets_.insert(put.name, put.address);
    }
  }
  for (const Changes::UdpPut& put : changes.udpPuts) {
    auto it = udpTargets_.find(put.name);
    if (it != udpTargets_.entries().end()) {
      it->second = UdpTarget{put.address, put.timeout};
    } else {
      udpTargets_.insert(put.name, UdpTarget{put.address, put.timeout});
    }
  }
  for (const Changes::ThruPut& put : changes.thruPuts) {
    ThruKey key(put.type, put.info.localTarget.pattern());
    auto it = thruTargets_.find(key);
    if (it != thruTargets_.end()) {
      it->second = put.info;
    } else {
      thruTargets_.emplace(std::move(key), put.info);
    }
  }
  // The inner optional is assigned as it stands, so an empty one clears the host name.
  if (changes.hostName) hostName_ = *changes.hostName;
  if (changes.maxHopsForThruConnection) {
    maxHopsForThruConnection_ = *changes.maxHopsForThruConnection;
  }
  if (changes.maxIncomingPathToTarget) {
    maxIncomingPathToTarget_ = *changes.maxIncomingPathToTarget;
  }
}

bool ConnectionManager::applyChanges(
    const Changes& changes, const std::function<void()>& whileSwitching) {
  // changeMutex_ is held for the whole step, whileSwitching included, so generations from two
  // steps never interleave.
  MutexLock serial(&changeMutex_);
  {
    MutexLock lock(&mutex_);
    // A refused step returns before any increment, so the generation stays even and the registry
    // is unchanged.
    if (!newNamesAreFree(changes)) return false;
    // Goes odd before the registry changes. Example: 4 becomes 5 here, whileSwitching runs while
    // it is 5, and it ends at 6.
    changeGeneration_.fetch_add(1, std::memory_order_acq_rel);
    applyRegistryChanges(changes);
  }
  if (whileSwitching) whileSwitching();
  changeGeneration_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool ConnectionManager::removeTcpTarget(const std::string& name) {
  MutexLock lock(&mutex_);
  // Compacts only after a successful erase; a missing name changes nothing, cursor included.
  if (!tcpTargets_.erase(name)) return false;
  tcpTargets_.compactIfShrunk();
  return true;
}

bool ConnectionManager::removeUdpTarget(const std::string& name) {
  MutexLock lock(&mutex_);
  if (!udpTargets_.erase(name)) return false;
  udpTargets_.compactIfShrunk();
  return true;
}

bool ConnectionManager::removeThruTarget(RelayMessage_ConnectionType type,
                                         const std::string& localTarget) {
  decltype(thruTargets_)::node_type removed;
  {
    MutexLock lock(&mutex_);
    // The extracted node keeps the record out of the map, and no reference into the map remains.
    removed = thruTargets_.extract(ThruKey(type, localTarget));
  }
  // The record, and perhaps the last hold on its relay port, dies here,
  // outside the lock.
  return !removed.empty();
}

bool ConnectionManager::getTcpTarget(const std::string& name,
                                     SocketAddress* address) const {
  MutexLock lock(&mutex_);
  // Lookups are const but move the cursor, which is why tcpTargets_ is mutable and why the lock is
  // needed even for reads.
  auto it = tcpTargets_.find(name);
  if (it == tcpTargets_.entries().end()) return false;
  *address = it->second;
  return true;
}

bool ConnectionManager::getUdpTarget(const std::string& name,
                                     SocketAddress* address,
                                     Duration* timeout) const {
  MutexLock lock(&mutex_);
  auto it = udpTargets_.find(name);
  if (it == udpTargets_.entries().end()) return false;
  *address = it->second.address;
  *timeout = it->second.timeout;
  return true;
}

const ThruTargetInfo* ConnectionManager::getThruTarget(
    RelayMessage_ConnectionType type, const std::string& localTarget) const {
  MutexLock lock(&mutex_);
  auto it = thruTargets_.find(ThruKey(type, localTarget));
  return it == thruTargets_.end() ? nullptr : &it->second;
}

const ThruTargetInfo* ConnectionManager::findThruTarget(
    RelayMessage_ConnectionType type, const std::string& name) const {
  MutexLock lock(&mutex_);
  // (type, "") is the smallest key of that type, since the empty string sorts first. The walk
  // stops at the first key of another type. Example with (1,"a.*"), (1,"b.*") and (2,"a.*"),
  // searching type 1: it tries "a.*" and then "b.*", in key order.
  for (auto it = thruTargets_.lower_bound(ThruKey(type, std::string()));
       it != thruTargets_.end() && it->first.first == type; ++it) {
    if (it->second.matches(name)) return &it->second;
  }
  return nullptr;
}

size_t ConnectionManager::tcpTargetCount() const {
  MutexLock lock(&mutex_);
  return tcpTargets_.entries().size();
}

size_t ConnectionManager::udpTargetCount() const {
  MutexLock lock(&mutex_);
  return udpTargets_.entries().size();
}

size_t ConnectionManager::thruTargetCount() const {
  MutexLock lock(&mutex_);
  return thruTargets_.size();
}

Duration ConnectionManager::getMinSaneTimeoutInterval() {
  return Duration::milliseconds(1);
}

Duration ConnectionManager::getMaxSaneTimeoutInterval() {
  // 24 * 60 * 60 seconds is 86400 s, one day, the largest timeout checkUdpTarget accepts.
  return Duration::seconds(24 * 60 * 60);
}

ConnectionManager::StatusPairs ConnectionManager::getStatusPairs() const {
  StatusPairs pairs;
  // dryRun_ is const, so it is read before the lock; everything else is read under one hold, as
  // one consistent snapshot.
  pairs.dryRun = dryRun_;
  MutexLock lock(&mutex_);
  pairs.hostName = hostName_;
  pairs.maxHopsForThruConnection = maxHopsForThruConnection_;
  pairs.maxIncomingPathToTarget = maxIncomingPathToTarget_;
  pairs.tcpTargetCount = tcpTargets_.entries().size();
  pairs.udpTargetCount = udpTargets_.entries().size();
  pairs.thruTargetCount = thruTargets_.size();
  return pairs;
}

void ConnectionManager::emitKeyValuePairs(YAML::Emitter* out) const {
  emitKeyValuePairs(out, getStatusPairs());
}

void ConnectionManager::emitKeyValuePairs(YAML::Emitter* out,
                                          const StatusPairs& pairs) {
  OXBOW_ASSERT(out != nullptr);
  // A null emitter writes nothing.
  if (out == nullptr) return;
  // Writes in the order of visitStatusPairs, which the other status writer follows too.
  visitStatusPairs(pairs, EmitStatusPair{out});
}

}  // namespace relay
}  // namespace oxbow
