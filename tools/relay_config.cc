// relay-config: check a relay node's configuration file, print its status,
// or serve its management pages.
//
//   relay-config check FILE    parse against a dry-run connection manager
//                              (nothing is bound) and summarise; every
//                              fault found is shown at its place in FILE,
//                              with a hint where one helps, and keys that
//                              a map repeats are warned about
//     --strict                 warnings make the exit status 1
//     -q, --quiet              nothing at all when FILE passes
//     --format json            one JSON object on standard output instead
//   relay-config status FILE   bring it up, print the status document
//   relay-config serve FILE    bring it up and serve until SIGINT/SIGTERM;
//                              SIGHUP reads FILE again and reloads it; tells
//                              systemd when it is ready and reloading
//     --strict                 a file with warnings is refused, at start
//                              (exit 1) and on a reload (kept running)
//     --watch                  reload when FILE changes, too
//     --settle-time DURATION   a file modified less long ago is read once
//                              it has been quiet this long (200ms); with
//                              --watch, a change is taken once quiet as long
//   --max-file-size SIZE       (each command) a larger file is refused
//                              (256MiB)
//   relay-config diff OLD NEW  what a reload from OLD to NEW would change,
//     --format json            by name (exit 0: nothing, 1: something)
//   relay-config serve --etcd URLS --key KEY
//                              the same from an etcd key, followed live
//   relay-config publish FILE --etcd URLS --key KEY
//                              check FILE, then write it under KEY
//   relay-config fleet --etcd URLS --key KEY
//                              what every node fed from KEY runs
//
// FILE "-" reads standard input; any other FILE must be a regular file.  Exit
// status: 0 accepted, 1 rejected, 2 for a usage error (an unknown command
// among them) or an unreadable file.
// Log lines go to standard error, one per message, each naming its channel;
// those of a rejection are shown at its place, FILE:LINE:COLUMN, with the
// source line and a hint.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"
#include "tools/diagnostics.h"
#include "tools/diff_command.h"
#include "tools/etcd_commands.h"
#include "tools/file_input.h"
#include "tools/serve.h"

#ifndef RELAY_CONFIG_VERSION
#define RELAY_CONFIG_VERSION "unknown"
#endif

