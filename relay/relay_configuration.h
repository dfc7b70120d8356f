// RelayConfiguration: one relay node's configuration, made live.
//
// Built empty around a connection manager and filled through its operations,
// by the file reader (yaml_config.h) or directly by a program.  It owns the
// relay ports, forwards and management interfaces that it created, and
// remembers every target it registered with the connection manager (name and
// value); its destructor withdraws those targets.  The host name and the two
// thru-connection limits are passed straight to the connection manager.
// Its operations log nothing: a caller reports a false or empty result.
//
// Reloading: a replacement of a live configuration is built as a fresh one
// (by reloadRelayConfiguration in yaml_config.h, or by a program through
// beginReplacement and the usual operations).  It takes over what both have
// in common (ports, forwards and management interfaces on the same
// addresses; targets with the same name and value) and binds only what is
// new; nothing is registered until commitReplacement, which changes the
// engine's registry in one step and hands the management interfaces over.
// The live one is then retired: it owns nothing, withdraws nothing when
// destroyed, and cannot be replaced again.
//
// Thread-safety: the operations that change a configuration are meant for
// one thread at a time.  Status documents (emitStatus, yamlStatus, the
// management interfaces) may be made from any thread at any time: each is
// written from an immutable view of the configuration taken together with
// the engine's own values, so it shows one configuration whole, before or
// after any change, and never holds up a change (`mutex_` is only held to
// swap pointers and to apply one change).

#ifndef RELAY_RELAY_CONFIGURATION_H_
#define RELAY_RELAY_CONFIGURATION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/export.h"
#include "platform/common/mutex.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_types.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

class ManagementInterface;
class Placement;
class RelayConfiguration;

using RelayConfigurationPtr = std::shared_ptr<RelayConfiguration>;
using RelayConfigurationConstPtr = std::shared_ptr<const RelayConfiguration>;

// What a reload did, counted over the settings (host name and the two
// limits), relay ports, targets, forwards and management interfaces.  A
// changed thing kept its name but not its value (targets and settings
// only); a forward or port whose address changed counts as one removed and
// one added; a setting that the new file drops counts as removed (it
// returns to its default), one that it sets anew as added.
struct ReloadSummary {
  // One thing that a reload changed or removed.
  struct Item {
    enum class Kind {
      kSetting,              // name: its key, such as "host_name"
      kManagementInterface,  // name: its bound address
      kRelayPort,            // name: its name; "" for the anonymous port
      kTcpForward,           // name: its `from` as the file gave it
      kUdpForward,
      kTcpThruTarget,  // name: its local target
      kUdpThruTarget,
      kTcpTarget,  // name: its name
      kUdpTarget,
    };
    Kind kind;
    std::string name;
    bool operator==(const Item& o) const {
      return kind == o.kind && name == o.name;
    }
  };
  // How many items of each list are named at most.
  static constexpr size_t kMaxNamedItems = 20;

  size_t added = 0;
  size_t changed = 0;
  size_t removed = 0;
  size_t unchanged = 0;
  // The first kMaxNamedItems changed and removed things, in the order of
  // Kind, each kind in the order the reload met them (targets and settings
  // by name).
  std::vector<Item> changedItems;
  std::vector<Item> removedItems;
  // The bound addresses of the management interfaces the reload created,
  // and of those it closed.
  std::vector<SocketAddress> newManagementInterfaces;
  std::vector<SocketAddress> removedManagementInterfaces;
};

// "tcp target 'db'", "host_name", "management interface 127.0.0.1:8080",
// "relay port 'main'", "the anonymous relay port", "tcp forward from
// 127.0.0.1:9000", "udp thru target 'room'"; a name's control characters
// escaped (printableText), so that the text is one line safe on a terminal.
OXBOW_EXPORT std::string describeItem(const ReloadSummary::Item& item);

class OXBOW_EXPORT RelayConfiguration {
 public:
  // An empty configuration on `connectionManager`, which must not be empty.
  explicit RelayConfiguration(const ConnectionManagerPtr& connectionManager);
  // Releases the management interfaces, then withdraws every registered
  // target (TCP names, UDP names, thru keys), then drops its references.  A
  // retired or staged configuration withdraws nothing.
  ~RelayConfiguration();
  RelayConfiguration(const RelayConfiguration&) = delete;
  RelayConfiguration& operator=(const RelayConfiguration&) = delete;

  // Creates a relay port on `address` and keeps it under `name`.  False when
  // the engine cannot create it or the name is taken (the existing port
  // stays; the engine was still asked once).  *refusal (when given) names
  // the argument the engine refused.
  bool addRelayPort(const std::string& name, const SocketAddress& address,
                    Refusal* refusal = nullptr);
  // The port kept under exactly `name`, or empty.
  RelayPortPtr getRelayPort(const std::string& name);
  // The same for a program that holds the configuration as const (as the
  // reader returns it): the port to read, its bound address above all.
  std::shared_ptr<const RelayPort> getRelayPort(const std::string& name) const;
  // The bound address of every named relay port (an ephemeral one shows
  // the port it got), by name; the anonymous port is not named.
  std::map<std::string, SocketAddress> getRelayPortAddresses() const;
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
  // False when the manager refuses; *refusal (when given) names the
  // argument.
  bool addTcpTarget(const std::string& name, const SocketAddress& address,
                    Refusal* refusal = nullptr);
  bool addUdpTarget(const std::string& name, const SocketAddress& address,
                    Duration timeout, Refusal* refusal = nullptr);
  // False at once for an empty relay port; otherwise the manager's verdict
  // on a ThruTargetInfo built from the arguments (type 2 if isUdp, else 1).
  // *refusal (when given) names the argument the engine refused.
  bool addThruTarget(bool isUdp, const std::string& localTarget,
                     const std::string& remoteTarget,
                     const std::vector<SocketAddress>& pathToTarget,
                     const RelayPortPtr& relayPort, Refusal* refusal = nullptr);

