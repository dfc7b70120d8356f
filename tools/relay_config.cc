// relay-config: check a relay node's configuration file, print its status,
// or serve its management pages.
//
//   relay-config check FILE    parse against a dry-run connection manager
//                              (nothing is bound) and summarise
//   relay-config status FILE   bring it up, print the status document
//   relay-config serve FILE    bring it up and serve until SIGINT/SIGTERM;
//                              SIGHUP reads FILE again and reloads it
//
// FILE "-" reads standard input.  Exit status: 0 accepted, 1 rejected, 2 for
// a usage error or an unreadable file.  Log lines go to standard error, one
// per message, each naming its channel.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

#ifndef RELAY_CONFIG_VERSION
#define RELAY_CONFIG_VERSION "unknown"
#endif

namespace {

using oxbow::relay::ConnectionManager;
using oxbow::relay::ConnectionManagerPtr;
using oxbow::relay::RelayConfiguration;
using oxbow::relay::RelayConfigurationConstPtr;
using oxbow::relay::ReloadSummary;

constexpr int kAccepted = 0;
constexpr int kRejected = 1;
constexpr int kUsageError = 2;

// How the tool names `path` in its lines.
std::string nameOf(const std::string& path) {
  return path == "-" ? "standard input" : "'" + path + "'";
}

// Reads all of `path` ("-": standard input) into *text; false with a reason
// in *error.
bool readInput(const std::string& path, std::string* text, std::string* error) {
  FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text->append(buffer, n);
  }
  bool failed = std::ferror(file) != 0;
  int readErrno = errno;
  if (file != stdin) std::fclose(file);
  if (failed) *error = std::strerror(readErrno);
  return !failed;
}

// Parses `path` on `manager`; empty when the file is unreadable (message
// given, *status = 2) or the document was rejected (*status = 1).
RelayConfigurationConstPtr load(const std::string& path,
                                const ConnectionManagerPtr& manager,
                                int* status) {
  std::string text;
  std::string error;
  const std::string name = nameOf(path);
  if (!readInput(path, &text, &error)) {
    std::cerr << "relay-config: cannot read " << name << ": " << error
              << std::endl;
    *status = kUsageError;
    return nullptr;
  }
  RelayConfigurationConstPtr config =
      oxbow::relay::parseRelayConfiguration(manager, text);
  if (!config) {
    std::cerr << "relay-config: " << name << " was rejected" << std::endl;
    *status = kRejected;
  }
  return config;
}

int runCheck(const std::string& path) {
  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, ConnectionManager::createDryRun(), &status);
  if (!config) return status;
  const RelayConfiguration::Counts counts = config->getCounts();
  std::cout << (path == "-" ? "standard input" : path)
            << ": accepted; it would set up:\n"
            << "  relay ports:           " << counts.relayPorts << "\n"
            << "  tcp targets:           " << counts.tcpTargets << "\n"
            << "  udp targets:           " << counts.udpTargets << "\n"
            << "  thru targets:          " << counts.thruTargets << "\n"
            << "  tcp forwards:          " << counts.tcpForwards << "\n"
            << "  udp forwards:          " << counts.udpForwards << "\n"
            << "  management interfaces: " << counts.managementInterfaces
            << std::endl;
  return kAccepted;
}

int runStatus(const std::string& path) {
  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, ConnectionManager::create(), &status);
  if (!config) return status;
  std::string document;
  bool ok = config->yamlStatus(&document);
  std::cout << document << std::endl;
  if (!ok) {
    std::cerr << "relay-config: the status document is incomplete" << std::endl;
    return kRejected;
  }
  return kAccepted;
}

// Reads `path` again and reloads *config from it, saying how it went.  A
// rejected or unreadable file keeps the running configuration.
void reload(const std::string& path, RelayConfigurationConstPtr* config) {
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  std::string error;
  if (path == "-") {
    error = "standard input cannot be read again";
  } else if (!readInput(path, &text, &error)) {
    error = "cannot read " + nameOf(path) + ": " + error;
  }
  ReloadSummary summary;
  RelayConfigurationConstPtr next;
  if (error.empty()) {
    next = oxbow::relay::reloadRelayConfiguration(*config, text, &summary);
    if (!next) error = nameOf(path) + " was rejected";
  }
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

// Serves until SIGINT or SIGTERM, reloading on SIGHUP.  The signals are
// blocked before any thread starts, so every thread inherits the mask and
// only sigwait sees them.
int runServe(const std::string& path) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  raiseOpenFileLimit();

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
  if (addresses.empty()) {
    std::cerr << "relay-config: the configuration has no management "
                 "interface; running until SIGINT or SIGTERM"
              << std::endl;
  }
  int received = SIGHUP;
  while (received == SIGHUP) {
    if (sigwait(&signals, &received) != 0) break;
    if (received == SIGHUP) reload(path, &config);
  }
  config.reset();  // tears down before exit
  return kAccepted;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Check, inspect or serve a relay node's configuration file.",
               "relay-config"};
  app.set_version_flag("--version",
                       std::string("relay-config ") + RELAY_CONFIG_VERSION);
  app.require_subcommand(1);
  std::string path;
  const char* fileHelp = "configuration file (\"-\" reads standard input)";
  CLI::App* check = app.add_subcommand(
      "check", "Parse FILE without binding anything; exit 0 if accepted");
  check->add_option("FILE", path, fileHelp)->required();
  CLI::App* status = app.add_subcommand(
      "status", "Bring FILE up, print its status document and tear it down");
  status->add_option("FILE", path, fileHelp)->required();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Bring FILE up and serve its management interfaces until "
      "SIGINT or SIGTERM; SIGHUP reloads FILE");
  serve->add_option("FILE", path, fileHelp)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);  // prints help, version or the error
    return code == 0 ? 0 : kUsageError;
  }
  if (check->parsed()) return runCheck(path);
  if (status->parsed()) return runStatus(path);
  return runServe(path);
}
