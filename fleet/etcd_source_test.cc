/*
 * Tests for EtcdConfigurationSource, run against one local etcd server and against a three-member
 * cluster. Each test writes the configuration key through fixture helpers and starts a source
 * whose listener copies every event into Events. It then waits on those events and checks
 * status(), the node's record in the store and the cache file. The store is made to fail in turn:
 * bad values, a deleted or empty key, a stop or restart, revisions that go back, a revoked lease,
 * a paused server, and a change of leader. Events and the fixture's options are shared by every
 * source a test starts, so counts and waits see the events of all of them.
 */
#include "fleet/etcd_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "fleet/testing/etcd_fixture.h"
#include "platform/common/mutex.h"
#include "platform/common/testing/busy_port.h"
#include "platform/relay/connection_manager.h"
#include "relay/testing/status.h"

namespace oxbow {
namespace relay {
namespace {

using oxbow::testing::EtcdServer;
using oxbow::testing::readWholeFile;
using oxbow::testing::statusOf;
using oxbow::testing::TemporaryDirectory;
using oxbow::testing::waitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Event = EtcdConfigurationSource::Event;
using State = EtcdConfigurationSource::State;

// The key each source follows; the node's own record is read at nodeRecordPrefix(kKey) followed by
// the node name.
const char kKey[] = "/relay/config";

// A configuration with one relay port on an ephemeral port and `targets`
// TCP targets.
std::string document(int targets, const std::string& extra = "") {
  std::string text = "host_name: node\nrelay_ports:\n  main: 127.0.0.1:0\n" +
                     extra + "tcp_targets:\n";
  for (int i = 0; i < targets; ++i) {
    text += "  t" + std::to_string(i) +
            ": 127.0.0.1:" + std::to_string(1000 + i) + "\n";
  }
  return text;
}

// The listener's events, for the test thread to wait on.
class Events {
 public:
  EtcdConfigurationSource::Listener listener() {
    // The lambda captures this, so the Events must outlive every source given this listener; the
    // mutex is there because waitFor and count read events_ while the listener appends.
    return [this](const Event& event) {
      MutexLock lock(&mutex_);
      events_.push_back(event);
    };
  }
  // The first event of `kind` (at `revision`, unless 0) within `timeout`.
  std::optional<Event> waitFor(Event::Kind kind, int64_t revision = 0,
                               milliseconds timeout = seconds(10)) {
    std::optional<Event> found;
    // Each poll scans every event recorded so far, so an event that arrived before the call still
    // matches; on timeout `found` stays empty.
    waitUntil(
        [&] {
          MutexLock lock(&mutex_);
          for (const Event& e : events_) {
            if (e.kind == kind && (revision == 0 || e.revision == revision)) {
              found = e;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  size_t count(Event::Kind kind) {
    MutexLock lock(&mutex_);
    // Counts events from every source that used this listener, not only the latest one.
    return std::count_if(events_.begin(), events_.end(),
                         [kind](const Event& e) { return e.kind == kind; });
  }

 private:
  Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
};

// A source that reports to `events`; the test fails when it did not start.
std::unique_ptr<EtcdConfigurationSource> startSource(
    const ConnectionManagerPtr& manager, const EtcdSourceOptions& options,
    Events* events) {
  std::string error;
  // EXPECT rather than ASSERT, so a failed start still returns (null) and each caller checks the
  // pointer itself.
  auto source = EtcdConfigurationSource::start(manager, options,
                                               events->listener(), &error);
  EXPECT_TRUE(source) << error;
  return source;
}

class EtcdSourceTest : public oxbow::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    // The cache goes into a fresh temporary directory, so no test starts with a cache it did not
    // write itself.
    options.etcd.endpoints = {server.endpoint()};
    options.key = kKey;
    options.node = "node-a";
    options.cacheFile = dir.path() + "/relay.cache";
  }

  // Returns the store's revision for the write, which the tests match against event and record
  // revisions.
  int64_t put(const std::string& value) { return write(kKey, value); }
  // The node's record in the store, if it is there.
  std::optional<NodeRecord> registered() {
    std::optional<EtcdKeyValue> kv = read(nodeRecordPrefix(kKey) + "node-a");
    NodeRecord record;
    // A missing key and a record that does not parse both count as not registered.
    if (!kv || !parseNodeRecord(kv->value, &record)) return std::nullopt;
    return record;
  }
  bool registeredAs(const std::string& state, int64_t revision) {
    // The record is written separately from the events, so this polls for up to 10 s rather than
    // reading once.
    return waitUntil(
        [&] {
          std::optional<NodeRecord> r = registered();
          return r && r->state == state && r->appliedRevision == revision;
        },
        seconds(10));
  }
  std::unique_ptr<EtcdConfigurationSource> start() {
    return startSource(manager, options, &events);
  }
  std::string cachedText() {
    const std::string file = readWholeFile(options.cacheFile);
    // The cache file carries one line ahead of the configuration text; everything after the first
    // newline is compared. A file with no newline gives npos + 1 = 0, so the whole file is
    // returned.
    return file.substr(file.find('\n') + 1);
  }

  TemporaryDirectory dir;
  ConnectionManagerPtr manager = ConnectionManager::create();
  EtcdSourceOptions options;
  Events events;
};

TEST_F(EtcdSourceTest, BootstrapsThenAppliesALiveUpdateKeepingItsSockets) {
  const int64_t first = put(document(2));
  auto source = start();
  ASSERT_TRUE(source);
  EXPECT_EQ(State::kApplied, source->status().state);
  EXPECT_EQ(first, source->status().record.appliedRevision);
  std::optional<Event> applied = events.waitFor(Event::Kind::kApplied, first);
  ASSERT_TRUE(applied);
  // document(2) gives one relay port and two targets, so 3 items are added.
  EXPECT_EQ(3u, applied->summary.added);  // the port and two targets
  EXPECT_TRUE(registeredAs("applied", first));
  const std::string before = statusOf(source->configuration());

  const int64_t second = put(document(3));
  const Clock::time_point published = Clock::now();
  // The live update must arrive within 2 s of the write, not within the default 10 s.
  applied = events.waitFor(Event::Kind::kApplied, second, seconds(2));
  ASSERT_TRUE(applied) << "not applied within 2 s";
  EXPECT_LT(Clock::now() - published, seconds(2));
  EXPECT_EQ(1u, applied->summary.added);
  // From document(2) to document(3): t2 is added; host_name, main, t0 and t1 are unchanged, which
  // makes 4.
  EXPECT_EQ(4u, applied->summary.unchanged);  // host_name too
  const std::string after = statusOf(source->configuration());
  // The relay port on port 0 is the same socket: the same port.
  const auto portLine = [](const std::string& status) {
    // Cuts from the "address" field to the end of its line; port 0 was bound to an ephemeral port,
    // so an equal line shows the socket was kept.
    const size_t at = status.find("\"address\": \"127.0.0.1:");
    return status.substr(at, status.find('\n', at) - at);
  };
  EXPECT_EQ(portLine(before), portLine(after));
  EXPECT_NE(std::string::npos, after.find("\"t2\""));
  EXPECT_TRUE(registeredAs("applied", second));
  EXPECT_EQ(document(3), cachedText());  // written before the record
}

// A bad value keeps the running configuration, with its status document;
// the node's record shows the rejection; the cache keeps the last good
// text; the next good value applies.
TEST_F(EtcdSourceTest, KeepsRunningThroughBadValues) {
  // Holds an address in use, so a relay port configured on it fails to bind.
  oxbow::testing::BusyPort busy;
  const int64_t good = put(document(2));
  auto source = start();
  ASSERT_TRUE(source);
  const std::string running = statusOf(source->configuration());
  struct Case {
    const char* name;
    std::string value;
    const char* fault;
    int line;
    int column;
    const char* message;
  } cases[] = {
      {"syntax", "host_name: a\ntcp_targets: [db: 1\n", "syntax", 2, 14,
       "yaml-cpp"},
      {"unknown key", "host_name: a\nrelay_port: {}\n", "unknown_key", 2, 1,
       "Key 'relay_port' unknown in top-level."},
      {"busy address",
       document(2, "  busy: " + busy.address().toString() + "\n"), "refused", 4,
       3, "Address already in use"},
  };
  for (const Case& c : cases) {
    const int64_t revision = put(c.value);
    std::optional<Event> rejected =
        events.waitFor(Event::Kind::kRejected, revision);
    ASSERT_TRUE(rejected) << c.name;
    EXPECT_EQ(c.value, rejected->text) << c.name;
    EXPECT_EQ(c.line, rejected->report.position.line) << c.name;
    EXPECT_EQ(c.column, rejected->report.position.column) << c.name;
    ASSERT_FALSE(rejected->records.empty()) << c.name;
    EXPECT_NE(std::string::npos, rejected->records[0].text.find(c.message))
        << c.name << ": " << rejected->records[0].text;

    // A rejected value must leave the running configuration's status document byte for byte as it
    // was.
    EXPECT_EQ(running, statusOf(source->configuration())) << c.name;
    const EtcdConfigurationSource::Status status = source->status();
    EXPECT_EQ(State::kRejected, status.state) << c.name;
    EXPECT_EQ(good, status.record.appliedRevision) << c.name;
    // The record follows within a moment (writes are spread).
    std::optional<NodeRecord> record;
    EXPECT_TRUE(waitUntil(
        [&] {
          record = registered();
          return record && record->rejection &&
                 record->rejection->revision == revision;
        },
        seconds(10)))
        << c.name;
    ASSERT_TRUE(record && record->rejection) << c.name;
    EXPECT_EQ("rejected", record->state) << c.name;
    EXPECT_EQ(good, record->appliedRevision) << c.name;
    EXPECT_EQ(c.fault, record->rejection->fault) << c.name;
    EXPECT_EQ(c.line, record->rejection->line) << c.name;
    EXPECT_EQ(c.column, record->rejection->column) << c.name;
    // Only applied text reaches the cache, so it still holds the good document(2).
    EXPECT_EQ(document(2), cachedText()) << c.name;
  }
  // After three rejections in a row, a good value must still apply.
  const int64_t next = put(document(4));
  ASSERT_TRUE(events.waitFor(Event::Kind::kApplied, next));
  EXPECT_EQ(State::kApplied, source->status().state);
  EXPECT_TRUE(registeredAs("applied", next));
  EXPECT_EQ(document(4), cachedText());
}

// refresh() tries a refused value again: the address is free now.
TEST_F(EtcdSourceTest, RefreshTriesARefusedValueAgain) {
  // Kept in a unique_ptr so the address can be freed partway through the test.
  auto busy = std::make_unique<oxbow::testing::BusyPort>();
  const std::string address = busy->address().toString();
  put(document(1));
  auto source = start();
  ASSERT_TRUE(source);
  const int64_t revision = put(document(1, "  extra: " + address + "\n"));
  ASSERT_TRUE(events.waitFor(Event::Kind::kRejected, revision));
  // Frees the address; nothing changes until refresh() asks for the rejected revision again.
  busy.reset();
  source->refresh();
  ASSERT_TRUE(events.waitFor(Event::Kind::kApplied, revision));
  EXPECT_NE(std::string::npos, statusOf(source->configuration()).find(address));
  // A second refresh on the revision already applied reports kCurrent rather than applying it
  // again.
  source->refresh();
  EXPECT_TRUE(events.waitFor(Event::Kind::kCurrent, revision));
}

TEST_F(EtcdSourceTest, KeepsRunningWhenTheKeyIsDeletedOrEmpty) {
  const int64_t good = put(document(2));
  auto source = start();
  ASSERT_TRUE(source);
  const std::string running = statusOf(source->configuration());
  int64_t deleted = 0;
  EtcdError error;
  // `deleted` receives the revision of the deletion, which the kNoValue event must carry.
  ASSERT_TRUE(client->remove(kKey, &deleted, &error));
  std::optional<Event> event = events.waitFor(Event::Kind::kNoValue, deleted);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->deleted);
  EXPECT_EQ("the key was deleted at revision " + std::to_string(deleted) +
                "; revision " + std::to_string(good) + " keeps running",
            event->message);
  // An empty value is also kNoValue, but with deleted false, and the record carries a warning
  // instead of a rejection.
  const int64_t empty = put("");
  event = events.waitFor(Event::Kind::kNoValue, empty);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->deleted);
  EXPECT_EQ(running, statusOf(source->configuration()));
  EXPECT_EQ(good, source->status().record.appliedRevision);
  EXPECT_TRUE(waitUntil(
      [&] {
        std::optional<NodeRecord> r = registered();
        return r && r->warning == "the key is empty at revision " +
                                      std::to_string(empty) + "; revision " +
                                      std::to_string(good) + " keeps running";
      },
      seconds(10)));
  EXPECT_EQ(document(2), cachedText());
}

// Down for 10 s, the node sends about one request a second at most, and
// takes up the key again once the store is back.
TEST_F(EtcdSourceTest, FollowsTheStoreThroughARestart) {
  put(document(1));
  auto source = start();
  ASSERT_TRUE(source);
  // With the server stopped, the source must report kDisconnected and keep its configuration.
  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(events.waitFor(Event::Kind::kDisconnected));
  const uint64_t before = source->status().requests;
  // Over 10 s, between 2 and 10 requests bound the retry rate from both sides: it keeps trying,
  // but no faster than about one a second.
  std::this_thread::sleep_for(seconds(10));
  const uint64_t sent = source->status().requests - before;
  RecordProperty("requests_while_down", static_cast<int>(sent));
  EXPECT_LE(sent, 10u);
  EXPECT_GE(sent, 2u);
  EXPECT_EQ(State::kDisconnected, source->status().state);
  EXPECT_EQ(std::nullopt,
            events.waitFor(Event::Kind::kReconnected, 0, milliseconds(1)));

  ASSERT_TRUE(server.start());
  const int64_t next = put(document(2));
  // 15 s leaves room for the retry spacing seen above before the new value applies.
  ASSERT_TRUE(events.waitFor(Event::Kind::kApplied, next, seconds(15)));
  EXPECT_TRUE(events.waitFor(Event::Kind::kReconnected));
  EXPECT_TRUE(registeredAs("applied", next));
}

// etcd started again on an empty data directory counts its revisions from
// 1 again: the node follows it from there.
TEST_F(EtcdSourceTest, FollowsAStoreWhoseRevisionsWentBack) {
  // Twenty padding writes push `old` above any revision the emptied store reaches in two writes,
  // so ASSERT_LT(next, old) holds.
  for (int i = 0; i < 20; ++i) write("/pad", std::to_string(i));
  const int64_t old = put(document(1));
  auto source = start();
  ASSERT_TRUE(source);
  ASSERT_TRUE(server.restartEmpty());
  EtcdOptions restarted;
  restarted.endpoints = {server.endpoint()};
  // The fixture's client is rebuilt from the restarted server's endpoint so that put() writes to
  // the new store.
  client = EtcdClient::create(restarted, nullptr);
  ASSERT_TRUE(client);
  int64_t next = 0;
  for (int targets : {2, 3}) {
    next = put(document(targets));
    ASSERT_LT(next, old);
    EXPECT_TRUE(events.waitFor(Event::Kind::kApplied, next, seconds(15)))
        << targets;
  }
  EXPECT_NE(std::string::npos,
            statusOf(source->configuration()).find("\"t2\""));
  std::optional<Event> warning = events.waitFor(Event::Kind::kWarning);
  ASSERT_TRUE(warning);
  EXPECT_NE(std::string::npos,
            warning->message.find("etcd's revision went back from " +
                                  std::to_string(old) + " to "))
      << warning->message;
  EXPECT_TRUE(registeredAs("applied", next));
}

// What a hostile or unlucky store does, one step after the other: the node
// refuses what is no configuration (its record stays valid JSON), follows a
// key deleted and made again, reaches the last of a burst of writes, writes
// its record again when its lease is revoked, and follows the key after
// etcd was stopped (SIGSTOP) for longer than a call's bound.
TEST_F(EtcdSourceTest, FollowsTheKeyThroughWhatAHostileStoreDoes) {
  // A 2 s bound per call, shorter than the 5 s SIGSTOP step, so calls made during the pause time
  // out instead of hanging.
  options.etcd.timeout = milliseconds(2000);
  put(document(1));
  auto source = start();
  ASSERT_TRUE(source);
  int targets = 1;
  const auto applies = [&](int64_t revision) {
    return events.waitFor(Event::Kind::kApplied, revision, seconds(20))
        .has_value();
  };
  struct Step {
    const char* name;
    std::function<bool()> run;
  } steps[] = {
      {"binary garbage",
       [&] {
         const int64_t at =
             put(std::string("\xff\xfe\0garbage\x1b[31m\x80\n", 17));
         return events.waitFor(Event::Kind::kRejected, at).has_value() &&
                waitUntil(
                    [&] {
                      std::optional<NodeRecord> r = registered();
                      return r && r->rejection && r->rejection->revision == at;
                    },
                    seconds(10));
       }},
      {"invalid UTF-8 in a key",
       [&] {
         const int64_t at = put(document(1) + "\xc3\x28: 1\n");
         return events.waitFor(Event::Kind::kRejected, at).has_value() &&
                waitUntil(
                    [&] {
                      std::optional<NodeRecord> r = registered();
                      return r && r->rejection &&
                             r->rejection->revision == at &&
                             r->rejection->fault == "unknown_key";
                    },
                    seconds(10));
       }},
      {"deleted and made again",
       [&] {
         int64_t deleted = 0;
         EtcdError error;
         // ++targets makes each re-created value differ, so the final cache check can compare
         // against document(targets).
         return client->remove(kKey, &deleted, &error) &&
                events.waitFor(Event::Kind::kNoValue, deleted).has_value() &&
                applies(put(document(++targets)));
       }},
      {"a burst of 1,000 writes",
       [&] {
         int64_t last = 0;
         for (int i = 0; i < 1000; ++i) {
           // The trailing comment makes every write a new value; only the last revision must be
           // applied, not each one.
           last = put(document(2) + "# " + std::to_string(i) + "\n");
         }
         return applies(last);
       }},
      {"its lease revoked",
       [&] {
         std::optional<EtcdKeyValue> kv =
             read(nodeRecordPrefix(kKey) + "node-a");
         EtcdError error;
         // Revoking the record's lease drops the record; the source must notice within 5 s and
         // write it again within 10 s.
         return kv && client->revokeLease(kv->lease, &error) &&
                waitUntil([&] { return !registered(); }, seconds(5)) &&
                waitUntil([&] { return registered().has_value(); },
                          seconds(10));
       }},
      {"etcd stopped by SIGSTOP for 5 s",
       [&] {
         server.pause();
         std::this_thread::sleep_for(seconds(5));
         server.resume();
         return applies(put(document(++targets)));
       }},
  };
  // Steps run in order on the same source and store, and a failed step does not stop the later
  // ones.
  for (const Step& step : steps) {
    EXPECT_TRUE(step.run()) << step.name;
  }
  EXPECT_EQ(State::kApplied, source->status().state);
  // The cache follows the applied event.
  EXPECT_TRUE(
      waitUntil([&] { return cachedText() == document(targets); }, seconds(5)));
}

TEST_F(EtcdSourceTest, StartsFromTheCacheWhileTheStoreIsDownThenConverges) {
  const int64_t cached = put(document(2));
  start().reset();  // writes the cache, and deregisters
  const std::string text = cachedText();
  ASSERT_EQ(document(2), text);
  // The cache now holds revision `cached`, and the store is gone before the second start.
  ASSERT_TRUE(server.stop());

  auto source = start();
  ASSERT_TRUE(source);
  std::optional<Event> fromCache = events.waitFor(Event::Kind::kFromCache);
  ASSERT_TRUE(fromCache);
  EXPECT_EQ(cached, fromCache->revision);
  EXPECT_EQ(State::kFromCache, source->status().state);
  EXPECT_EQ(cached, source->status().record.appliedRevision);
  EXPECT_NE(std::string::npos,
            statusOf(source->configuration()).find("\"t1\""));

  ASSERT_TRUE(server.start());
  // Converges on the store's value; first the same one, then a new one.
  EXPECT_TRUE(waitUntil(
      [&] { return source->status().state == State::kApplied; }, seconds(15)));
  // Events collects from both sources, so the single kApplied is the first source's; converging on
  // the same revision emits none.
  EXPECT_EQ(1u, events.count(Event::Kind::kApplied));  // only the first run
  const int64_t next = put(document(3));
  EXPECT_TRUE(events.waitFor(Event::Kind::kApplied, next));
}

TEST_F(EtcdSourceTest, NoCacheAndNoStoreIsAClearErrorAfterABoundedWait) {
  ASSERT_TRUE(server.stop());
  // The source may wait 1.5 s for the store; the checks below allow 1.4 s to 5 s and expect the
  // endpoint and that bound in the error.
  options.startTimeout = milliseconds(1500);
  std::string error;
  const Clock::time_point begin = Clock::now();
  auto source = EtcdConfigurationSource::start(manager, options,
                                               events.listener(), &error);
  EXPECT_FALSE(source);
  EXPECT_GE(Clock::now() - begin, milliseconds(1400));
  EXPECT_LT(Clock::now() - begin, seconds(5));
  EXPECT_NE(std::string::npos, error.find(server.endpoint())) << error;
  EXPECT_NE(std::string::npos,
            error.find("; gave up after 1.5 s with no cache to run"))
      << error;
}

TEST_F(EtcdSourceTest, FailsOverToAnEndpointThatAnswers) {
  oxbow::testing::BusyPort silent;  // listens, never answers
  options.etcd.endpoints = {"http://" + silent.address().toString(),
                            server.endpoint()};
  // A 1 s per-call bound makes the silent first endpoint give way to the second soon enough.
  options.etcd.timeout = milliseconds(1000);
  const int64_t first = put(document(1));
  auto source = start();
  ASSERT_TRUE(source);
  EXPECT_EQ(first, source->status().record.appliedRevision);
  const int64_t second = put(document(2));
  EXPECT_TRUE(events.waitFor(Event::Kind::kApplied, second));
}

TEST_F(EtcdSourceTest, ACleanStopRemovesTheRecordAtOnce) {
  const int64_t first = put(document(1));
  auto source = start();
  ASSERT_TRUE(source);
  ASSERT_TRUE(registeredAs("applied", first));
  source.reset();
  // Checked at once, without waiting, since the destructor must remove the record before it
  // returns.
  EXPECT_FALSE(registered());
}

// A node given every member of a three-member cluster.
class EtcdClusterSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    options.key = kKey;
    options.node = "node-a";
    for (size_t i = 0; i < cluster.size(); ++i) {
      options.etcd.endpoints.push_back(cluster.endpoint(i));
    }
  }
  // Writes `value` through member i alone, trying again while the cluster
  // elects a leader: the revision written, or 0.
  int64_t putVia(size_t i, const std::string& value) {
    EtcdOptions etcd;
    etcd.endpoints = {cluster.endpoint(i)};
    std::string error;
    std::unique_ptr<EtcdClient> client = EtcdClient::create(etcd, &error);
    int64_t revision = 0;
    // Retries until a put succeeds, for up to 20 s; if none does, `revision` stays 0.
    waitUntil(
        [&] {
          EtcdError failure;
          return client->put(kKey, value, 0, &revision, &failure);
        },
        seconds(20));
    return revision;
  }
  std::unique_ptr<EtcdConfigurationSource> start() {
    return startSource(manager, options, &events);
  }