  // Create and hold a forward.  False at once for an empty relay port, or
  // when the engine refuses; *refusal (when given) names the argument.
  bool addTcpForward(const RelayPortPtr& relayPort, const SocketAddress& from,
                     const SocketAddress& to, const std::string& targetName,
                     int acceptBacklog, Refusal* refusal = nullptr);
  bool addUdpForward(const RelayPortPtr& relayPort, const SocketAddress& from,
                     const SocketAddress& to, const std::string& targetName,
                     Refusal* refusal = nullptr);

  // Creates a management HTTP interface on `address` and holds it.  False
  // when its server cannot be created (e.g. the address is in use), as
  // *refusal (when given) says.
  bool addManagementInterface(const SocketAddress& address,
                              Refusal* refusal = nullptr);

  // Writes the status document's root map at the emitter's position; success
  // is read from out->good().
  void emitStatus(YAML::Emitter* out) const;
  // The whole status document as text (double-quoted strings) in *out,
  // replacing what it held; false when the emitter failed (the text written
  // so far is still stored).
  bool yamlStatus(std::string* out) const;

  // Replacing a live configuration with one a program builds:
  //
  //   RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  //   next->addTcpTarget("db", address);  // ... the usual operations
  //   if (next->commitReplacement(&summary)) live = next;
  //   // or drop `next`: `live` stays exactly as it was.
  //
  // A new, empty configuration on `live`'s connection manager, staged as
  // its replacement; empty when `live` is empty, already replaced, or itself
  // staged and not yet committed.  Until
  // the commit its operations take over what `live` holds where they can
  // (the same address, or the same name and value), create and bind only
  // what is new, and register nothing: the engine only checks each target
  // and setting.  Dropped before the commit, it closes only what it
  // created.  `live` must not change meanwhile, and must have been made
  // non-const (as the reader and std::make_shared<RelayConfiguration> make
  // it): the commit retires it.
  [[nodiscard]] static RelayConfigurationPtr beginReplacement(
      const RelayConfigurationConstPtr& live);
  // The switch: registers the staged targets and settings in one step,
  // hands the management interfaces over, makes this configuration the one
  // its status documents show and retires `live`, whose holders then hold
  // nothing.  False, with `live` untouched, when this configuration is not
  // staged, the engine refuses a new name (logged by the engine) or `live`
  // was replaced meanwhile (logged); a refused replacement is spent (drop
  // it and begin another).  Removed management interfaces are released
  // last, after in-flight requests on them end.  From then on the
  // operations register at once, as on any configuration.
  [[nodiscard]] bool commitReplacement(ReloadSummary* summary = nullptr);

  const ConnectionManagerPtr& getConnectionManager() const {
    return connectionManager_;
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
  // The bound addresses of the management interfaces (an ephemeral one
  // shows the port it got), in the order of the status document.
  std::vector<SocketAddress> getManagementInterfaceAddresses() const;

 private:
  // The library's own access (relay_configuration_internal.h).
  friend class RelayConfigurationInternal;
  struct View;
  using Interfaces = std::set<std::shared_ptr<ManagementInterface>>;

  // The view that changes are made to, copied first when a status document
  // may still read it.
  View& editableView() REQUIRES(mutex_);
  // Makes every later status document see `working_`.
  void publishLocked() const REQUIRES(mutex_);
  // The working view as it is now: a change is checked against it outside
  // the lock.
  std::shared_ptr<const View> workingView() const EXCLUDES(mutex_);
  void addInterface(std::shared_ptr<ManagementInterface> interface);
  // Makes a replaced configuration empty: ownership passes on, nothing is
  // withdrawn.  The interfaces not in `kept` go to *released.
  void retire(const Interfaces& kept, Interfaces* released);

  // The configuration's contents (ports, targets with their values,
  // forwards, interface addresses, settings it applied).  `working_` is what
  // the operations change; `published_` is what status documents read,
  // mutable as the first capture after a change publishes it (what either
  // view holds never changes that way).
  std::shared_ptr<View> working_ GUARDED_BY(mutex_);
  mutable std::shared_ptr<const View> published_ GUARDED_BY(mutex_);
  bool deferred_ GUARDED_BY(mutex_) = false;   // publish on publish()
  bool registered_ GUARDED_BY(mutex_) = true;  // targets are ours
  bool retired_ GUARDED_BY(mutex_) = false;
  // The management interfaces, outside the views: releasing the last one
  // joins its server, which must never happen on a status thread.
  Interfaces managementInterfaces_ GUARDED_BY(mutex_);
  // Where the operations get what they hold: made and registered at once,
  // or, while staged, a Replacement of a live configuration.  Only the
  // thread that changes the configuration uses it.
  std::unique_ptr<Placement> placement_;
  ConnectionManagerPtr connectionManager_;
  mutable Mutex mutex_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_RELAY_CONFIGURATION_H_
