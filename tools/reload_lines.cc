/*
 * Builds the text serve prints after a reload was applied. reloadLines starts with one line of the
 * four counts, adds a line each for the changed and removed items through itemLine, then one line
 * per management interface opened or closed. reloadWarnings separately compares the before and
 * after counts.
 */
#include "tools/reload_lines.h"

#include <cstdio>
#include <vector>

namespace oxbow::relay::tool {
namespace {

// "  WHAT: a, b and N more\n" for the named items of `total`; "" for none.
std::string itemLine(const char* what,
                     const std::vector<ReloadSummary::Item>& items,
                     size_t total) {
  // A zero count gives no line, so callers can append the result unconditionally.
  if (total == 0) return "";
  std::string line = std::string("  ") + what + ": ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line += ", ";
    line += describeItem(items[i]);
  }
  // With items {a, b} and total 5 this gives "  changed: a, b and 3 more"; with no items and total
  // 4, "  changed: 4 more".
  if (total > items.size()) {
    line += (items.empty() ? "" : " and ") +
            std::to_string(total - items.size()) + " more";
  }
  return line + "\n";
}

}  // namespace

std::string reloadLines(const AppliedReload& reload) {
  const ReloadSummary& summary = reload.summary;
  char milliseconds[32];
  // One decimal place, so a 12.345 ms reload prints as "12.3".
  std::snprintf(milliseconds, sizeof(milliseconds), "%.1f",
                reload.milliseconds);
  std::string lines = "relay-config: reloaded " + reload.name + " (sha256 " +
                      reload.digest + ") in " + milliseconds +
                      " ms: " + std::to_string(summary.added) + " added, " +
                      std::to_string(summary.changed) + " changed, " +
                      std::to_string(summary.removed) + " removed, " +
                      std::to_string(summary.unchanged) + " unchanged\n";
  lines += itemLine("changed", summary.changedItems, summary.changed);
  lines += itemLine("removed", summary.removedItems, summary.removed);
  for (const SocketAddress& address : summary.newManagementInterfaces) {
    lines += "http://" + address.toString() + "/\n";
  }
  for (const SocketAddress& address : summary.removedManagementInterfaces) {
    lines += "relay-config: closed http://" + address.toString() + "/\n";
  }
  return lines;
}

std::string reloadWarnings(const AppliedReload& reload) {
  std::string lines;
  // Only a drop to zero warns: going from 2 interfaces to 1 adds no line.
  if (reload.before.managementInterfaces > 0 &&
      reload.after.managementInterfaces == 0) {
    lines +=
        "relay-config: the configuration has no management interface any "
        "more; running until SIGINT or SIGTERM\n";
  }
  if (reload.before.relayPorts > 0 && reload.after.relayPorts == 0) {
    lines +=
        "relay-config: the configuration has no relay port any more; the "
        "node accepts no relay connections\n";
  }
  return lines;
}

}  // namespace oxbow::relay::tool
