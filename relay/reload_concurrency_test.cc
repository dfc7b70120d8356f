// Reloads racing clients: connections to unchanged ports and interfaces,
// lookups of targets, and status documents.  Every loop is bounded by a
// count and a deadline.  Run under ThreadSanitizer as well.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/mutex.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/busy_port.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "relay/relay_configuration.h"
#include "relay/testing/status.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using ::oxbow::testing::BusyPort;
using ::oxbow::testing::HttpClient;
using ::oxbow::testing::statusOf;
using ::oxbow::testing::withoutQueryTimes;

#if defined(__SANITIZE_THREAD__)
constexpr int kLoadTargets = 4000;
#else
constexpr int kLoadTargets = 40000;
#endif
constexpr auto kDeadline = std::chrono::seconds(60);

// Faults seen by client threads, reported by the test thread.
class Faults {
 public:
  void add(const std::string& fault) {
    MutexLock lock(&mutex_);
    if (faults_.size() < 20) faults_.push_back(fault);
  }
  void expectNone() {
    MutexLock lock(&mutex_);
    for (const std::string& fault : faults_) ADD_FAILURE() << fault;
  }

 private:
  Mutex mutex_;
  std::vector<std::string> faults_ GUARDED_BY(mutex_);
};

// Threads that run `step` until stopped, the deadline, or `limit` steps.
class Loop {
 public:
  Loop(int limit, std::function<void()> step)
      : thread_([this, limit, step] {
          const auto end = Clock::now() + kDeadline;
          for (int i = 0; i < limit && !stop_ && Clock::now() < end; ++i) {
            step();
            ++count_;
          }
        }) {}
  ~Loop() { stop(); }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return count_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// True when a TCP connection to `address` is accepted by the kernel.
bool connects(const SocketAddress& address) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, address.sockaddrPtr(), address.sockaddrLength()) == 0;
  ::close(fd);
  return ok;
}

RelayPortPtr portOf(const RelayConfigurationConstPtr& config,
                    const std::string& name) {
  return std::const_pointer_cast<RelayConfiguration>(config)->getRelayPort(
      name);
}

std::string fileWith(const std::string& hostName, const std::string& web,
                     int targets) {
  std::string text = "host_name: " + hostName +
                     "\n"
                     "relay_ports: {main: 127.0.0.1:0, backup: 127.0.0.1:0}\n"
                     "management_interfaces: [127.0.0.1:0]\n"
                     "tcp_targets:\n  db: 10.0.0.5:5432\n  web: " +
                     web + "\n";
  for (int i = 0; i < targets; ++i) {
    text += "  t" + std::to_string(i) + ": 10.0.1.1:80\n";
  }
  return text;
}

