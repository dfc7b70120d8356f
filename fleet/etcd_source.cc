// EtcdConfigurationSource: the first configuration on the caller's thread,
// then one thread that reads, watches, applies, registers and backs off.

#include "fleet/etcd_source.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "fleet/backoff.h"
#include "fleet/last_good_cache.h"
#include "platform/common/mutex.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"

#ifndef RELAY_FLEET_VERSION
// Used when the build defines no RELAY_FLEET_VERSION; etcdSourceVersion returns it, and recordOf
// puts it in every node record.
#define RELAY_FLEET_VERSION "unknown"
#endif

namespace oxbow {
namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using Event = EtcdConfigurationSource::Event;
using State = EtcdConfigurationSource::State;

// Bounds both validNodeName and the hostName buffer; start's error message repeats the same 253.
constexpr size_t kMaxNodeName = 253;

// Accepts only a non-empty name of at most 253 bytes made of ASCII letters, digits and the five
// characters . - _ : @. For example, "edge-7.eu" passes and "edge 7" fails on the space. start
// gives up on a refused name, since the name becomes the end of recordKey.
bool validNodeName(const std::string& node) {
  if (node.empty() || node.size() > kMaxNodeName) return false;
  return std::all_of(node.begin(), node.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') ||
           std::string_view(".-_:@").find(c) != std::string_view::npos;
  });
}

// Returns "" when gethostname fails, which validNodeName then refuses.
std::string hostName() {
  // Zeroed and one byte longer than what gethostname may fill, so the text always ends in NUL. A
  // truncated long name comes back as 254 bytes and is refused as too long.
  char name[kMaxNodeName + 2] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// Now as RFC 3339 in UTC, to the millisecond.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the sub-second part. For example, 1234567 ms since the epoch gives 567, printed as
  // ".567Z" after the seconds of the same instant.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch())
                          .count() %
                      1000;
  std::tm utc;
  gmtime_r(&seconds, &utc);
  char text[40];
  // strftime returns the count of characters it wrote, so snprintf appends the milliseconds
  // directly after the seconds, inside the same 40-byte buffer.
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof(text) - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

// What a first configuration brought up, as a reload's summary would say.
ReloadSummary everythingAdded(const RelayConfiguration& config) {
  const RelayConfiguration::Counts c = config.getCounts();
  ReloadSummary summary;
  // Every counted kind is summed into added, so a first configuration reads as a reload from
  // nothing; the other summary fields keep their defaults.
  summary.added = c.relayPorts + c.tcpTargets + c.udpTargets + c.thruTargets +
                  c.tcpForwards + c.udpForwards + c.managementInterfaces;
  summary.newManagementInterfaces = config.getManagementInterfaceAddresses();
  return summary;
}

// What the source knows; its thread (or start) alone changes it.
struct Facts {
  bool connected = false;       // the last call to the store succeeded
  bool fromCache = false;       // the cache's text runs, not yet confirmed
  int64_t appliedRevision = 0;  // of what runs; 0: nothing yet
  // Set by utcNow on each apply, or copied from the cache; recordOf publishes it.
  std::string appliedTime;
  int64_t currentRevision = 0;  // the key's latest value; 0: none
  int64_t seenRevision = 0;     // the latest change handled
  // The last refused value. stateOf reports kRejected only while its revision is still
  // currentRevision.
  std::optional<NodeRecord::Rejection> rejection;
  // The last noValue text. noValue compares against it to tell a repeated situation only once; an
  // applied or confirmed value clears it.
  std::string warning;
};

// Loss of the store outranks everything: a node on cached text is kFromCache, otherwise
// kDisconnected. When connected, a rejection counts only for the current revision. For example,
// with a rejection at 42 and currentRevision 42 the state is kRejected; with currentRevision 43,
// or 0 after a deletion, it is kApplied or kFromCache.
State stateOf(const Facts& facts) {
  if (!facts.connected) {
    return facts.fromCache ? State::kFromCache : State::kDisconnected;
  }
  if (facts.rejection && facts.currentRevision != 0 &&
      facts.rejection->revision == facts.currentRevision) {
    return State::kRejected;
  }
  return facts.fromCache ? State::kFromCache : State::kApplied;
}

// Uses the first collected log line as the message, or "rejected" when the read logged nothing.
NodeRecord::Rejection rejectionOf(int64_t revision, const ReadReport& report,
                                  const std::vector<LogRecord>& records) {
  NodeRecord::Rejection r;
  r.revision = revision;
  r.fault = faultName(report.fault);
  r.message = records.empty() ? "rejected" : records.front().text;
  r.line = report.position.line;
  r.column = report.position.column;
  return r;
}

}  // namespace

