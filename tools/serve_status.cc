/*
 * Turns serve's lifecycle events into service-manager notifications, each carrying one
 * human-readable status line. The constructor sets the first watchdog deadline from the notifier's
 * period. started and reloaded rebuild serving_ from the running configuration's counts.
 * reloading, rejected and stopping reuse the last serving_, so before started they carry an empty
 * prefix. Reload results are stamped with the current UTC time.
 */
#include "tools/serve_status.h"

#include <time.h>

#include <utility>

namespace oxbow::relay::tool {
namespace {

// "N thing" or "N things".
std::string counted(size_t n, const char* thing) {
  // The plural applies for every count but one: counted(1, "relay port") gives "1 relay port", and
  // counted(0, "target") gives "0 targets".
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// The time now, UTC, to the second: "2026-12-13T10:21:03Z".
std::string utcNow() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  // The 32-byte buffer holds the 20-character result and its terminating NUL with room to spare.
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string countsText(const RelayConfiguration::Counts& counts) {
  // Thru targets count toward the target total, so 2 tcp, 1 udp and 1 thru give "4 targets".
  const size_t targets =
      counts.tcpTargets + counts.udpTargets + counts.thruTargets;
  const size_t forwards = counts.tcpForwards + counts.udpForwards;
  return counted(counts.relayPorts, "relay port") + ", " +
         counted(targets, "target") + " (" + std::to_string(counts.tcpTargets) +
         " tcp, " + std::to_string(counts.udpTargets) + " udp, " +
         std::to_string(counts.thruTargets) + " thru), " +
         counted(forwards, "forward") + " (" +
         std::to_string(counts.tcpForwards) + " tcp, " +
         std::to_string(counts.udpForwards) + " udp), " +
         counted(counts.managementInterfaces, "management interface");
}

ServeStatus::ServeStatus(std::string source) : source_(std::move(source)) {
  const std::chrono::microseconds period = notifier_.watchdogPeriod();
  // A zero period means no watchdog was requested; max() keeps the deadline from ever arriving.
  watchdogDue_ = period.count() > 0
                     ? std::chrono::steady_clock::now() + period
                     : std::chrono::steady_clock::time_point::max();
}

void ServeStatus::started(const RelayConfiguration& config) {
  serving_ = "serving " + source_ + ": " + countsText(config.getCounts());
  notifier_.ready(serving_);
}

void ServeStatus::reloading() {
  notifier_.reloading("reloading " + source_ + "; " + serving_);
}

void ServeStatus::reloaded(const RelayConfiguration& config,
                           const std::string& changes) {
  serving_ = "serving " + source_ + ": " + countsText(config.getCounts());
  notifier_.ready(serving_ + "; reload at " + utcNow() +
                  " applied: " + changes);
}

void ServeStatus::rejected(const std::string& why) {
  // serving_ is left alone here, because the running configuration did not change.
  notifier_.ready(serving_ + "; reload at " + utcNow() +
                  " rejected, the running configuration is kept: " + why);
}

void ServeStatus::stopping() { notifier_.stopping("stopping; " + serving_); }

void ServeStatus::watchdog() {
  notifier_.watchdog();
  // The next deadline is measured from this ping rather than from the previous due time, so a late
  // ping shifts every later one.
  watchdogDue_ = std::chrono::steady_clock::now() + notifier_.watchdogPeriod();
}

}  // namespace oxbow::relay::tool
