// Reloading a large configuration with one target changed, against reading
// the same file fresh; and "/status" throughput with and without reloads.
//
//   reload_bench [ROUNDS]
//
// On a dry-run manager, one file of 100,000 tcp_targets and 50,000
// udp_targets, in interleaved rounds (median of ROUNDS, default 9):
//   fresh   parseRelayConfiguration on a new manager
//   reload  reloadRelayConfiguration of the live configuration, one target
//           changed (alternating between two files)
//   read    a reload rejected at the file's last entry: everything read and
//           staged, nothing switched; reload - read is the time spent
//           outside reading the document (diff, switch, release)
// Then, on a live manager with a management interface and 1,000 targets,
// "/status" requests per second from two client threads for 3 s without
// reloads and 3 s during a reload loop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/logging.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace {

using oxbow::relay::ConnectionManager;
using oxbow::relay::RelayConfiguration;
using oxbow::relay::RelayConfigurationConstPtr;
using Clock = std::chrono::steady_clock;

// 100,000 TCP and 50,000 UDP targets; `web` is the TCP target's address
// that differs between the two files; `last` names the last UDP target.
std::string document(int tcpTargets, int udpTargets, const char* web,
                     const char* last = "udp999999") {
  std::string out = "management_interfaces: []\ntcp_targets:\n";
  out.reserve(8 << 20);
  char line[128];
  std::snprintf(line, sizeof(line), "  tcp000000: %s\n", web);
  out += line;
  for (int i = 1; i < tcpTargets; ++i) {
    std::snprintf(line, sizeof(line), "  tcp%06d: 10.0.%d.%d:%d\n", i,
                  (i >> 8) & 0xff, i & 0xff, 1024 + i % 60000);
    out += line;
  }
  out += "udp_targets:\n";
  for (int i = 0; i < udpTargets; ++i) {
    std::snprintf(line, sizeof(line),
                  "  udp%06d: {target: 10.1.%d.%d:%d, timeout: %ds}\n", i,
                  (i >> 8) & 0xff, i & 0xff, 1024 + i % 60000, 1 + i % 600);
    out += line;
  }
  std::snprintf(line, sizeof(line),
                "  %s: {target: 10.2.0.1:53, timeout: 5s}\n", last);
  out += line;
  return out;
}

template <typename F>
double millisecondsOf(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void compareWithFreshRead(int rounds) {
  const std::string first = document(100000, 50000, "10.9.0.1:80");
  const std::string second = document(100000, 50000, "10.9.0.2:80");
  const std::string rejected =
      document(100000, 50000, "10.9.0.1:80", "zzz-held-elsewhere");
  auto manager = ConnectionManager::createDryRun();
  RelayConfigurationConstPtr live =
      oxbow::relay::parseRelayConfiguration(manager, first);
  // Holds the name that the rejected file's last entry asks for.
  auto other = std::make_shared<RelayConfiguration>(manager);
  other->addUdpTarget("zzz-held-elsewhere", oxbow::SocketAddress::ipV4(1, 1),
                      oxbow::Duration::seconds(1));
  std::vector<double> fresh, reload, read;
  for (int i = 0; i < rounds; ++i) {
    RelayConfigurationConstPtr config;
    fresh.push_back(millisecondsOf([&] {
      config = oxbow::relay::parseRelayConfiguration(
          ConnectionManager::createDryRun(), first);
    }));
    if (!config) std::abort();
    config.reset();  // withdrawing every target is not part of the read
    reload.push_back(millisecondsOf([&] {
      live =
          oxbow::relay::reloadRelayConfiguration(live, i % 2 ? first : second);
      if (!live) std::abort();
    }));
    read.push_back(millisecondsOf([&] {
      if (oxbow::relay::reloadRelayConfiguration(live, rejected)) std::abort();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double f = median(fresh), r = median(reload), d = median(read);
  std::printf("150,000 targets, one changed, medians of %d rounds:\n", rounds);
  std::printf("  fresh read %.1f ms, reload %.1f ms, reading alone %.1f ms\n",
              f, r, d);
  std::printf("  reload / fresh read:               %.3f (goal <= 1.1)\n",
              r / f);
  std::printf("  (reload - reading) / fresh read:   %.3f (goal <= 0.05)\n",
              std::max(0.0, r - d) / f);
}

// Requests answered by two client threads within `seconds`.
int statusRequests(const oxbow::SocketAddress& address, int seconds) {
  std::atomic<int> answered{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      oxbow::testing::HttpClient client(address);
      while (Clock::now() < end) {
        std::optional<oxbow::testing::HttpReply> reply = client.get("/status");
        if (reply && reply->status == 200) ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return answered;
}

void compareStatusThroughput() {
  std::string first = document(1000, 0, "10.9.0.1:80");
  std::string second = document(1000, 0, "10.9.0.2:80");
  first.replace(0, 25, "management_interfaces: [127.0.0.1:0]");
  second.replace(0, 25, "management_interfaces: [127.0.0.1:0]");
  RelayConfigurationConstPtr live =
      oxbow::relay::parseRelayConfiguration(ConnectionManager::create(), first);
  if (!live) std::abort();
  const oxbow::SocketAddress address =
      live->getManagementInterfaceAddresses().at(0);
  const int quiet = statusRequests(address, 3);
  std::atomic<bool> stop{false};
  int reloads = 0;
  std::thread reloader([&] {
    while (!stop) {
      live = oxbow::relay::reloadRelayConfiguration(
          live, reloads % 2 ? first : second);
      if (!live) std::abort();
      ++reloads;
    }
  });
  const int busy = statusRequests(address, 3);
  stop = true;
  reloader.join();
  std::printf("\"/status\" of 1,000 targets, 2 clients, 3 s each:\n");
  std::printf(
      "  %.0f requests/s without reloads, %.0f during %d reloads: "
      "ratio %.2f\n",
      quiet / 3.0, busy / 3.0, reloads, static_cast<double>(busy) / quiet);
}

}  // namespace

int main(int argc, char** argv) {
  oxbow::setDefaultLogThreshold(3);  // the rejected reloads' lines
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  compareWithFreshRead(std::max(rounds, 1));
  compareStatusThroughput();
  return 0;
}
