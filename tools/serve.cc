#include "tools/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "platform/common/socket_address.h"
#include "relay/yaml_config.h"
#include "tools/diagnostics.h"
#include "tools/file_input.h"

namespace oxbow::relay::tool {
namespace {

// Reads `path` again and reloads *config from it, saying how it went.  A
// rejected or unreadable file keeps the running configuration.
void reload(const std::string& path, RelayConfigurationConstPtr* config) {
  const auto start = std::chrono::steady_clock::now();
  ReadResult result;
  result.file = placeName(path);
  std::string error;
  if (path == "-") {
    error = "standard input cannot be read again";
  } else if (!readInput(path, &result.text, &error)) {
    error = "cannot read " + nameOf(path) + ": " + error;
  }
  ReloadSummary summary;
  if (error.empty()) {
    result.config = readCollectingLog(&result.records, [&] {
      return oxbow::relay::reloadRelayConfiguration(*config, result.text,
                                                    &summary, &result.report);
    });
    std::cerr << problemsText(result);
    if (!result.config) error = nameOf(path) + " was rejected";
  }
  const RelayConfigurationConstPtr& next = result.config;
  if (!next) {
    std::cerr << "relay-config: " << error
              << "; the running configuration is kept" << std::endl;
    return;
  }
  *config = next;  // the retired one goes, releasing nothing it shared
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof(milliseconds), "%.1f", took.count());
  std::cout << "relay-config: reloaded " << nameOf(path) << " in "
            << milliseconds << " ms: " << summary.added << " added, "
            << summary.changed << " changed, " << summary.removed
            << " removed, " << summary.unchanged << " unchanged\n";
  for (const oxbow::SocketAddress& address : summary.newManagementInterfaces) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
}

// Each management server keeps up to 1,024 connections, which the usual soft
// limit of 1,024 descriptors cannot hold: like most servers, serve raises
// its soft limit to the hard one (the servers poll with epoll, which has no
// limit of its own).
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

sigset_t prepareToServe() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  raiseOpenFileLimit();
  return signals;
}

// Serves until SIGINT or SIGTERM, reloading on SIGHUP.  The signals are
// blocked before any thread starts, so every thread inherits the mask and
// only sigwait sees them.
int runServe(const std::string& path) {
  sigset_t signals = prepareToServe();

  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, ConnectionManager::create(), &status);
  if (!config) return status;
  std::vector<oxbow::SocketAddress> addresses =
      config->getManagementInterfaceAddresses();
  for (const oxbow::SocketAddress& address : addresses) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
  serveUntilStopped(signals, *config, [&] { reload(path, &config); });
  config.reset();  // tears down before exit
  return kAccepted;
}

void serveUntilStopped(const sigset_t& signals,
                       const RelayConfiguration& running,
                       const std::function<void()>& onHangup) {
  if (running.getManagementInterfaceAddresses().empty()) {
    std::cerr << "relay-config: the configuration has no management "
                 "interface; running until SIGINT or SIGTERM"
              << std::endl;
  }
  int received = SIGHUP;
  while (received == SIGHUP) {
    if (sigwait(&signals, &received) != 0) break;
    if (received == SIGHUP) onHangup();
  }
}

// Brings `path` up on `manager`; empty when the file is unreadable
// (message given, *status = 2) or the document was rejected (*status = 1,
// shown at its place as check shows it).
RelayConfigurationConstPtr load(const std::string& path,
                                const ConnectionManagerPtr& manager,
                                int* status) {
  ReadResult result;
  if (!readFile(path, &result)) {
    *status = kUsageError;
    return nullptr;
  }
  result.config = readCollectingLog(&result.records, [&result, &manager] {
    return oxbow::relay::parseRelayConfiguration(manager, result.text,
                                                 &result.report);
  });
  std::cerr << problemsText(result);
  if (!result.config) {
    std::cerr << "relay-config: " << nameOf(path) << " was rejected"
              << std::endl;
    *status = kRejected;
  }
  return result.config;
}

}  // namespace oxbow::relay::tool
