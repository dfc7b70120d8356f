// ConnectionManager: the relay engine's registry of targets and its settings.
//
// Holds the TCP targets (name -> address), UDP targets (name -> address,
// timeout) and thru targets ((type, local target) -> ThruTargetInfo) that
// configurations register, the host name and the two thru-connection limits.
// Relay ports and forwards are created against a manager (relay_port.h,
// forwards.h).  A manager made by createDryRun() checks everything exactly
// as a live one does but binds no socket, so a file can be checked on a
// host where a node already runs with it.  In its place the dry-run ports,
// forwards and management interfaces claim their addresses with the
// manager, which refuses a second use of an address as the kernel would
// refuse the bind (claimAddress).
//
// A reload changes many targets and settings in one step (applyChanges):
// every lookup sees the registry before the step or after it, and a name
// that stays is never missing.
//
// Every refusal logs one line, level 2, on channel "relay_engine", saying
// why.  Held through ConnectionManagerPtr.  Thread-safety: every operation
// may be called from any thread; the registry is guarded by one mutex.

#ifndef PLATFORM_RELAY_CONNECTION_MANAGER_H_
#define PLATFORM_RELAY_CONNECTION_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/export.h"
#include "platform/common/mutex.h"
#include "platform/common/socket_address.h"
#include "platform/relay/held_address.h"
#include "platform/relay/relay_types.h"
#include "platform/relay/thru_target_info.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {
namespace internal {
class AddressClaims;
}

class OXBOW_EXPORT ConnectionManager {
 public:
  // Default thru-connection limits, until a setter changes them.
  static constexpr unsigned int kDefaultMaxHopsForThruConnection = 8;
  static constexpr unsigned int kDefaultMaxIncomingPathToTarget = 8;

  // A manager whose relay ports and forwards bind real sockets.
  static ConnectionManagerPtr create();
  // A manager that checks as create()'s does but never binds.
  static ConnectionManagerPtr createDryRun();

  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  ~ConnectionManager();

  bool isDryRun() const { return dryRun_; }

  // A dry run's stand-in for binding a socket of `transport` (TCP: listening
  // with SO_REUSEADDR; UDP: no reuse option; IPv6-only when `v6Only`) to
  // `address`: 0 with *claim holding the address until its last copy goes,
  // or EADDRINUSE when another claim on this manager holds it as a bound
  // socket would (address_claims.h gives the rule).  A live manager, port 0
  // and an unset address claim nothing: 0, *claim empty.
  int claimAddress(RelayMessage_ConnectionType transport,
                   const SocketAddress& address, bool v6Only,
                   AddressClaimPtr* claim);
  // What an address is held for: a listening TCP socket (with its accept
  // backlog) or a UDP socket, both IPv6-only for an IPv6 address, or a TCP
  // server of the owner's own that binds it (IPv6-only as `v6Only` says).
  struct HoldRequest {
    enum class Socket { kTcpListener, kUdp, kOwnServer };
    Socket socket;
    SocketAddress address;
    int acceptBacklog = 0;  // kTcpListener
    bool v6Only = true;     // kOwnServer
  };
  // The one place that decides "claim in a dry run, bind otherwise": binds
  // the socket into *held (kOwnServer: nothing, the owner's server binds),
  // or on a dry-run manager claims the address as that bind would take it
  // (claimAddress).  False with the reason in *error, such as "bind failed:
  // Address already in use" or, in a dry run, "claimed already by another
  // entry (dry run)".
  bool holdAddress(const HoldRequest& request, HeldAddress* held,
                   std::string* error);
  // Whether sockets of one transport on `a` and `b` (IPv6-only or not) clash
  // where bind(2) would: the rule claimAddress applies, with port 0 and
  // unset addresses never clashing.
  static bool addressesClash(const SocketAddress& a, bool aV6Only,
                             const SocketAddress& b, bool bV6Only);

  // False (and a log line) for an empty name or one over 255 bytes.
  bool setHostName(const std::string& name);
  // Empty until set.
  std::string getHostName() const;
  void setMaxHopsForThruConnection(unsigned int hops);
  void setMaxIncomingPathToTarget(unsigned int length);
  unsigned int getMaxHopsForThruConnection() const;
  unsigned int getMaxIncomingPathToTarget() const;

  // Register a target; false (and a log line) when the name is taken or the
  // address is unset.  *refusal (when given) names the argument refused.
  bool addTcpTarget(const std::string& name, const SocketAddress& address,
                    Refusal* refusal = nullptr);
  // As addTcpTarget; also false when the timeout lies outside the sane bounds.
  bool addUdpTarget(const std::string& name, const SocketAddress& address,
                    Duration timeout, Refusal* refusal = nullptr);
  // False when (type, pattern text) is taken, the type is neither TCP nor
  // UDP, the pattern did not compile, the record has no relay port, or an
  // address of its path is unset.
  bool addThruTarget(RelayMessage_ConnectionType type,
                     const ThruTargetInfo& info, Refusal* refusal = nullptr);

