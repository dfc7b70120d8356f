// What relay-config serve says after a reload that was applied: the reload
// line with the text's digest and the counts, the changed and removed
// things by name, the management interfaces opened and closed, and a
// warning when the last interface or relay port went.  Used by the thread
// that ran the reload.
#ifndef RELAY_TOOLS_RELOAD_LINES_H_
#define RELAY_TOOLS_RELOAD_LINES_H_

#include <string>

#include "relay/relay_configuration.h"

namespace oxbow::relay::tool {

// What a reload that was applied did, for its lines.
struct AppliedReload {
  std::string name;    // how the lines name the text ("'relay.yaml'")
  std::string digest;  // shortDigest of the text
  double milliseconds = 0;
  ReloadSummary summary;
  RelayConfiguration::Counts before;  // of the configuration replaced
  RelayConfiguration::Counts after;   // of the new one
};

// The lines for standard output, each ending in a newline:
//   relay-config: reloaded NAME (sha256 D) in T ms: A added, C changed, ...
//     changed: host_name, tcp target 'web'
//     removed: relay port 'backup', ... and 12 more
//   http://NEW/                              (each interface opened)
//   relay-config: closed http://OLD/         (each interface closed)
std::string reloadLines(const AppliedReload& reload);

// The lines for standard error: what the node no longer has at all (its
// last management interface, its last relay port); "" when nothing went.
std::string reloadWarnings(const AppliedReload& reload);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_RELOAD_LINES_H_