// Across reloads alternating between two files and a bad one: unchanged
// ports and the interface always accept, unchanged targets are always
// found, a changed one is old or new, and every status document is one of
// the two configurations, whole.
TEST(ReloadConcurrencyTest, NothingUnchangedGoesMissingAcrossReloads) {
  BusyPort busy;
  ASSERT_TRUE(busy.ok());
  const std::string first = fileWith("relay-a", "10.0.0.8:80", 200);
  const std::string second = fileWith("relay-b", "10.0.0.9:80", 200);
  // Rejected after its ports were taken over: a new one's address is busy.
  const std::string bad = second +
                          "tcp_forwards: [{from: " + busy.address().toString() +
                          ", to: web@10.0.0.9:80}]\n";

  auto manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = parseRelayConfiguration(manager, first);
  ASSERT_TRUE(live);
  const RelayPortPtr main = portOf(live, "main");
  const RelayPortPtr backup = portOf(live, "backup");
  const SocketAddress interface = live->getManagementInterfaceAddresses().at(0);
  std::set<std::string> documents = {statusOf(live)};
  live = reloadRelayConfiguration(live, second);
  ASSERT_TRUE(live);
  documents.insert(statusOf(live));
  ASSERT_EQ(2u, documents.size());

  Faults faults;
  // Relay ports never accept, so their backlog fills: a few thousand
  // connections at the most.
  Loop connecting(1500, [&] {
    for (const SocketAddress& address :
         {main->getBoundAddress(), backup->getBoundAddress(), interface}) {
      if (!connects(address)) faults.add("refused: " + address.toString());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Loop looking(1000000, [&] {
    SocketAddress address;
    if (!manager->getTcpTarget("db", &address) ||
        address.toString() != "10.0.0.5:5432") {
      faults.add("db missing or changed");
    }
    if (!manager->getTcpTarget("t199", &address)) faults.add("t199 missing");
    if (!manager->getTcpTarget("web", &address) ||
        (address.toString() != "10.0.0.8:80" &&
         address.toString() != "10.0.0.9:80")) {
      faults.add("web missing or neither value: " + address.toString());
    }
  });
  // One keep-alive connection: the interface keeps it across reloads.
  HttpClient client(interface, std::chrono::seconds(10));
  Loop fetching(100000, [&] {
    std::optional<testing::HttpReply> page = client.get("/status");
    if (!page || page->status != 200) {
      faults.add("status page: " + client.error());
    } else if (documents.count(withoutQueryTimes(page->body)) == 0) {
      faults.add("a document of neither configuration:\n" + page->body);
    }
  });

  const std::string* cycle[] = {&bad, &first, &second};
  for (int i = 0; i < 100; ++i) {
    const std::string& text = *cycle[i % 3];
    RelayConfigurationConstPtr next = reloadRelayConfiguration(live, text);
    ASSERT_EQ(&text != &bad, next != nullptr) << "reload " << i;
    if (next) live = next;
  }
  EXPECT_GT(connecting.stop(), 0);
  EXPECT_GT(looking.stop(), 0);
  EXPECT_GT(fetching.stop(), 0);
  faults.expectNone();
  EXPECT_EQ(main, portOf(live, "main"));
  EXPECT_EQ(backup, portOf(live, "backup"));
}

// Several clients load "/status" of a large configuration; a full read and
// a reload still complete (their times are the benchmark's business).
TEST(ReloadConcurrencyTest, ReadAndReloadCompleteUnderStatusLoad) {
  const std::string text = fileWith("relay-a", "10.0.0.8:80", kLoadTargets);
  auto manager = ConnectionManager::create();
  RelayConfigurationConstPtr live = parseRelayConfiguration(manager, text);
  ASSERT_TRUE(live);
  const SocketAddress interface = live->getManagementInterfaceAddresses().at(0);
  Faults faults;
  std::vector<std::unique_ptr<HttpClient>> connections;
  std::vector<std::unique_ptr<Loop>> clients;
  for (int i = 0; i < 4; ++i) {
    connections.push_back(
        std::make_unique<HttpClient>(interface, std::chrono::seconds(30)));
    HttpClient* connection = connections.back().get();
    clients.push_back(std::make_unique<Loop>(100000, [&faults, connection] {
      std::optional<testing::HttpReply> page = connection->get("/status");
      if (!page || page->status != 200) {
        faults.add("status page: " + connection->error());
      }
    }));
  }
  // The reload reads the whole file while the clients keep the status
  // document busy, and then switches; then back again.
  ReloadSummary summary;
  RelayConfigurationConstPtr next = reloadRelayConfiguration(
      live, fileWith("relay-a", "10.0.0.9:80", kLoadTargets), &summary);
  ASSERT_TRUE(next);
  EXPECT_EQ(1u, summary.changed);
  // The targets, db, two ports, the interface and the host name.
  EXPECT_EQ(static_cast<size_t>(kLoadTargets) + 5, summary.unchanged);
  live = reloadRelayConfiguration(next, text);
  ASSERT_TRUE(live);
  for (auto& client : clients) EXPECT_GT(client->stop(), 0);
  faults.expectNone();
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