  oxbow::testing::EtcdCluster cluster;
  ConnectionManagerPtr manager = ConnectionManager::create();
  EtcdSourceOptions options;
  Events events;
};

// The leader hands over, or stops: a value written through another member
// is applied within a bound.  Each member leads and stops in turn, so one
// of the stops is that of the member the node talks to.
TEST_F(EtcdClusterSourceTest, FollowsTheKeyThroughAChangeOfLeader) {
  ASSERT_NE(0, putVia(0, document(1)));
  auto source = start();
  ASSERT_TRUE(source);
  int targets = 1;
  // Indexed by the bool `stop`: [0] after moveLeader, [1] after stopping the member.
  milliseconds slowest[2] = {};  // after a hand-over, after a stop
  for (size_t leader = 0; leader < cluster.size(); ++leader) {
    // The next member wraps around: with three members, leader 2 writes through member 0.
    const size_t other = (leader + 1) % cluster.size();
    for (const bool stop : {false, true}) {
      // For each member, it first takes the lead (stop false), then is stopped while leading (stop
      // true), and is started again below.
      if (stop) {
        ASSERT_TRUE(cluster.stop(leader));
      } else {
        ASSERT_TRUE(cluster.moveLeader(leader)) << leader;
      }
      const int64_t next = putVia(other, document(++targets));
      ASSERT_NE(0, next) << leader;
      const Clock::time_point written = Clock::now();
      EXPECT_TRUE(events.waitFor(Event::Kind::kApplied, next, seconds(15)))
          << "member " << leader << (stop ? " stopped" : " leads");
      slowest[stop] = std::max(
          slowest[stop],
          std::chrono::duration_cast<milliseconds>(Clock::now() - written));
    }
    ASSERT_TRUE(cluster.start(leader));
  }
  EXPECT_EQ(State::kApplied, source->status().state);
  RecordProperty("slowest_ms_after_a_hand_over",
                 static_cast<int>(slowest[0].count()));
  RecordProperty("slowest_ms_after_a_stop",
                 static_cast<int>(slowest[1].count()));
}

// A node whose first endpoint is down bootstraps from the others.
TEST_F(EtcdClusterSourceTest, StartsWithAnyOneMemberDown) {
  int64_t current = putVia(0, document(1));
  ASSERT_NE(0, current);
  const std::vector<std::string> all = options.etcd.endpoints;
  for (size_t down = 0; down < cluster.size(); ++down) {
    ASSERT_TRUE(cluster.stop(down));
    options.etcd.endpoints = all;
    // Puts the stopped member first, e.g. down = 2 gives endpoints 2, 1, 0, so each start has to
    // skip a dead first endpoint.
    std::swap(options.etcd.endpoints[0], options.etcd.endpoints[down]);
    const Clock::time_point begin = Clock::now();
    auto source = start();
    ASSERT_TRUE(source) << down;
    EXPECT_LT(Clock::now() - begin, seconds(5)) << down;
    EXPECT_EQ(current, source->status().record.appliedRevision) << down;
    // Written through the next member, which is up; document(2 + down) differs each round, so
    // every write is a new value.
    current = putVia((down + 1) % cluster.size(), document(2 + down));
    EXPECT_TRUE(events.waitFor(Event::Kind::kApplied, current)) << down;
    source.reset();
    ASSERT_TRUE(cluster.start(down));
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
