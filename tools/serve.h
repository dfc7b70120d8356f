// relay-config's long-running commands: bringing a file up, and serving it
// until SIGINT or SIGTERM with a reload on SIGHUP.
#ifndef RELAY_TOOLS_SERVE_H_
#define RELAY_TOOLS_SERVE_H_

#include <string>

#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

namespace oxbow::relay::tool {

// Brings `path` up on `manager`; empty when the file is unreadable
// (message given, *status = 2) or the document was rejected (*status = 1,
// shown at its place as check shows it).
RelayConfigurationConstPtr load(const std::string& path,
                                const ConnectionManagerPtr& manager,
                                int* status);

// Serves `path` until SIGINT or SIGTERM, reloading it on SIGHUP; the exit
// status.
int runServe(const std::string& path);

// Raises the soft limit of open descriptors to the hard one, as a server of
// many connections needs.
void raiseOpenFileLimit();

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_SERVE_H_
