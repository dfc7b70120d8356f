// Fuzz target: arbitrary bytes as a relay configuration file.
//
// Each input is read by parseRelayConfiguration on one dry-run connection
// manager (nothing is bound), with logging dropped.  An accepted
// configuration also writes its status document.  A rejected one must
// leave the manager's host name and limits as they were, and once the
// configuration is gone the manager must hold no target; an assertion, a
// changed setting or a leftover target aborts, as do the sanitizers'
// findings.  The read fills a report,
// which must name a fault exactly when the input is rejected, and whose
// hint is written; a check of the same input (every fault) must agree
// with it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/common/assertion.h"
#include "platform/common/logging.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

using oxbow::relay::ConnectionManager;
using oxbow::relay::ConnectionManagerPtr;
using oxbow::relay::RelayConfigurationConstPtr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oxbow::setLogSink([](const oxbow::LogRecord&) {});
  oxbow::setAssertionHandler(
      [](const char* file, int line, const char*, const char* text) {
        std::fprintf(stderr, "%s:%d: %s\n", file, line, text);
        std::abort();
        return true;
      });
  return 0;
}

// Reading past every fault, as check does, on a manager of its own: the
// same verdict, the same first fault, and every fault placed, within the
// cap.
void checkEveryFault(const std::string& text,
                     const oxbow::relay::ReadReport& first) {
  static const ConnectionManagerPtr checker = ConnectionManager::createDryRun();
  oxbow::relay::ReadReport every;
  const bool accepted = static_cast<bool>(
      oxbow::relay::checkRelayConfiguration(checker, text, &every));
  const bool placedAlike = every.position.line == first.position.line &&
                           every.position.column == first.position.column;
  if (accepted != (first.fault == oxbow::relay::ReadReport::Fault::kNone) ||
      every.fault != first.fault || !placedAlike ||
      accepted != every.problems.empty() ||
      every.problems.size() > oxbow::relay::ReadReport::kMaxProblems) {
    std::fprintf(stderr, "check differs from the first-fault read\n");
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    const ConnectionManager::StatusPairs before = manager->getStatusPairs();
    oxbow::relay::ReadReport report;
    RelayConfigurationConstPtr config =
        oxbow::relay::parseRelayConfiguration(manager, text, &report);
    const ConnectionManager::StatusPairs after = manager->getStatusPairs();
    if (!config &&
        (after.hostName != before.hostName ||
         after.maxHopsForThruConnection != before.maxHopsForThruConnection ||
         after.maxIncomingPathToTarget != before.maxIncomingPathToTarget)) {
      std::fprintf(stderr, "a rejected document changed the settings\n");
      std::abort();
    }
    const bool faulted = report.fault != oxbow::relay::ReadReport::Fault::kNone;
    if (faulted == static_cast<bool>(config) ||
        (report.position.line > 0) != (report.position.column > 0)) {
      std::fprintf(stderr, "report does not match the verdict\n");
      std::abort();
    }
    oxbow::relay::hintFor(report);
    if (config) {
      std::string status;
      config->yamlStatus(&status);
    }
    checkEveryFault(text, report);
  }
  if (manager->tcpTargetCount() != 0 || manager->udpTargetCount() != 0 ||
      manager->thruTargetCount() != 0) {
    std::fprintf(stderr, "targets left behind: tcp %zu, udp %zu, thru %zu\n",
                 manager->tcpTargetCount(), manager->udpTargetCount(),
                 manager->thruTargetCount());
    std::abort();
  }
  return 0;
}
