// What relay-config serve tells a service manager through systemd's
// notification protocol (sd_notify(3)): that it is ready, that a reload
// begins and ends, one line of status, that it stops, and watchdog pings.
// Every call sends nothing at all when the environment names no
// notification socket (NOTIFY_SOCKET), as outside systemd.  Used by serve's
// one signal-handling thread; not thread-safe.
#ifndef RELAY_TOOLS_SERVICE_NOTIFIER_H_
#define RELAY_TOOLS_SERVICE_NOTIFIER_H_

#include <chrono>
#include <string>

namespace oxbow::relay::tool {

class ServiceNotifier {
 public:
  // Reads the environment once: NOTIFY_SOCKET, and WATCHDOG_USEC when
  // WATCHDOG_PID is unset or names this process.
  ServiceNotifier();

  // How often to call watchdog(): half the interval the manager asked for,
  // or zero when it asked for none (or there is no socket).
  std::chrono::microseconds watchdogPeriod() const { return watchdogPeriod_; }

  // READY=1: the configuration is applied and every management interface
  // serves; also the end of a reload, applied or rejected.
  void ready(const std::string& status);
  // RELOADING=1 with MONOTONIC_USEC, the time it is sent on
  // CLOCK_MONOTONIC: a reload begins.
  void reloading(const std::string& status);
  // STOPPING=1: the node is being torn down.
  void stopping(const std::string& status);
  // WATCHDOG=1.
  void watchdog();

 private:
  // Sends `state` lines, and STATUS= with `status` made one line.
  void send(std::string state, const std::string& status);

  bool enabled_;
  std::chrono::microseconds watchdogPeriod_{0};
};

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_SERVICE_NOTIFIER_H_