namespace {

using oxbow::relay::ConnectionManager;
using oxbow::relay::RelayConfigurationConstPtr;
using namespace oxbow::relay::tool;

// How check shows its verdict.
enum class CheckOutput { kText, kQuiet, kJson };

int runCheck(const std::string& path, const FileReadOptions& options,
             bool strict, CheckOutput output) {
  ReadResult result;
  if (!readFile(path, options, &result)) return kUsageError;
  checkText(&result, strict);
  if (output == CheckOutput::kJson) {
    printJson(result);
  } else if (output == CheckOutput::kText) {
    printText(path, result, /*summary=*/true);
  } else if (result.status != kAccepted) {
    printText(path, result, /*summary=*/false);
  }
  return result.status;
}

int runStatus(const std::string& path, const FileReadOptions& options) {
  int status = kAccepted;
  RelayConfigurationConstPtr config =
      load(path, options, ConnectionManager::create(), &status);
  if (!config) return status;
  std::string document;
  bool ok = config->yamlStatus(&document);
  std::cout << document << std::endl;
  if (!ok) {
    std::cerr << "relay-config: the status document is incomplete" << std::endl;
    return kRejected;
  }
  return kAccepted;
}

// "--max-file-size": a size with an optional unit (KiB, MiB, GiB; KB and
// the like count 1,024 too).
void addMaxFileSize(CLI::App* command, FileReadOptions* options) {
  command
      ->add_option("--max-file-size", options->maxBytes,
                   "Refuse a larger file (default 256MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
      ->type_name("SIZE");
}

// "--settle-time": a duration as the configuration file writes one.
void addSettleTime(CLI::App* command, FileReadOptions* options) {
  command
      ->add_option_function<std::string>(
          "--settle-time",
          [options](const std::string& text) {
            oxbow::Duration duration;
            if (!oxbow::Duration::parse(text, &duration) ||
                duration < oxbow::Duration() ||
                duration > oxbow::Duration::seconds(60)) {
              throw CLI::ValidationError(
                  "--settle-time",
                  "a duration from 0s to 60s, such as 200ms or 1s");
            }
            options->settle =
                std::chrono::milliseconds(duration.micros() / 1000);
          },
          "A file modified less long ago is read once it has been quiet "
          "this long (default 200ms)")
      ->type_name("DURATION");
}

// The first word that is no option, when it names none of app's commands:
// says so with the closest command as a hint and gives true.  (CLI11 would
// only say that a command is required.)  The tool's own options take no
// value, so the first such word is the command.
bool unknownCommand(int argc, char** argv, CLI::App& app) {
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands({})) {
    commands.push_back(command->get_name());
  }
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    if (std::find(commands.begin(), commands.end(), word) != commands.end()) {
      return false;
    }
    std::cerr << "relay-config: unknown command '" << oxbow::printableText(word)
              << "'";
    const std::vector<std::string> closest =
        oxbow::closestWords(word, commands);
    if (!closest.empty()) {
      std::cerr << "; did you mean '" << closest.front() << "'?";
    } else {
      std::cerr << "; the commands are";
      for (size_t c = 0; c < commands.size(); ++c) {
        std::cerr << (c == 0 ? " " : ", ") << commands[c];
      }
    }
    std::cerr << "\nRun with --help for more information." << std::endl;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else can start a thread, which would inherit the mask:
  // serve takes these signals from a signalfd, and a SIGHUP sent just after
  // the start must not end the node.  check and status unblock them.
  maskServeSignals(SIG_BLOCK);
  CLI::App app{"Check, inspect or serve a relay node's configuration file.",
               "relay-config"};
  app.set_version_flag("--version",
                       std::string("relay-config ") + RELAY_CONFIG_VERSION);
  app.require_subcommand(1);
  // Usage errors repeat words of the command line: escaped for a terminal.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return oxbow::printableText(CLI::FailureMessage::simple(failed, e), true);
  });
  std::string path;
  const char* fileHelp = "configuration file (\"-\" reads standard input)";
  CLI::App* check = app.add_subcommand(
      "check", "Parse FILE without binding anything; exit 0 if accepted");
  check->add_option("FILE", path, fileHelp)->required();
  bool strict = false;
  check->add_flag("--strict", strict,
                  "Exit 1 on warnings too (a key repeated in one map)");
  bool quiet = false;
  CLI::Option* quietFlag = check->add_flag(
      "-q,--quiet", quiet,
      "Print nothing when FILE passes; a failure prints as without -q, "
      "but for the summary");
  std::string format = "text";
  check
      ->add_option("--format", format,
                   "text (default): compiler-style lines on standard error; "
                   "json: one object on standard output")
      ->check(CLI::IsMember({"text", "json"}))
      ->excludes(quietFlag);
  CLI::App* status = app.add_subcommand(
      "status", "Bring FILE up, print its status document and tear it down");
  status->add_option("FILE", path, fileHelp)->required();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Bring FILE (or an etcd key's value, followed live) up and serve its "
      "management interfaces until SIGINT or SIGTERM; SIGHUP reloads it");
  CLI::Option* serveFile = serve->add_option("FILE", path, fileHelp);
  FileReadOptions readOptions;
  ServeOptions serveOptions;
  addSettleTime(serve, &readOptions);
  CLI::Option* watch =
      serve->add_flag("--watch", serveOptions.watch,
                      "Reload FILE when it changes, too (once it has been "
                      "quiet for the settle time, and only when its text "
                      "differs)");

  EtcdToolOptions etcd;
  CLI::Option* serveEtcd = addEtcdOptions(serve, &etcd, false);
  serveFile->excludes(serveEtcd);
  watch->excludes(serveEtcd);
  std::string node;
  serve
      ->add_option("--node", node,
                   "the name the node registers under in "
                   "etcd (default: the host name)")
      ->needs(serveEtcd);
  std::string cacheFile;
  serve
      ->add_option("--cache", cacheFile,
                   "keep the last applied value here, to start from while "
                   "etcd is unreachable")
      ->needs(serveEtcd);
  std::string newPath;
  CLI::App* diff = app.add_subcommand(
      "diff",
      "What a reload from OLD to NEW would add, change and remove, by name; "
      "exit 0 if nothing, 1 if something");
  diff->add_option("OLD", path, fileHelp)->required();
  diff->add_option("NEW", newPath, fileHelp)->required();
  diff->add_option("--format", format, "text (default) or json")
      ->check(CLI::IsMember({"text", "json"}));
  serve->add_flag("--strict", serveOptions.strict,
                  "Refuse a file with warnings (a key repeated in one map) "
                  "at start and on a reload");
  CLI::App* publish = app.add_subcommand(
      "publish", "Check FILE, then write it under an etcd key");
  publish->add_option("FILE", path, fileHelp)->required();
  addEtcdOptions(publish, &etcd, true);
  std::optional<int64_t> expectRevision;
  publish->add_option("--expect-revision", expectRevision,
                      "write only while the key's revision is still N (0: "
                      "while it does not exist)");
  CLI::App* fleet = app.add_subcommand(
      "fleet",
      "Show what every node fed from an etcd key runs; exit 0 when "
      "all run its current value");
  addEtcdOptions(fleet, &etcd, true);
  double waitSeconds = 0;
  fleet->add_option("--wait", waitSeconds,
                    "wait up to SECONDS for every node to run it");
  std::string fleetFormat = "text";
  fleet->add_option("--format", fleetFormat, "text (default) or json")
      ->check(CLI::IsMember({"text", "json"}));
  for (CLI::App* command : {check, status, serve, publish, diff}) {
    addMaxFileSize(command, &readOptions);
  }

  if (unknownCommand(argc, argv, app)) return kUsageError;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);  // prints help, version or the error
    return code == 0 ? 0 : kUsageError;
  }
  const bool serving = serve->parsed() && !etcd.endpoints.empty();
  if (!serve->parsed()) {
    maskServeSignals(SIG_UNBLOCK);
    // A one-off read is not waited for.
    readOptions.settle = std::chrono::milliseconds(0);
  }
  if (check->parsed()) {
    return runCheck(path, readOptions, strict,
                    format == "json" ? CheckOutput::kJson
                    : quiet          ? CheckOutput::kQuiet
                                     : CheckOutput::kText);
  }
  if (status->parsed()) return runStatus(path, readOptions);
  if (diff->parsed()) {
    return runDiff(path, newPath, readOptions, format == "json");
  }
  if (publish->parsed()) {
    return runPublish(etcd, path, readOptions, expectRevision);
  }
  if (fleet->parsed()) {
    return runFleet(etcd, waitSeconds, fleetFormat == "json");
  }
  if (serving) {
    return runServeEtcd(etcd, node, cacheFile, serveOptions.strict);
  }
  if (path.empty()) {
    std::cerr << "relay-config: serve needs FILE or --etcd\n"
              << serve->help() << std::flush;
    return kUsageError;
  }
  serveOptions.path = path;
  serveOptions.read = readOptions;
  return runServe(serveOptions);
}
