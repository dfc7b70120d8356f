// EtcdConfigurationSource: keeps a node's live configuration in step with
// one etcd key.
//
// A node's program gives it the store's endpoints, the key and its
// connection manager.  The first value is read with
// parseRelayConfiguration, every later one with reloadRelayConfiguration,
// so what a reload keeps it keeps (unchanged ports, forwards, interfaces
// and targets are never touched) and a rejected value changes nothing.
//
// - It watches the key from the revision it read plus one; only the latest
//   value counts.  After any loss — the stream ended, the store restarted,
//   the watch was canceled (compaction, a member without a leader), an
//   endpoint went down — it reads the key again and watches from there,
//   moving to the next endpoint when one fails, with jittered exponential
//   backoff between attempts (minBackoff doubling up to maxBackoff).  It
//   starts at an endpoint drawn at random, so that nodes given one list
//   spread over the members.
// - A rejected value (syntax, unknown key, an address in use, ...) keeps
//   the running configuration and is recorded: revision, fault, its log
//   lines, line and column.  A deleted key or an empty value keeps it too,
//   with a warning.
// - After each applied value its text goes to the cache file (when one is
//   named), replaced atomically, once the listener heard kApplied; a
//   rejected value never does.  A start
//   while the store is unreachable runs the cache's text and converges
//   once the store answers.
// - The node registers what it runs under KEY/nodes/NODE (NodeRecord, on a
//   lease of leaseTtl kept alive every third of it); destroying the source
//   revokes the lease, so the record vanishes at once; a node that dies
//   vanishes within the TTL.
//
// States: kFromCache (running the cache's text, the store not yet read),
// kApplied (running the key's latest value), kRejected (the latest value
// was refused; an earlier one runs), kDisconnected (the store is lost; the
// last configuration runs).  docs/design.md draws what moves between them.
//
// Ownership: the source owns its client, the live configuration (shared
// with whoever took it through configuration()) and a thread that does all
// of the above; the listener is called on that thread (and on the caller's
// during start) and must not call back into the source's refresh or
// destructor.  Thread-safety: configuration(), status() and refresh() may
// be called from any thread.

#ifndef FLEET_ETCD_SOURCE_H_
#define FLEET_ETCD_SOURCE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet/etcd_client.h"
#include "fleet/node_record.h"
#include "platform/common/export.h"
#include "platform/common/logging.h"
#include "platform/common/mutex.h"
#include "platform/common/thread_annotations.h"
#include "platform/relay/relay_types.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {

struct EtcdSourceOptions {
  EtcdOptions etcd;
  std::string key;
  // The name it registers under; empty: the host name.  Letters, digits and
  // ".-_:@", at most 253 bytes.
  std::string node;
  // The last known good configuration; empty: none.
  std::string cacheFile;
  std::chrono::seconds leaseTtl{10};
  // How long start() tries to reach the store when there is no cache, or
  // to find a value under the key.
  std::chrono::milliseconds startTimeout{10000};
  std::chrono::milliseconds minBackoff{250};
  std::chrono::milliseconds maxBackoff{5000};
  // How long the destructor's revocation of the record may take (a store
  // that does not answer then lets the lease run out).
  std::chrono::milliseconds stopTimeout{1000};
  // Refuse a value with a warning (a key repeated in one map), found on a
  // dry run before anything is replaced, as a rejection.
  bool refuseWarnings = false;
};

// Cuts a start() under way short from another thread, as a node told to
// stop while it still waits for the store must: start() then returns empty
// with *error "interrupted" (a record it wrote is revoked).  One object per
// start().  Thread-safety: interrupt() from any thread.
class OXBOW_EXPORT EtcdStartInterrupt {
 public:
  void interrupt();
  bool interrupted() const;

 private:
  friend class EtcdConfigurationSource;
  mutable Mutex mutex_;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  // start()'s client, while it runs.
  EtcdClient* client_ GUARDED_BY(mutex_) = nullptr;
};

class OXBOW_EXPORT EtcdConfigurationSource {
 public:
  enum class State { kFromCache, kApplied, kRejected, kDisconnected };

  // What happened, as the listener hears it.
  struct Event {
    enum class Kind {
      kApplying,       // `revision` is about to replace what runs
      kApplied,        // `revision` applied: `summary` (a first value: all
                       // added), `took`, `config`
      kRejected,       // `revision` refused: `text`, `report`, `records`;
                       // `forWarnings` when refuseWarnings refused it
      kCurrent,        // refresh(): `revision` already runs
      kNoValue,        // the key deleted (`deleted`) or its value empty at
                       // `revision`; the running configuration is kept
      kFromCache,      // the cache's text (of `revision`) runs: `text`,
                       // `summary`, `config`, `message` names the file
      kCacheRejected,  // the cache's text was refused: `text`, `report`,
                       // `records`, `message` names the file
      kResync,         // the watch was lost (`message` says how): the key
                       // is read again
      kDisconnected,   // the store is lost: `message` says why
      kReconnected,    // the store answers again: `message` names it
      kWarning,        // something to tell that changes nothing: `message`
                       // (the cache could not be written, a registration
                       // failed)
    };
    Kind kind = Kind::kApplied;
    int64_t revision = 0;
    bool deleted = false;
    bool forWarnings = false;
    std::string text;
    ReadReport report;
    std::vector<LogRecord> records;
    ReloadSummary summary;
    // kApplied, kFromCache: what the replaced configuration held (nothing
    // for a first one) and what the new one holds, and the new one (alive
    // while the listener runs; an event kept does not keep it).
    RelayConfiguration::Counts before;
    RelayConfiguration::Counts after;
    std::weak_ptr<const RelayConfiguration> config;
    std::chrono::nanoseconds took{0};
    std::string message;
  };
  using Listener = std::function<void(const Event&)>;

  struct Status {
    State state = State::kDisconnected;
    NodeRecord record;      // as it is (or would be) registered
    uint64_t requests = 0;  // sent to the store so far
  };

  // Reads the key (or, while the store is unreachable, the cache) and
  // brings up a first configuration, then follows the key on its own
  // thread.  Empty, with *error, when no configuration came up: the options
  // are unusable, the store was not reached within startTimeout and there
  // is no cache, the key held no value and there is no cache, the value
  // (or the cache) was rejected, or `interrupt` (when given) was raised.
  static std::unique_ptr<EtcdConfigurationSource> start(
      const ConnectionManagerPtr& connectionManager,
      const EtcdSourceOptions& options, Listener listener, std::string* error,
      EtcdStartInterrupt* interrupt = nullptr);
  // Stops following the key and revokes the registration (within
  // stopTimeout), after a value being applied is done.
  ~EtcdConfigurationSource();
  EtcdConfigurationSource(const EtcdConfigurationSource&) = delete;
  EtcdConfigurationSource& operator=(const EtcdConfigurationSource&) = delete;

  RelayConfigurationConstPtr configuration() const;
  Status status() const;
  // Reads the key again (as on SIGHUP), and applies its value unless it
  // already runs (a value once rejected is tried again).
  void refresh();

 private:
  struct Impl;
  explicit EtcdConfigurationSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "applied", "rejected", "from_cache", "disconnected".
OXBOW_EXPORT const char* stateName(EtcdConfigurationSource::State state);
// The library's version, as node records carry it.
OXBOW_EXPORT const char* etcdSourceVersion();

}  // namespace relay
}  // namespace oxbow

#endif  // FLEET_ETCD_SOURCE_H_
