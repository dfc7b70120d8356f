// relay-config's long-running commands: bringing a configuration up, and
// serving a file until SIGINT or SIGTERM, reloading it on SIGHUP and, with
// --watch, whenever it changes.
//
// Threads: runServe's thread waits for the signals (and the file's events)
// and owns the running configuration; the start and each reload read and
// apply the file on a thread of their own, so that SIGINT and SIGTERM are
// answered at once, also while the start or a reload waits for a file being
// written or applies a large one.
// The signals are blocked in every thread (blockServeSignals, first thing
// in main, so every thread inherits the mask) and taken from a signalfd.
#ifndef RELAY_TOOLS_SERVE_H_
#define RELAY_TOOLS_SERVE_H_

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "tools/file_input.h"

namespace oxbow::relay::tool {

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) SIGINT, SIGTERM and SIGHUP
// in the calling thread, and so in every thread it starts afterwards.
void maskServeSignals(int how);

struct ServeOptions {
  std::string path;  // "-" reads standard input once, with no reload
  FileReadOptions read;
  bool watch = false;   // reload when the file changes, too
  bool strict = false;  // refuse a text with a warning, at start and reload
};

// How the tool's lines name a text: `place` in front of a place in it
// ("relay.yaml:3:5: "), `display` in sentences ("'relay.yaml'").
struct TextName {
  std::string place;
  std::string display;
};
TextName fileTextName(const std::string& path);

// Brings `text` up on `manager`: the configuration, or empty when the
// document was rejected (shown at its place as check shows it, then
// "relay-config: NAME was rejected").  With `strict`, a text with a warning
// is rejected too, found on a dry run before anything is bound
// ("relay-config: NAME has N warnings; --strict fails it").
RelayConfigurationConstPtr bringUp(const std::string& text,
                                   const TextName& name,
                                   const ConnectionManagerPtr& manager,
                                   bool strict = false);

// Reads `path` and brings it up; empty when the file is unreadable
// (message given, *status = 2) or the document was rejected (*status = 1).
// *text (when given) receives what was read.  Raising `interrupt` (when
// given) abandons the read (no line; *status = 2).
RelayConfigurationConstPtr load(const std::string& path,
                                const FileReadOptions& options,
                                const ConnectionManagerPtr& manager,
                                int* status, std::string* text = nullptr,
                                bool strict = false,
                                const Interrupt* interrupt = nullptr);

// Applies `text`, from wherever it came (a file, a key-value store), as the
// replacement of `live`, and says how it went: the reload line on standard
// output (what changed, the text's digest), or the rejection at its place
// on standard error ending "...; the running configuration is kept".  The
// new configuration, which the caller must keep in place of `live` (`live`
// is retired: dropping the result tears the node down), or empty when
// rejected (`live` untouched).  With `strict`, a text with a warning is
// rejected before anything is replaced.  *outcome (when given) receives one
// line for a status: what changed ("1 added, 0 changed, 0 removed, 7
// unchanged"), or why it was rejected (its first line, at its place).
[[nodiscard]] RelayConfigurationConstPtr applyReload(
    const RelayConfigurationConstPtr& live, const std::string& text,
    const TextName& name, bool strict = false, std::string* outcome = nullptr);

// How long a node's stop may take, from the signal to the exit.
constexpr std::chrono::milliseconds kStopGrace{500};

// Runs `work` (a configuration's teardown) on a thread of its own and waits
// for it until `deadline`; past it, says that the node stops without
// waiting for `what` and exits at once (the kernel closes every socket).
void finishBy(std::chrono::steady_clock::time_point deadline,
              std::function<void()> work, const char* what);

// Serves options.path until SIGINT or SIGTERM, reloading it on SIGHUP (and
// on a change, with --watch), and tells a service manager how it runs
// (ServeStatus); the exit status.
int runServe(const ServeOptions& options);

// Raises the soft limit of open descriptors to the hard one, as a server of
// many connections needs.
void raiseOpenFileLimit();

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_SERVE_H_