const char* stateName(State state) {
  switch (state) {
    case State::kFromCache:
      return "from_cache";
    case State::kApplied:
      return "applied";
    case State::kRejected:
      return "rejected";
    case State::kDisconnected:
      return "disconnected";
  }
  // Reached only for a value outside the four enumerators.
  return "disconnected";
}

const char* etcdSourceVersion() { return RELAY_FLEET_VERSION; }

// start() fills node, recordKey and client and runs startUp on the caller's thread, then hands the
// object to one thread running run(). Fields above the mutex are touched by that sequence alone
// and need no lock. sharedLive, sharedState and sharedRecord are the copies that configuration()
// and status() read under the mutex.
struct EtcdConfigurationSource::Impl {
  // keepAliveEvery is a third of leaseTtl but at least one second: a 10 s TTL gives 3333 ms, and a
  // 2 s TTL gives 1000 ms.
  Impl(const ConnectionManagerPtr& manager, const EtcdSourceOptions& options,
       Listener listener)
      : manager(manager),
        options(options),
        listener(std::move(listener)),
        keepAliveEvery(std::max<std::chrono::milliseconds>(
            std::chrono::seconds(1), options.leaseTtl / 3)),
        backoff(options.minBackoff, options.maxBackoff,
                std::random_device()()) {}

  // --- the first configuration, on the caller's thread ---
  bool startUp(std::string* error);
  bool startFromCache(std::string* error);
  void loadCache();

  // --- the thread ---
  void run();
  // kStop after the destructor, kRefresh after refresh(), kLost when the watch or the store failed
  // and run should back off.
  enum class End { kStop, kRefresh, kLost };
  // Reads the key and handles its value; false when the store was lost.
  bool sync(bool refresh, int64_t* revision);
  // Besides watching, it renews the lease and writes pending records while it waits.
  End follow(int64_t fromRevision);
  // `replaced`: the store's revisions started again; its value is applied
  // whatever its revision.
  void handleValue(const std::optional<EtcdKeyValue>& kv, bool refresh,
                   bool replaced = false);
  void handleEvent(const EtcdEvent& event);
  void noValue(bool deleted, int64_t revision);
  // Reloads against live when something runs, otherwise parses afresh. Returns true only when the
  // value now runs; a refusal leaves live untouched.
  bool apply(const EtcdKeyValue& kv);
  // With refuseWarnings: true, after the rejection is noted and told, when
  // a dry run of the value finds a warning.
  bool refusedForWarnings(const EtcdKeyValue& kv);
  // Keeps leaseId alive, or grants a new lease when there is none or it expired; returns false
  // through lost when the store fails.
  bool renewLease();
  // Writes the record only when its formatted text differs from what was last written under the
  // current lease.
  bool registerRecord();
  // Notes a failed call (not an interruption) as the store lost; false.
  bool lost(const EtcdError& error);
  // The backoff delay grows on each call; follow resets it after a delivered event or a successful
  // renewal.
  void pause() { client->sleepFor(backoff.next()); }
  // Revokes the lease (within stopTimeout): the record goes at once.
  void revokeOnStop();

