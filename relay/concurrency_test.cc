// Status requests racing changes and destruction of their configuration.
//
// Client threads fetch "/status" from live management interfaces while the
// main thread adds to the configuration, fills it through the reader, or
// destroys it.  Every loop is bounded by a count and a deadline.  Run under
// ThreadSanitizer as well.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/mutex.h"
#include "platform/common/testing/addresses.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::address;
using ::oxbow::testing::loopback;

using Clock = std::chrono::steady_clock;

constexpr int kClientsPerInterface = 3;
constexpr int kMaxRequestsPerClient = 2000;
constexpr auto kDeadline = std::chrono::seconds(15);

// What one parsed status document says about the TCP targets.
struct TcpView {
  int engineCount = 0;  // tcp_target_count, the engine's own figure
  int listed = 0;       // entries under tcp_targets
  int unresolved = 0;   // entries the engine did not know (null)
};

// Parses a document; false with *error set when it is not a full one.
bool readDocument(const std::string& body, TcpView* view, std::string* error) {
  try {
    YAML::Node root = YAML::Load(body);
    if (!root.IsMap() || !root["query_seconds"]) {
      *error = "not a whole document: " + body.substr(0, 200);
      return false;
    }
    view->engineCount = root["tcp_target_count"].as<int>();
    for (const auto& entry : root["tcp_targets"]) {
      ++view->listed;
      if (entry.second.IsNull()) ++view->unresolved;
    }
    return true;
  } catch (const YAML::Exception& e) {
    *error = std::string("unparsable document: ") + e.what();
    return false;
  }
}

// Threads that fetch "/status" over keep-alive connections until told to
// stop, until their count or the deadline runs out, or (when
// stopOnFailure) until a request fails.
class StatusClients {
 public:
  // Collected when the threads have been joined.
  struct Report {
    std::vector<std::string> faults;
    int documents = 0;
    int failuresAfterDestruction = 0;
    int maxListed = 0;
    std::set<int> listedCounts;  // every tcp_targets size seen
  };

  // With `waitForServer`, refused connections before the first document
  // are retried: the interface may not exist yet.
  StatusClients(uint16_t port, int count, const std::atomic<bool>* destroying,
                bool waitForServer = false)
      : destroying_(destroying),
        waitForServer_(waitForServer),
        running_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] { run(port); });
    }
  }
  ~StatusClients() { join(); }

  // Waits until the clients together have read `n` documents, or until
  // the deadline.
  void awaitDocuments(int n) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end && documents_.load() < n && running_.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int documents() const { return documents_.load(); }

  // Stops the clients and reports.
  Report stopAndJoin() {
    stop_ = true;
    return finish();
  }

  // Lets the clients run to their own end (a failed request, their count
  // or the deadline) and reports.
  Report finish() {
    join();
    MutexLock lock(&mutex_);
    return report_;
  }

 private:
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  void run(uint16_t port) {
    ::oxbow::testing::HttpClient client(loopback(port),
                                        std::chrono::seconds(10));
    Report mine;
    int previousListed = 0;
    const auto end = Clock::now() + kDeadline;
    for (int i = 0; i < kMaxRequestsPerClient && !stop_ && Clock::now() < end;
         ++i) {
      const bool destructionBegan = destroying_ && destroying_->load();
      std::optional<::oxbow::testing::HttpReply> result = client.get("/status");
      // Until the first document the server may not exist yet.  Once it
      // does, connections wait until its handlers are in place, so any
      // other answer (a 404 above all) is a fault.
      if (waitForServer_ && mine.documents == 0 && client.connectFailed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!check(result, client.error(), destructionBegan, &previousListed,
                 &mine)) {
        break;
      }
      ++documents_;
    }
    --running_;
    MutexLock lock(&mutex_);
    report_.faults.insert(report_.faults.end(), mine.faults.begin(),
                          mine.faults.end());
    report_.documents += mine.documents;
    report_.failuresAfterDestruction += mine.failuresAfterDestruction;
    report_.maxListed = std::max(report_.maxListed, mine.maxListed);
    report_.listedCounts.insert(mine.listedCounts.begin(),
                                mine.listedCounts.end());
  }

  // Judges one response; false when this client should stop.  A request
  // that began after destruction began may fail or be refused (503).
  bool check(const std::optional<::oxbow::testing::HttpReply>& result,
             const std::string& failure, bool destructionBegan,
             int* previousListed, Report* mine) {
    const bool late = destructionBegan || (destroying_ && destroying_->load());
    if (!result || (late && result->status == 503)) {
      if (late) {
        ++mine->failuresAfterDestruction;
      } else {
        mine->faults.push_back("request failed before destruction: " + failure);
      }
      return false;
    }
    if (result->status != 200) {
      mine->faults.push_back("status " + std::to_string(result->status));
      return false;
    }
    TcpView view;
    std::string error;
    if (!readDocument(result->body, &view, &error)) {
      mine->faults.push_back(error);
      return false;
    }
    // Targets only ever come: each document lists at least as many as the
    // one before; the engine knows every listed one.
    if (view.listed < *previousListed || view.unresolved != 0 ||
        view.engineCount < view.listed) {
      mine->faults.push_back(
          "inconsistent document: listed " + std::to_string(view.listed) +
          " after " + std::to_string(*previousListed) + ", engine count " +
          std::to_string(view.engineCount) + ", unresolved " +
          std::to_string(view.unresolved));
    }
    *previousListed = view.listed;
    mine->maxListed = std::max(mine->maxListed, view.listed);
    mine->listedCounts.insert(view.listed);
    ++mine->documents;
    return true;
  }

  const std::atomic<bool>* destroying_;
  const bool waitForServer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> documents_{0};
  std::atomic<int> running_{0};
  Mutex mutex_;
  Report report_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_;
};

