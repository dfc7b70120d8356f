// What serve tells the service manager as it runs: ready once the first
// configuration is applied, each reload's begin and end with its result,
// the stop, and the one status line systemd shows (what runs, from where,
// and how the last reload went).  Sends nothing outside a service manager
// (ServiceNotifier).  Used by serve's one signal-handling thread.
#ifndef RELAY_TOOLS_SERVE_STATUS_H_
#define RELAY_TOOLS_SERVE_STATUS_H_

#include <chrono>
#include <string>

#include "relay/relay_configuration.h"
#include "tools/service_notifier.h"

namespace oxbow::relay::tool {

class ServeStatus {
 public:
  // `source` names where the configuration comes from, as the status line
  // shows it ("'relay.yaml'").
  explicit ServeStatus(std::string source);

  // When watchdog() is due next; time_point::max() when never.
  std::chrono::steady_clock::time_point watchdogDue() const {
    return watchdogDue_;
  }

  // The first configuration is applied and its interfaces serve.
  void started(const RelayConfiguration& config);
  // A reload begins.
  void reloading();
  // A reload ended: `config` now runs; `changes` says what changed.
  void reloaded(const RelayConfiguration& config, const std::string& changes);
  // A reload ended without changing anything: `why`.
  void rejected(const std::string& why);
  void stopping();
  // A watchdog ping; the next is due a period later.
  void watchdog();

 private:
  ServiceNotifier notifier_;
  const std::string source_;
  // "serving SOURCE: counts" for the configuration that runs.
  std::string serving_;
  std::chrono::steady_clock::time_point watchdogDue_;
};

// "2 relay ports, 4 targets (2 tcp, 1 udp, 1 thru), 2 forwards (1 tcp,
// 1 udp), 1 management interface".
std::string countsText(const RelayConfiguration::Counts& counts);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_SERVE_STATUS_H_