  // With no listener, every event is dropped.
  void notify(Event event) {
    if (listener) listener(event);
  }
  void notify(Event::Kind kind, const std::string& message,
              int64_t revision = 0) {
    Event event;
    event.kind = kind;
    event.message = message;
    event.revision = revision;
    notify(event);
  }
  // live is the thread's own pointer, read without the lock; sharedLive is the copy other threads
  // take through configuration().
  void setLive(const RelayConfigurationConstPtr& next) {
    live = next;
    MutexLock lock(&mutex);
    sharedLive = next;
  }
  NodeRecord recordOf() const;
  // Builds the record outside the lock, then stores state and record together, so status() never
  // sees one without the other.
  void publishStatus() {
    NodeRecord record = recordOf();
    MutexLock lock(&mutex);
    sharedState = stateOf(facts);
    sharedRecord = std::move(record);
  }

  const ConnectionManagerPtr manager;
  const EtcdSourceOptions options;
  const Listener listener;
  const std::chrono::milliseconds keepAliveEvery;
  // The validated name; recordKey is the key's node prefix plus it.
  std::string node;
  std::string recordKey;
  // The destructor and refresh() call interrupt() on it from other threads.
  std::unique_ptr<EtcdClient> client;

  // Only start() and then the thread use these.
  internal::Backoff backoff;
  RelayConfigurationConstPtr live;
  Facts facts;
  std::optional<internal::CachedValue> cache;  // while its text may run
  // When startUp reached the store, run watches from this revision plus one.
  int64_t startRevision = 0;  // the store's revision start() read at
  int64_t leaseId = 0;
  // follow renews at this time and never waits on the watch past it.
  Clock::time_point nextKeepAlive;
  std::optional<Clock::time_point> registerAt;  // a record to write then
  std::mt19937 random{std::random_device()()};
  // Spreads the record write after each event over 50 to 500 ms.
  std::uniform_int_distribution<int> registerDelay{50, 500};  // ms
  // Cleared when a new lease is granted, so the record is written again under it.
  std::string registered;  // the record as written under leaseId

  // Set by the destructor; run and follow check it between steps.
  std::atomic<bool> stopping{false};
  // Set by refresh(); run takes it with exchange, so each raised flag causes one re-read.
  std::atomic<bool> refreshing{false};
  // Guards only the shared fields; it is mutable so the const readers can lock it.
  mutable Mutex mutex;
  RelayConfigurationConstPtr sharedLive GUARDED_BY(mutex);
  State sharedState GUARDED_BY(mutex) = State::kDisconnected;
  NodeRecord sharedRecord GUARDED_BY(mutex);
  std::thread thread;
};

// A snapshot of facts. registerRecord formats it and publishStatus stores it, so the registered
// and reported records agree.
NodeRecord EtcdConfigurationSource::Impl::recordOf() const {
  NodeRecord record;
  record.node = node;
  record.state = stateName(stateOf(facts));
  record.appliedRevision = facts.appliedRevision;
  record.appliedTime = facts.appliedTime;
  record.rejection = facts.rejection;
  record.warning = facts.warning;
  record.version = etcdSourceVersion();
  return record;
}

// An interruption comes from stop or refresh, not from the store, so it leaves connected
// unchanged. Only the change from connected to lost is told, so failures that repeat while the
// store is away are reported once.
bool EtcdConfigurationSource::Impl::lost(const EtcdError& error) {
  if (error.kind == EtcdError::Kind::kInterrupted) return false;
  const bool was = facts.connected;
  facts.connected = false;
  publishStatus();
  if (was) notify(Event::Kind::kDisconnected, describeEtcdError(error));
  return false;
}

// A missing file is silent. An unreadable file, or one holding another key, is told as a warning
// and ignored. Either way cache stays empty, so startUp cannot fall back to it.
void EtcdConfigurationSource::Impl::loadCache() {
  if (options.cacheFile.empty()) return;
  internal::CachedValue value;
  bool missing = false;
  std::string problem;
  if (!internal::readCache(options.cacheFile, &value, &missing, &problem)) {
    if (!missing) notify(Event::Kind::kWarning, problem + "; not used");
    return;
  }
  if (value.key != options.key) {
    notify(Event::Kind::kWarning, "'" + options.cacheFile + "' holds key '" +
                                      value.key + "', not '" + options.key +
                                      "'; not used");
    return;
  }
  cache = std::move(value);
}