  // How a check treats the name (or key) of a target.
  enum class NameRule {
    kOwned,  // the caller holds it already: not looked up
    kFree,   // refused when it is registered
    kTaken,  // refused as registered, whatever the registry holds
  };
  // Check what the add operations check, in the same order and with the
  // same refusal line, and register nothing.
  bool checkHostName(const std::string& name) const;
  // *refusal (when given) names the argument refused, as the add
  // operations do.
  bool checkTcpTarget(const std::string& name, const SocketAddress& address,
                      NameRule rule, Refusal* refusal = nullptr) const;
  bool checkUdpTarget(const std::string& name, const SocketAddress& address,
                      Duration timeout, NameRule rule,
                      Refusal* refusal = nullptr) const;
  // *refusal (when given) names the argument refused: the relay port, the
  // pattern (it does not compile, or is taken) or a hop of the path.
  bool checkThruTarget(RelayMessage_ConnectionType type,
                       const ThruTargetInfo& info, NameRule rule,
                       Refusal* refusal = nullptr) const;

  // Changes to the registry and settings that applyChanges makes in one
  // step.  A put of a name that is not new replaces the registered value.
  struct Changes {
    struct TcpPut {
      std::string name;
      SocketAddress address;
      bool isNew;
    };
    struct UdpPut {
      std::string name;
      SocketAddress address;
      Duration timeout;
      bool isNew;
    };
    struct ThruPut {
      RelayMessage_ConnectionType type;
      ThruTargetInfo info;
      bool isNew;
    };
    std::vector<TcpPut> tcpPuts;
    std::vector<std::string> tcpRemovals;
    std::vector<UdpPut> udpPuts;
    std::vector<std::string> udpRemovals;
    std::vector<ThruPut> thruPuts;
    std::vector<std::pair<RelayMessage_ConnectionType, std::string>>
        thruRemovals;
    // Settings; an empty optional leaves the setting alone.  The host name's
    // inner optional, when empty, clears it.
    std::optional<std::optional<std::string>> hostName;
    std::optional<unsigned int> maxHopsForThruConnection;
    std::optional<unsigned int> maxIncomingPathToTarget;
  };
  // Applies every change under one hold of the registry's lock: removals,
  // then puts, then settings.  False, with the add operation's line and
  // nothing changed, when a new name or key is registered already.  On
  // success `whileSwitching` runs after the registry changed, outside the
  // lock, while getChangeGeneration() is odd; callers use it to publish what
  // must appear together with the change.  Steps are serialised.
  bool applyChanges(const Changes& changes,
                    const std::function<void()>& whileSwitching);
  // Odd while applyChanges switches, even otherwise; it grows with every
  // step.  A reader that saw the same even value before and after reading
  // several things has read them all from one side of every step.
  uint64_t getChangeGeneration() const {
    return changeGeneration_.load(std::memory_order_acquire);
  }

  // Withdraw a target; false (silently) for a key that is not registered.
  bool removeTcpTarget(const std::string& name);
  bool removeUdpTarget(const std::string& name);
  bool removeThruTarget(RelayMessage_ConnectionType type,
                        const std::string& localTarget);

  // Look a target up; false (outputs untouched) when it is not registered.
  bool getTcpTarget(const std::string& name, SocketAddress* address) const;
  bool getUdpTarget(const std::string& name, SocketAddress* address,
                    Duration* timeout) const;
  // The registered record, or null.  The record stays valid until its key is
  // removed; a caller must not race that removal.
  const ThruTargetInfo* getThruTarget(RelayMessage_ConnectionType type,
                                      const std::string& localTarget) const;
  // The first thru target of `type` (in key order) whose pattern matches the
  // whole of `name`, or null; the same validity rule as getThruTarget.
  const ThruTargetInfo* findThruTarget(RelayMessage_ConnectionType type,
                                       const std::string& name) const;

  size_t tcpTargetCount() const;
  size_t udpTargetCount() const;
  size_t thruTargetCount() const;

  // Inclusive bounds of a UDP target's timeout: 1 ms and 24 h.
  static Duration getMinSaneTimeoutInterval();
  static Duration getMaxSaneTimeoutInterval();

