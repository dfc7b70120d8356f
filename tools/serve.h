// relay-config's long-running commands: bringing a file up, and serving it
// until SIGINT or SIGTERM with a reload on SIGHUP.
#ifndef RELAY_TOOLS_SERVE_H_
#define RELAY_TOOLS_SERVE_H_

#include <signal.h>

#include <functional>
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

// Readies the process to serve, before any thread starts: blocks SIGINT,
// SIGTERM and SIGHUP, so that every thread inherits the mask and only
// sigwait sees them, and raises the soft limit of open descriptors to the
// hard one, as a server of many connections needs.  The signals blocked.
sigset_t prepareToServe();
// Says so when `running` has no management interface, then waits for
// `signals` (from prepareToServe) until SIGINT or SIGTERM, calling
// `onHangup` at each SIGHUP.
void serveUntilStopped(const sigset_t& signals,
                       const RelayConfiguration& running,
                       const std::function<void()>& onHangup);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_SERVE_H_