void expectNoFaults(const StatusClients::Report& report) {
  for (const std::string& fault : report.faults) ADD_FAILURE() << fault;
}

TEST(StatusConcurrencyTest, ServesWhileTargetsAreAdded) {
  auto manager = ConnectionManager::create();
  auto configuration = std::make_shared<RelayConfiguration>(manager);
  ASSERT_TRUE(configuration->addManagementInterface(loopback(0)));
  const uint16_t port =
      configuration->getManagementInterfaceAddresses().at(0).port();

  constexpr int kTargets = 300;
  StatusClients clients(port, kClientsPerInterface, nullptr);
  clients.awaitDocuments(kClientsPerInterface);
  RelayPortPtr relayPort = configuration->getAnyRelayPort();
  ASSERT_TRUE(relayPort);
  for (int i = 0; i < kTargets; ++i) {
    const std::string name = "target-" + std::to_string(i);
    ASSERT_TRUE(configuration->addTcpTarget(name, address("10.0.0.1:80")));
    ASSERT_TRUE(configuration->addUdpTarget(name, address("10.0.0.2:53"),
                                            Duration::seconds(5)));
    if (i % 10 == 0) {
      ASSERT_TRUE(configuration->addThruTarget(i % 20 == 0, name + ".*", "r",
                                               {}, relayPort));
      // Pause for a document begun part-way through (one per client may
      // already be in flight).
      clients.awaitDocuments(clients.documents() + kClientsPerInterface + 1);
    }
  }
  // A few documents begun after the last change (one per client may still
  // have been in flight).
  clients.awaitDocuments(clients.documents() + 2 * kClientsPerInterface);
  StatusClients::Report report = clients.stopAndJoin();
  expectNoFaults(report);
  EXPECT_EQ(kTargets, report.maxListed);
  EXPECT_GE(report.listedCounts.size(), size_t{kTargets / 10});
  EXPECT_EQ(0, report.failuresAfterDestruction);
}

// A port that was free a moment ago.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SocketAddress any = loopback(0);
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  bool ok = bind(fd, any.sockaddrPtr(), any.sockaddrLength()) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  close(fd);
  return ok ? SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound),
                                          length)
                  .port()
            : 0;
}

// The reader creates the management interface before it reads the targets,
// so status requests are served while it fills the configuration.
TEST(StatusConcurrencyTest, ServesWhileTheReaderFillsTheConfiguration) {
  const uint16_t port = freePort();
  ASSERT_NE(0, port);
  constexpr int kTargets = 3000;
  std::string text =
      "management_interfaces: [\"127.0.0.1:" + std::to_string(port) +
      "\"]\ntcp_targets:\n";
  for (int i = 0; i < kTargets; ++i) {
    text += "  t" + std::to_string(i) + ": 10.0.0.1:80\n";
  }
  auto manager = ConnectionManager::create();
  StatusClients clients(port, kClientsPerInterface, nullptr,
                        /*waitForServer=*/true);
  RelayConfigurationConstPtr configuration =
      parseRelayConfiguration(manager, text);
  ASSERT_TRUE(configuration);
  clients.awaitDocuments(clients.documents() + kClientsPerInterface + 1);
  StatusClients::Report report = clients.stopAndJoin();
  expectNoFaults(report);
  EXPECT_EQ(kTargets, report.maxListed);
  // Documents taken part-way through are likely, not certain.
  RecordProperty("distinct_target_counts",
                 static_cast<int>(report.listedCounts.size()));
}

// Destroying the configuration stops its interfaces before any target goes:
// a request is answered in full, or fails once destruction has begun.
TEST(StatusConcurrencyTest, ServesWhileTheConfigurationIsDestroyed) {
  auto manager = ConnectionManager::create();
  auto configuration = std::make_shared<RelayConfiguration>(manager);
  ASSERT_TRUE(configuration->addManagementInterface(loopback(0)));
  ASSERT_TRUE(configuration->addManagementInterface(loopback(0)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(configuration->addTcpTarget("t" + std::to_string(i),
                                            address("10.0.0.1:80")));
  }
  std::vector<SocketAddress> addresses =
      configuration->getManagementInterfaceAddresses();
  ASSERT_EQ(2u, addresses.size());

  std::atomic<bool> destroying{false};
  StatusClients first(addresses[0].port(), kClientsPerInterface, &destroying);
  StatusClients second(addresses[1].port(), kClientsPerInterface, &destroying);
  first.awaitDocuments(2 * kClientsPerInterface);
  second.awaitDocuments(2 * kClientsPerInterface);
  destroying = true;
  configuration.reset();  // the last reference
  EXPECT_EQ(0u, manager->tcpTargetCount());

  for (StatusClients* clients : {&first, &second}) {
    StatusClients::Report report = clients->finish();
    expectNoFaults(report);
    EXPECT_GE(report.documents, 2 * kClientsPerInterface);
    EXPECT_EQ(100, report.maxListed);
    // Every client ran until its server was gone.
    EXPECT_EQ(kClientsPerInterface, report.failuresAfterDestruction);
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
