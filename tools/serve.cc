#include "tools/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "platform/common/socket_address.h"
#include "relay/yaml_config.h"
#include "tools/diagnostics.h"
#include "tools/file_input.h"
#include "tools/serve_status.h"

namespace oxbow::relay::tool {
namespace {

// --strict: a text with a warning is refused before it is brought up or
// replaces anything, found on a dry run; its warnings are shown and *why
// says so.
bool refusedAsStrict(const std::string& path, const std::string& text,
                     std::string* why) {
  ReadResult dry;
  dry.file = placeName(path);
  dry.text = text;
  checkText(&dry, /*strict=*/true);
  if (dry.report.overriddenKeys.empty()) return false;
  std::cerr << problemsText(dry);
  *why = strictFailure(path, dry.report.overriddenKeys.size());
  return true;
}

// The first line of a rejection at its place, for the status line.
std::string firstRejectionLine(const std::string& path,
                               const ReadResult& result) {
  if (result.records.empty()) return nameOf(path) + " was rejected";
  return placePrefix(result.file, result.report.position) +
         result.records.front().text;
}

// Reads `path` again and reloads *config from it, saying how it went, on
// standard output and error and to *status.  A rejected or unreadable file
// (or, when `strict`, one with a warning) keeps the running configuration.
void reload(const std::string& path, bool strict,
            RelayConfigurationConstPtr* config, ServeStatus* status) {
  status->reloading();
  const auto start = std::chrono::steady_clock::now();
  ReadResult result;
  result.file = placeName(path);
  std::string error;
  if (path == "-") {
    error = "standard input cannot be read again";
  } else if (!readInput(path, &result.text, &error)) {
    error = "cannot read " + nameOf(path) + ": " + error;
  } else if (strict) {
    refusedAsStrict(path, result.text, &error);
  }
  std::string why = error;
  ReloadSummary summary;
  if (error.empty()) {
    result.config = readCollectingLog(&result.records, [&] {
      return oxbow::relay::reloadRelayConfiguration(*config, result.text,
                                                    &summary, &result.report);
    });
    std::cerr << problemsText(result);
    if (!result.config) {
      error = nameOf(path) + " was rejected";
      why = firstRejectionLine(path, result);
    }
  }
  const RelayConfigurationConstPtr& next = result.config;
  if (!next) {
    std::cerr << "relay-config: " << error
              << "; the running configuration is kept" << std::endl;
    status->rejected(why);
    return;
  }
  *config = next;  // the retired one goes, releasing nothing it shared
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof(milliseconds), "%.1f", took.count());
  const std::string changes = std::to_string(summary.added) + " added, " +
                              std::to_string(summary.changed) + " changed, " +
                              std::to_string(summary.removed) + " removed, " +
                              std::to_string(summary.unchanged) + " unchanged";
  std::cout << "relay-config: reloaded " << nameOf(path) << " in "
            << milliseconds << " ms: " << changes << "\n";
  for (const oxbow::SocketAddress& address : summary.newManagementInterfaces) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
  status->reloaded(**config, changes);
}

// Waits for one of `signals`, into *received, with the watchdog pinged
// whenever it is due; false when the wait failed.
bool waitForSignal(const sigset_t& signals, ServeStatus* status,
                   int* received) {
  using Clock = std::chrono::steady_clock;
  while (status->watchdogDue() != Clock::time_point::max()) {
    const Clock::duration left = status->watchdogDue() - Clock::now();
    if (left <= Clock::duration::zero()) {
      status->watchdog();
      continue;
    }
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                           static_cast<long>(nanoseconds % 1000000000)};
    const int signal = sigtimedwait(&signals, nullptr, &timeout);
    if (signal > 0) {
      *received = signal;
      return true;
    }
    if (errno != EAGAIN && errno != EINTR) return false;
  }
  return sigwait(&signals, received) == 0;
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

// Serves until SIGINT or SIGTERM, reloading on SIGHUP.  The signals are
// blocked before any thread starts, so every thread inherits the mask and
// only sigwait sees them.
int runServe(const std::string& path, bool strict) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  raiseOpenFileLimit();

  ServeStatus service(nameOf(path));
  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, ConnectionManager::create(), &status, strict);
  if (!config) return status;
  std::vector<oxbow::SocketAddress> addresses =
      config->getManagementInterfaceAddresses();
  for (const oxbow::SocketAddress& address : addresses) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
  if (addresses.empty()) {
    std::cerr << "relay-config: the configuration has no management "
                 "interface; running until SIGINT or SIGTERM"
              << std::endl;
  }
  service.started(*config);
  int received = SIGHUP;
  while (received == SIGHUP) {
    if (!waitForSignal(signals, &service, &received)) break;
    if (received == SIGHUP) reload(path, strict, &config, &service);
  }
  service.stopping();
  config.reset();  // tears down before exit
  return kAccepted;
}

// Brings `path` up on `manager`; empty when the file is unreadable
// (message given, *status = 2) or the document was rejected (*status = 1,
// shown at its place as check shows it).
RelayConfigurationConstPtr load(const std::string& path,
                                const ConnectionManagerPtr& manager,
                                int* status, bool strict) {
  ReadResult result;
  if (!readFile(path, &result)) {
    *status = kUsageError;
    return nullptr;
  }
  std::string why;
  if (strict && refusedAsStrict(path, result.text, &why)) {
    std::cerr << "relay-config: " << why << std::endl;
    *status = kRejected;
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
