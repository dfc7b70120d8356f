// A fleet fed from etcd against one node's SIGHUP reload, and what a node
// costs the store.
//
//   fleet_bench RELAY_CONFIG [PUBLISHES [IDLE_SECONDS [DOWN_SECONDS
//               [NODES]]]]
//
// Starts a real etcd on free loopback ports, NODES (default five)
// `RELAY_CONFIG serve --etcd` nodes (each with a cache) watching one key that holds a
// 1,000-target document (a relay port and a management interface each, on
// port 0), and one `RELAY_CONFIG serve FILE` node of the same document.
// Then PUBLISHES rounds (default 20) a second apart, each changing one
// target:
//   etcd    the new text written under the key (as publish writes it, after
//           its check), timed from the write's answer to the last node's
//           "reloaded KEY@REVISION" line
//   sighup  the same text written to the file (and renamed into place),
//           timed from SIGHUP to the node's "reloaded" line (the node runs
//           with --settle-time 0s: a renamed file needs no settling)
//   floor   NODES more file nodes of that file, sent SIGHUP at once, timed
//           to the last one's "reloaded" line: what NODES reloads cost on
//           this machine's cores with no store in the way
// and prints the medians and the worst, and etcd's time as a ratio to the
// SIGHUP reload's median (goal: at most 3), beside the floor's ratio.  Last,
// the requests one node (the library's source, in this process) sends to the
// store in IDLE_SECONDS (default 60) of quiet and DOWN_SECONDS (default 60)
// with etcd stopped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fleet/etcd_client.h"
#include "fleet/etcd_source.h"
#include "fleet/testing/etcd_server.h"
#include "platform/relay/connection_manager.h"

extern char** environ;

namespace {

using oxbow::relay::EtcdClient;
using oxbow::relay::EtcdConfigurationSource;
using oxbow::relay::EtcdError;
using oxbow::relay::EtcdOptions;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "/bench/relay";

// 1,000 TCP targets; round `round` changes the first one's port.
std::string document(int round) {
  std::string out =
      "relay_ports:\n  main: 127.0.0.1:0\nmanagement_interfaces:\n"
      "  - 127.0.0.1:0\ntcp_targets:\n";
  char line[64];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(line, sizeof(line), "  t%04d: 10.0.%d.%d:%d\n", i, i / 250,
                  i % 250, i == 0 ? 20000 + round : 1024 + i);
    out += line;
  }
  return out;
}

// A child whose standard output comes through a pipe, line by line.
struct Child {
  pid_t pid = 0;
  int out = -1;
  std::string pending;
};