// Called only after cache was checked to hold a value.
bool EtcdConfigurationSource::Impl::startFromCache(std::string* error) {
  Event event;
  event.revision = cache->revision;
  event.text = cache->text;
  event.message = options.cacheFile;
  RelayConfigurationConstPtr config;
  {
    // Whatever the parse logs on this thread ends up in event.records.
    ThreadLogCollector lines(ThreadLogCollector::Mode::kDivert);
    config = parseRelayConfiguration(manager, cache->text, &event.report);
    event.records = lines.records();
  }
  if (!config) {
    event.kind = Event::Kind::kCacheRejected;
    notify(event);
    *error = "the cache '" + options.cacheFile + "' was rejected";
    return false;
  }
  setLive(config);
  // fromCache stays true until handleValue confirms the store's value or apply replaces it.
  facts.fromCache = true;
  facts.appliedRevision = cache->revision;
  facts.appliedTime = cache->appliedTime;
  // A revision that startUp already saw and refused is kept, not lowered to the cache's revision.
  if (facts.seenRevision == 0) facts.seenRevision = cache->revision;
  event.kind = Event::Kind::kFromCache;
  event.summary = everythingAdded(*config);
  event.after = config->getCounts();
  event.config = config;
  notify(event);
  return true;
}

// Loops until a configuration runs or it gives up. A readable value is applied. A rejected, absent
// or empty value falls back to the cache. A store failure falls back to the cache once as many
// failures as endpoints have occurred, or at once when the failure is not retriable. Without a
// cache it retries until startTimeout.
bool EtcdConfigurationSource::Impl::startUp(std::string* error) {
  loadCache();
  const Clock::time_point deadline = Clock::now() + options.startTimeout;
  size_t failures = 0;
  std::string problem;
  for (;;) {
    std::optional<EtcdKeyValue> kv;
    EtcdError failure;
    // startRevision receives the store's revision at this read; run later watches from one past
    // it.
    if (client->get(options.key, &kv, &startRevision, &failure)) {
      facts.connected = true;
      if (kv && !kv->value.empty()) {
        facts.currentRevision = kv->modRevision;
        if (apply(*kv)) return true;
        if (cache) return startFromCache(error);
        *error = "the value of '" + options.key + "' at revision " +
                 std::to_string(kv->modRevision) +
                 " was rejected and there is no cache to run";
        return false;
      }
      // Records the warning and sets currentRevision to 0.
      noValue(!kv, kv ? kv->modRevision : 0);
      if (cache) return startFromCache(error);
      problem = "'" + options.key + "' holds no configuration";
    } else {
      if (failure.kind == EtcdError::Kind::kInterrupted) {
        *error = "interrupted";
        return false;
      }
      problem = describeEtcdError(failure);
      // With three endpoints, the third failed read turns to the cache instead of waiting for
      // startTimeout.
      const bool tried = ++failures >= options.etcd.endpoints.size();
      if (cache && (tried || !failure.retriable())) {
        notify(Event::Kind::kDisconnected, problem);
        return startFromCache(error);
      }
      if (!failure.retriable()) {
        *error = problem;
        return false;
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      char after[64];
      std::snprintf(after, sizeof(after), "; gave up after %.1f s",
                    options.startTimeout.count() / 1000.0);
      *error = problem + after + (cache ? "" : " with no cache to run");
      return false;
    }
    // Never sleeps past the deadline: with 300 ms left and a 1000 ms backoff it sleeps 301 ms. The
    // extra millisecond makes the next check give up.
    client->sleepFor(std::min<std::chrono::milliseconds>(
        backoff.next(),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
            std::chrono::milliseconds(1)));
  }
}

// Parses against a dry-run manager, so nothing is bound or replaced. A value that fails to parse
// is left to apply, which reports its real fault. Only overridden keys count here, and the first
// one is reported.
bool EtcdConfigurationSource::Impl::refusedForWarnings(const EtcdKeyValue& kv) {
  Event event;
  {
    ThreadLogCollector lines(ThreadLogCollector::Mode::kDivert);
    if (!parseRelayConfiguration(ConnectionManager::createDryRun(), kv.value,
                                 &event.report) ||
        event.report.overriddenKeys.empty()) {
      return false;  // the real read says what there is to say
    }
  }
  const ReadReport::OverriddenKey& first = event.report.overriddenKeys.front();
  NodeRecord::Rejection rejection;
  rejection.revision = kv.modRevision;
  rejection.fault = "warnings";
  rejection.message = describeOverride(first);
  rejection.line = first.overridden.line;
  rejection.column = first.overridden.column;
  facts.rejection = rejection;
  // Marks the revision as seen, so the watch and later re-reads leave it alone until refresh().
  facts.seenRevision = std::max(facts.seenRevision, kv.modRevision);
  publishStatus();
  event.kind = Event::Kind::kRejected;
  event.forWarnings = true;
  event.revision = kv.modRevision;
  event.text = kv.value;
  notify(event);
  return true;
}

bool EtcdConfigurationSource::Impl::apply(const EtcdKeyValue& kv) {
  if (options.refuseWarnings && refusedForWarnings(kv)) return false;
  // Sent only when a configuration already runs, including one from the cache.
  if (live) notify(Event::Kind::kApplying, "", kv.modRevision);
  Event event;
  event.revision = kv.modRevision;
  event.text = kv.value;
  const Clock::time_point begin = Clock::now();
  RelayConfigurationConstPtr next;
  {
    ThreadLogCollector lines(ThreadLogCollector::Mode::kDivert);
    // Any log output of the read is collected into event.records.
    next = live ? reloadRelayConfiguration(live, kv.value, &event.summary,
                                           &event.report)
                : parseRelayConfiguration(manager, kv.value, &event.report);
    event.records = lines.records();
  }
  event.took = Clock::now() - begin;
  // Marking the revision as seen whether it is accepted or refused is what keeps handleValue and
  // handleEvent from retrying a refused value.
  facts.seenRevision = std::max(facts.seenRevision, kv.modRevision);
  if (!next) {
    facts.rejection = rejectionOf(kv.modRevision, event.report, event.records);
    publishStatus();
    event.kind = Event::Kind::kRejected;
    notify(event);
    return false;
  }
  if (live) {
    event.before = live->getCounts();
  } else {
    event.summary = everythingAdded(*next);
  }
  event.after = next->getCounts();
  event.config = next;
  setLive(next);
  // The cache's text no longer runs, so handleValue stops comparing against it.
  cache.reset();
  facts.fromCache = false;
  facts.appliedRevision = kv.modRevision;
  facts.appliedTime = utcNow();
  facts.warning.clear();
  publishStatus();
  event.kind = Event::Kind::kApplied;
  notify(event);
  // The value runs: its line need not wait for the cache's fsync.
  std::string problem;
  // The write comes after kApplied, so the listener hears of the applied value before the cache is
  // written.
  if (!options.cacheFile.empty() &&
      !internal::writeCache(
          options.cacheFile,
          {options.key, kv.modRevision, facts.appliedTime, kv.value},
          &problem)) {
    notify(Event::Kind::kWarning, "the cache was not written: " + problem);
  }
  return true;
}

void EtcdConfigurationSource::Impl::noValue(bool deleted, int64_t revision) {
  facts.currentRevision = 0;
  // For example, deleted false at revision 57 with 40 running gives "the key is empty at revision
  // 57; revision 40 keeps running".
  std::string warning = !deleted        ? "the key is empty"
                        : revision == 0 ? "the key does not exist"
                                        : "the key was deleted";
  if (revision != 0) warning += " at revision " + std::to_string(revision);
  warning += facts.appliedRevision != 0
                 ? "; revision " + std::to_string(facts.appliedRevision) +
                       " keeps running"
                 : "";
  if (revision != 0)
    facts.seenRevision = std::max(facts.seenRevision, revision);
  // The same situation, met again on a re-read or a repeated event, is told only once.
  if (warning == facts.warning) return;
  facts.warning = warning;
  publishStatus();
  Event event;
  event.kind = Event::Kind::kNoValue;
  event.revision = revision;
  event.deleted = deleted;
  event.message = warning;
  notify(event);
}

// Used after each full read of the key (start of a watch cycle, refresh, reconnect), unlike
// handleEvent, which handles watch events.
void EtcdConfigurationSource::Impl::handleValue(
    const std::optional<EtcdKeyValue>& kv, bool refresh, bool replaced) {
  if (!kv || kv->value.empty()) {
    noValue(!kv, kv ? kv->modRevision : 0);
    return;
  }
  facts.currentRevision = kv->modRevision;
  // replaced forces a new value, even when a restored store happens to reuse the running revision
  // number.
  const bool same = !replaced && kv->modRevision == facts.appliedRevision;
  // The same revision, with the same text when running from cache, means the value is confirmed:
  // nothing is applied, and the cache state and warning are cleared.
  if (same && (!cache || cache->text == kv->value)) {
    cache.reset();
    facts.fromCache = false;
    facts.warning.clear();
    publishStatus();
    if (refresh) notify(Event::Kind::kCurrent, "", kv->modRevision);
    return;
  }
  // For example, revision 42 refused earlier leaves seenRevision at 42. A reconnect that reads 42
  // again only republishes, while refresh() retries it.
  if (!refresh && !same && kv->modRevision == facts.seenRevision) {
    publishStatus();
    return;  // refused before; tried again on refresh() only
  }
  apply(*kv);
}

// Only revisions newer than seenRevision are applied, so the watch never retries a refused or
// already handled value.
void EtcdConfigurationSource::Impl::handleEvent(const EtcdEvent& event) {
  if (event.deleted || event.kv.value.empty()) {
    noValue(event.deleted, event.kv.modRevision);
    return;
  }
  facts.currentRevision = event.kv.modRevision;
  if (event.kv.modRevision > facts.seenRevision) apply(event.kv);
}

bool EtcdConfigurationSource::Impl::renewLease() {
  EtcdError failure;
  if (leaseId != 0) {
    int64_t ttl = 0;
    if (!client->keepAlive(leaseId, &ttl, &failure)) return lost(failure);
    // A non-positive ttl is taken as a lease the store no longer holds.
    if (ttl > 0) {
      nextKeepAlive = Clock::now() + keepAliveEvery;
      return true;
    }
    leaseId = 0;  // expired while the store was away
  }
  if (!client->grantLease(options.leaseTtl.count(), &leaseId, &failure)) {
    return lost(failure);
  }
  // A new lease carries no record yet, so registerRecord must write again.
  registered.clear();
  nextKeepAlive = Clock::now() + keepAliveEvery;
  return true;
}

bool EtcdConfigurationSource::Impl::registerRecord() {
  // Without a lease there is nothing to write under; returning true lets callers carry on.
  if (leaseId == 0) return true;
  const std::string record = formatNodeRecord(recordOf());
  if (record == registered) return true;
  int64_t revision = 0;
  EtcdError failure;
  if (!client->put(recordKey, record, leaseId, &revision, &failure)) {
    return lost(failure);
  }
  registered = record;
  return true;
}

bool EtcdConfigurationSource::Impl::sync(bool refresh, int64_t* revision) {
  std::optional<EtcdKeyValue> kv;
  EtcdError failure;
  if (!client->get(options.key, &kv, revision, &failure)) return lost(failure);
  if (!facts.connected) {
    facts.connected = true;
    notify(Event::Kind::kReconnected, client->endpoint());
  }
  // A store restored or started afresh counts from a lower revision: what
  // it holds is new whatever its revisions say.
  const bool replaced = *revision < facts.seenRevision;
  if (replaced) {
    notify(Event::Kind::kWarning,
           "etcd's revision went back from " +
               std::to_string(facts.seenRevision) + " to " +
               std::to_string(*revision) +
               " (the store was replaced or restored); following it from "
               "there");
    facts.seenRevision = 0;
  }
  handleValue(kv, refresh || replaced, replaced);
  publishStatus();
  // The lease and record are handled after the value, so the record shows the outcome of this
  // read.
  return renewLease() && registerRecord();
}

EtcdConfigurationSource::Impl::End EtcdConfigurationSource::Impl::follow(
    int64_t fromRevision) {
  EtcdWatch::Response response;
  EtcdError failure;
  std::unique_ptr<EtcdWatch> watch =
      client->watch(options.key, fromRevision, &response, &failure);
  // Stop and refresh take precedence over a loss, since their interruption is what ended the call;
  // only a real loss is told as kResync.
  const auto ended = [this](const std::string& how) {
    if (stopping) return End::kStop;
    if (refreshing) return End::kRefresh;
    if (!how.empty()) notify(Event::Kind::kResync, how);
    return End::kLost;
  };
  if (!watch) {
    lost(failure);
    return ended("");
  }
  for (;;) {
    if (response.canceled) {
      // compactRevision set means fromRevision was compacted; otherwise the store's own reason is
      // reported.
      return ended(response.compactRevision != 0
                       ? "the watch was canceled: revision " +
                             std::to_string(fromRevision) +
                             " is compacted (etcd keeps " +
                             std::to_string(response.compactRevision) + " on)"
                       : "the watch was canceled: " + response.cancelReason);
    }
    std::optional<EtcdEvent> latest;
    if (!response.events.empty()) latest = response.events.back();
    // Only the latest value counts: take what has already arrived.
    EtcdWatch::Next next = EtcdWatch::Next::kResponse;
    // Drains responses that have already arrived without waiting, keeping only the last event, so
    // a burst of publishes is applied once.
    while (next == EtcdWatch::Next::kResponse && !response.canceled &&
           watch->hasResponse()) {
      next = watch->next(Clock::now(), &response, &failure);
      if (next == EtcdWatch::Next::kResponse && !response.events.empty()) {
        latest = response.events.back();
      }
    }
    if (latest) {
      handleEvent(*latest);
      // After a publish every node writes its record at once: spread the
      // writes, and leave the first moments to applying.
      registerAt =
          Clock::now() + std::chrono::milliseconds(registerDelay(random));
      backoff.reset();
    }
    if (next == EtcdWatch::Next::kEnded) return ended(failure.message);
    if (response.canceled) continue;
    // Then waits for the next response, waking at the keep-alive or the pending record time,
    // whichever is first.
    next = EtcdWatch::Next::kTimeout;
    while (next == EtcdWatch::Next::kTimeout) {
      if (stopping || refreshing) return ended("");
      const Clock::time_point now = Clock::now();
      if (now >= nextKeepAlive) {
        if (!renewLease() || !registerRecord()) return ended("");
        backoff.reset();  // a watch that lives through a renewal is sound
      }
      if (registerAt && now >= *registerAt) {
        registerAt.reset();
        if (!registerRecord()) return ended("");
      }
      next = watch->next(
          std::min(nextKeepAlive, registerAt.value_or(nextKeepAlive)),
          &response, &failure);
    }
    if (next == EtcdWatch::Next::kEnded) return ended(failure.message);
  }
}

void EtcdConfigurationSource::Impl::run() {
  // When startUp ran from the cache without reaching the store, the first pass reads the key
  // before watching.
  bool synced = facts.connected;
  int64_t fromRevision = startRevision + 1;
  while (!stopping) {
    // Clears any pending interrupt first, then checks stopping again, so a stop that arrived in
    // between is not lost.
    client->clearInterrupt();
    if (stopping) break;
    const bool refresh = refreshing.exchange(false);
    if (!synced || refresh) {
      int64_t revision = 0;
      if (!sync(refresh, &revision)) {
        // No backoff when a stop or refresh cut the read short; the loop goes straight back.
        if (!stopping && !refreshing) pause();
        continue;
      }
      synced = true;
      fromRevision = revision + 1;
    }
    const End end = follow(fromRevision);
    // Any end of the watch, refresh included, leads to a full read before watching again.
    synced = false;
    if (end == End::kLost) pause();
  }
  revokeOnStop();
}

// Clears the interrupt that stopped the thread so the revoke is sent within stopTimeout. Its
// failure is ignored and leaves the lease to run out.
void EtcdConfigurationSource::Impl::revokeOnStop() {
  client->clearInterrupt();
  client->setTimeout(options.stopTimeout);
  EtcdError ignored;
  if (leaseId != 0) client->revokeLease(leaseId, &ignored);
}

EtcdConfigurationSource::EtcdConfigurationSource(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Flag and client share one lock, so either start sees the flag when it attaches the client or
// this call reaches the client.
void EtcdStartInterrupt::interrupt() {
  MutexLock lock(&mutex_);
  interrupted_ = true;
  if (client_) client_->interrupt();
}

bool EtcdStartInterrupt::interrupted() const {
  MutexLock lock(&mutex_);
  return interrupted_;
}

std::unique_ptr<EtcdConfigurationSource> EtcdConfigurationSource::start(
    const ConnectionManagerPtr& connectionManager,
    const EtcdSourceOptions& options, Listener listener, std::string* error,
    EtcdStartInterrupt* interrupt) {
  auto impl =
      std::make_unique<Impl>(connectionManager, options, std::move(listener));
  impl->node = options.node.empty() ? hostName() : options.node;
  if (!validNodeName(impl->node)) {
    *error = "'" + printableText(impl->node) +
             "' is no node name: letters, digits and \".-_:@\", up to 253";
    return nullptr;
  }
  if (options.key.empty()) {
    *error = "no key given";
    return nullptr;
  }
  impl->recordKey = nodeRecordPrefix(options.key) + impl->node;
  EtcdOptions etcd = options.etcd;
  etcd.randomFirstEndpoint = true;  // many nodes, one list: spread them
  impl->client = EtcdClient::create(etcd, error);
  if (!impl->client) return nullptr;
  // While it runs, `interrupt` reaches the client; once it is done, not.
  const auto reach = [&](EtcdClient* client) {
    if (!interrupt) return false;
    MutexLock lock(&interrupt->mutex_);
    interrupt->client_ = client;
    if (interrupt->interrupted_ && client) client->interrupt();
    return interrupt->interrupted_;
  };
  reach(impl->client.get());
  bool up = impl->startUp(error);
  // Registers before the thread exists only if startUp reached the store; from the cache, the
  // record waits for run's first sync.
  if (up && impl->facts.connected && impl->renewLease()) impl->registerRecord();
  // Detaching also reads the flag: a raise during startUp fails start even when a configuration
  // came up, and any lease granted here is revoked.
  if (reach(nullptr)) {
    *error = "interrupted";
    if (up && impl->leaseId != 0) impl->revokeOnStop();
    return nullptr;
  }
  if (!up) return nullptr;
  impl->publishStatus();
  Impl* worker = impl.get();
  // The raw pointer stays valid because the destructor joins the thread before impl_ is destroyed.
  impl->thread = std::thread([worker] { worker->run(); });
  return std::unique_ptr<EtcdConfigurationSource>(
      new EtcdConfigurationSource(std::move(impl)));
}

EtcdConfigurationSource::~EtcdConfigurationSource() {
  // stopping is set before the interrupt, so the call the interrupt ends sees it. join then waits
  // for revokeOnStop.
  impl_->stopping = true;
  impl_->client->interrupt();
  impl_->thread.join();
}

RelayConfigurationConstPtr EtcdConfigurationSource::configuration() const {
  MutexLock lock(&impl_->mutex);
  return impl_->sharedLive;
}

EtcdConfigurationSource::Status EtcdConfigurationSource::status() const {
  Status status;
  {
    MutexLock lock(&impl_->mutex);
    status.state = impl_->sharedState;
    status.record = impl_->sharedRecord;
  }
  // Asked of the client outside the mutex.
  status.requests = impl_->client->requestCount();
  return status;
}

void EtcdConfigurationSource::refresh() {
  // The flag is set before interrupting, so run's next pass re-reads with refresh set. That
  // retries a refused revision and tells kCurrent when the running value is already current.
  impl_->refreshing = true;
  impl_->client->interrupt();
}

}  // namespace relay
}  // namespace oxbow
