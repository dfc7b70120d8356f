// relay-config's commands for a fleet fed from etcd: `publish` checks a file
// and writes it under a key, `fleet` says what every node registered under
// that key runs, and `serve --etcd` runs a node from the key.  Used on the
// tool's one thread (serve's source has its own).
#ifndef RELAY_TOOLS_ETCD_COMMANDS_H_
#define RELAY_TOOLS_ETCD_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/diagnostics.h"
#include "tools/file_input.h"

namespace oxbow::relay::tool {

// How the tool reaches the store, shared by the three commands.
struct EtcdToolOptions {
  std::string endpoints;  // comma-separated http:// or https:// URLs
  std::string key;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string user;
  std::string passwordFile;
};

// Adds --etcd, --key and the TLS and authentication options to `command`;
// the --etcd option, which `required` makes required (with --key).
CLI::Option* addEtcdOptions(CLI::App* command, EtcdToolOptions* options,
                            bool required);

// Checks FILE as check does (exit 1, nothing written, when it is
// rejected), then writes it under the key in one transaction; with
// `expectRevision`, only while the key's revision is still that one.
// Prints the new revision.
int runPublish(const EtcdToolOptions& options, const std::string& path,
               const FileReadOptions& read,
               std::optional<int64_t> expectRevision);

// One line per registered node, or one JSON object; 0 when every node runs
// the key's current value, else 1 (after waiting up to `waitSeconds`).
int runFleet(const EtcdToolOptions& options, double waitSeconds, bool json);

// Runs a node from the key until SIGINT or SIGTERM, as serve runs a file:
// a reload line per applied revision (KEY@REVISION, the text's digest, what
// changed), a rejection shown at KEY@REVISION:LINE:COL; SIGHUP reads the
// key again.  `node` names it in the store (empty: the
// host name); `cacheFile` keeps the last applied value (empty: none).
// With `strict`, a value with a warning is refused, at start (exit 1) and
// later (the running configuration kept).  Tells systemd, as serve FILE
// does, when it is ready, reloading and stopping.
int runServeEtcd(const EtcdToolOptions& options, const std::string& node,
                 const std::string& cacheFile, bool strict);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_ETCD_COMMANDS_H_