  // The values of the engine's own status keys, read under one lock.
  struct StatusPairs {
    std::optional<std::string> hostName;
    unsigned int maxHopsForThruConnection = 0;
    unsigned int maxIncomingPathToTarget = 0;
    size_t tcpTargetCount = 0;
    size_t udpTargetCount = 0;
    size_t thruTargetCount = 0;
    bool dryRun = false;
  };
  StatusPairs getStatusPairs() const;

  // The layout of the engine's own status pairs, in order: host_name (when
  // set), max_hops_for_thru_connection, max_incoming_path_to_target,
  // tcp_target_count, udp_target_count, thru_target_count, and dry_run: true
  // for a dry-run manager.  Calls visit(key, value) for each; both status
  // writers walk it.
  template <typename Visit>
  static void visitStatusPairs(const StatusPairs& pairs, Visit&& visit) {
    if (pairs.hostName) visit("host_name", *pairs.hostName);
    visit("max_hops_for_thru_connection", pairs.maxHopsForThruConnection);
    visit("max_incoming_path_to_target", pairs.maxIncomingPathToTarget);
    visit("tcp_target_count", pairs.tcpTargetCount);
    visit("udp_target_count", pairs.udpTargetCount);
    visit("thru_target_count", pairs.thruTargetCount);
    if (pairs.dryRun) visit("dry_run", true);
  }
  // Writes, into the map the caller has open: host_name (when set),
  // max_hops_for_thru_connection, max_incoming_path_to_target,
  // tcp_target_count, udp_target_count, thru_target_count, and dry_run: true
  // for a dry-run manager.
  void emitKeyValuePairs(YAML::Emitter* out) const;
  // The same for values read before.
  static void emitKeyValuePairs(YAML::Emitter* out, const StatusPairs& pairs);

 private:
  explicit ConnectionManager(bool dryRun);

  struct UdpTarget {
    SocketAddress address;
    Duration timeout;
  };
  using ThruKey = std::pair<int, std::string>;

  // Targets by name, with a cursor on the entry after the one that the last
  // lookup, insertion or removal touched.  Configurations register, look up
  // (status documents) and withdraw their names in ascending order, so the
  // name asked for next is usually the cursor's: one comparison instead of
  // a descent through the tree.  Any other order costs one comparison more.
  template <typename Value>
  struct NamedTargets {
    using Map = std::pmr::map<std::string, Value>;
    // The entries' nodes come from a pool of their own, so names added in
    // order also lie in order in memory, away from other allocations: a walk
    // in name order streams through memory.  Freed nodes are kept for reuse
    // until the entries shrink to a quarter of the most they held (a reload
    // from a large file to a small one): then the rest move to a fresh pool
    // and the old one's memory goes back.
    struct Table {
      std::pmr::unsynchronized_pool_resource pool;
      Map entries{&pool};
    };

    Map& entries() { return table->entries; }
    const Map& entries() const { return table->entries; }
    // The entry of `name`, or entries().end().
    typename Map::iterator find(const std::string& name);
    // False (nothing changed) when the name is taken.
    bool insert(const std::string& name, Value value);
    // False when the name is not there.
    bool erase(const std::string& name);
    // After removals: moves the entries to a fresh pool when they are down
    // to a quarter of the most they held, and that was many.
    void compactIfShrunk();

    // All guarded as the registry.
    std::unique_ptr<Table> table = std::make_unique<Table>();
    typename Map::iterator cursor = table->entries.end();
    size_t most = 0;  // the most entries the table has held
  };

  // The registry checks of applyChanges.
  bool newNamesAreFree(const Changes& changes) const REQUIRES(mutex_);
  void applyRegistryChanges(const Changes& changes) REQUIRES(mutex_);

  const bool dryRun_;
  // The addresses a dry run's sockets would hold; null on a live manager.
  // Guarded by its own mutex.
  const std::shared_ptr<internal::AddressClaims> claims_;
  Mutex changeMutex_ ACQUIRED_BEFORE(mutex_);  // serialises applyChanges
  std::atomic<uint64_t> changeGeneration_{0};
  mutable Mutex mutex_;
  std::optional<std::string> hostName_ GUARDED_BY(mutex_);
  unsigned int maxHopsForThruConnection_ GUARDED_BY(mutex_) =
      kDefaultMaxHopsForThruConnection;
  unsigned int maxIncomingPathToTarget_ GUARDED_BY(mutex_) =
      kDefaultMaxIncomingPathToTarget;
  // Mutable for the cursors, which lookups move.
  mutable NamedTargets<SocketAddress> tcpTargets_ GUARDED_BY(mutex_);
  mutable NamedTargets<UdpTarget> udpTargets_ GUARDED_BY(mutex_);
  std::map<ThruKey, ThruTargetInfo> thruTargets_ GUARDED_BY(mutex_);
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_CONNECTION_MANAGER_H_