Child spawn(const std::vector<std::string>& argv, const std::string& errLog) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(),
                  environ) != 0) {
    std::fprintf(stderr, "fleet_bench: cannot run %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

// Waits up to `timeout` until every child in `children` printed a line
// holding `text`; the time each one did (empty when one did not).
std::vector<Clock::time_point> waitForLines(std::vector<Child*> children,
                                            const std::string& text,
                                            std::chrono::seconds timeout) {
  std::vector<Clock::time_point> seen(children.size());
  std::vector<bool> done(children.size(), false);
  size_t left = children.size();
  const Clock::time_point deadline = Clock::now() + timeout;
  while (left > 0 && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (Child* c : children) fds.push_back({c->out, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < children.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t n = ::read(children[i]->out, buffer, sizeof(buffer));
      if (n <= 0) continue;
      std::string& pending = children[i]->pending;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!done[i] && line.find(text) != std::string::npos) {
          done[i] = true;
          seen[i] = now;
          --left;
        }
      }
    }
  }
  return left == 0 ? seen : std::vector<Clock::time_point>();
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeAtomically(const std::string& path, const std::string& text) {
  std::ofstream(path + ".new", std::ios::binary) << text;
  std::rename((path + ".new").c_str(), path.c_str());
}

// The requests the library's source sends in `seconds`.
uint64_t requestsDuring(EtcdConfigurationSource& source, int seconds) {
  const uint64_t before = source.status().requests;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return source.status().requests - before;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: fleet_bench RELAY_CONFIG [PUBLISHES [IDLE_SECONDS "
                 "[DOWN_SECONDS [NODES]]]]\n");
    return 2;
  }
  const std::string tool = argv[1];
  const int publishes = argc > 2 ? std::atoi(argv[2]) : 20;
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const int downSeconds = argc > 4 ? std::atoi(argv[4]) : 60;
  const int nodeCount = argc > 5 ? std::atoi(argv[5]) : 5;
  oxbow::testing::EtcdServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "fleet_bench: %s\n", server.error().c_str());
    return 1;
  }
  oxbow::testing::TemporaryDirectory dir;
  EtcdOptions options;
  options.endpoints = {server.endpoint()};
  std::string error;
  std::unique_ptr<EtcdClient> client = EtcdClient::create(options, &error);
  int64_t revision = 0;
  EtcdError failure;
  if (!client->put(kKey, document(0), 0, &revision, &failure)) {
    std::fprintf(stderr, "fleet_bench: %s\n", failure.message.c_str());
    return 1;
  }
  const std::string file = dir.path() + "/relay.yaml";
  writeAtomically(file, document(0));

  std::vector<Child> nodes(nodeCount);
  std::vector<Child*> fleet;
  for (int i = 0; i < nodeCount; ++i) {
    // With a cache, as a node is deployed.
    nodes[i] = spawn({tool, "serve", "--etcd", server.endpoint(), "--key", kKey,
                      "--node", "bench-" + std::to_string(i), "--cache",
                      dir.path() + "/bench-" + std::to_string(i) + ".cache"},
                     dir.path() + "/node.err");
    fleet.push_back(&nodes[i]);
  }
  // The file is renamed into place before each SIGHUP: read at once, not
  // after the settle time that guards against a file written in place.
  Child single = spawn({tool, "serve", "--settle-time", "0s", file},
                       dir.path() + "/file.err");
  std::vector<Child> files(nodeCount);
  std::vector<Child*> floor;
  for (int i = 0; i < nodeCount; ++i) {
    files[i] = spawn({tool, "serve", "--settle-time", "0s", file},
                     dir.path() + "/file.err");
    floor.push_back(&files[i]);
  }
  const std::string first =
      "serving " + std::string(kKey) + "@" + std::to_string(revision) + " ";
  if (waitForLines(fleet, first, std::chrono::seconds(60)).empty() ||
      waitForLines({&single}, "http://", std::chrono::seconds(60)).empty() ||
      waitForLines(floor, "http://", std::chrono::seconds(60)).empty()) {
    std::fprintf(stderr, "fleet_bench: the nodes did not start (see %s)\n",
                 dir.path().c_str());
    return 1;
  }

  std::vector<double> etcdAll, etcdEach, sighup, sighupAll;
  for (int round = 1; round <= publishes; ++round) {
    // Rounds a second apart, as deploys are: each node's record of the
    // last one (written within half a second) is in, and the fleet idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string text = document(round);
    if (!client->put(kKey, text, 0, &revision, &failure)) {
      std::fprintf(stderr, "fleet_bench: %s\n", failure.message.c_str());
      return 1;
    }
    const Clock::time_point published = Clock::now();
    const std::vector<Clock::time_point> applied = waitForLines(
        fleet,
        "reloaded " + std::string(kKey) + "@" + std::to_string(revision) + " ",
        std::chrono::seconds(30));
    if (applied.empty()) {
      std::fprintf(stderr, "fleet_bench: round %d not applied\n", round);
      return 1;
    }
    for (const Clock::time_point& t : applied) {
      etcdEach.push_back(millisecondsBetween(published, t));
    }
    etcdAll.push_back(millisecondsBetween(
        published, *std::max_element(applied.begin(), applied.end())));

    writeAtomically(file, text);
    const Clock::time_point signaled = Clock::now();
    ::kill(single.pid, SIGHUP);
    const std::vector<Clock::time_point> reloaded =
        waitForLines({&single}, "reloaded", std::chrono::seconds(30));
    if (reloaded.empty()) {
      std::fprintf(stderr, "fleet_bench: round %d not reloaded\n", round);
      return 1;
    }
    sighup.push_back(millisecondsBetween(signaled, reloaded[0]));

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point together = Clock::now();
    for (Child* c : floor) ::kill(c->pid, SIGHUP);
    const std::vector<Clock::time_point> all =
        waitForLines(floor, "reloaded", std::chrono::seconds(30));
    if (all.empty()) {
      std::fprintf(stderr, "fleet_bench: round %d not reloaded by all\n",
                   round);
      return 1;
    }
    sighupAll.push_back(millisecondsBetween(
        together, *std::max_element(all.begin(), all.end())));
  }
  for (Child& c : nodes) ::kill(c.pid, SIGTERM);
  for (Child& c : files) ::kill(c.pid, SIGTERM);
  ::kill(single.pid, SIGTERM);
  for (Child& c : nodes) ::waitpid(c.pid, nullptr, 0);
  for (Child& c : files) ::waitpid(c.pid, nullptr, 0);
  ::waitpid(single.pid, nullptr, 0);

  const double reference = median(sighup);
  std::printf("%d publishes of a 1,000-target document, %d nodes\n", publishes,
              nodeCount);
  std::printf(
      "  SIGHUP reload of one node:     median %7.1f ms, worst %7.1f ms\n",
      reference, *std::max_element(sighup.begin(), sighup.end()));
  std::printf(
      "  publish to each node applied:  median %7.1f ms, worst %7.1f ms\n",
      median(etcdEach), *std::max_element(etcdEach.begin(), etcdEach.end()));
  const double all = median(etcdAll);
  const double worst = *std::max_element(etcdAll.begin(), etcdAll.end());
  std::printf(
      "  publish to all %d applied:      median %7.1f ms, worst %7.1f ms\n",
      nodeCount, all, worst);
  std::printf(
      "  ratio to the SIGHUP median:    median %.2f, worst %.2f "
      "(goal <= 3)\n",
      all / reference, worst / reference);
  const double floorMedian = median(sighupAll);
  std::printf(
      "  SIGHUP to %d file nodes at once: median %7.1f ms, worst %7.1f ms: "
      "%.2f the SIGHUP median (the machine's floor)\n",
      nodeCount, floorMedian,
      *std::max_element(sighupAll.begin(), sighupAll.end()),
      floorMedian / reference);

  // One node's requests to the store, quiet and with etcd down.
  oxbow::relay::EtcdSourceOptions sourceOptions;
  sourceOptions.etcd = options;
  sourceOptions.key = kKey;
  sourceOptions.node = "bench-requests";
  auto source = EtcdConfigurationSource::start(
      oxbow::relay::ConnectionManager::createDryRun(), sourceOptions, nullptr,
      &error);
  if (!source) {
    std::fprintf(stderr, "fleet_bench: %s\n", error.c_str());
    return 1;
  }
  const uint64_t idle = requestsDuring(*source, idleSeconds);
  server.stop();
  const uint64_t down = requestsDuring(*source, downSeconds);
  std::printf(
      "  requests of one node: %llu in %d s idle, %llu in %d s with "
      "etcd down\n",
      static_cast<unsigned long long>(idle), idleSeconds,
      static_cast<unsigned long long>(down), downSeconds);
  return 0;
}
