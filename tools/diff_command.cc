/*
 * Implements relay-config diff: each file is read through readFile and checkRelayConfiguration on
 * a dry-run manager of its own, with its log collected, and a rejection is printed as check prints
 * it. Two accepted configurations go to diffRelayConfigurations. Its changes are printed as +, ~
 * and - lines under a heading each time the kind changes, or as one JSON object that also holds
 * the warnings of each file's read. The exit status is 0 with no change, 1 with any change and 2
 * when a file cannot be compared.
 */
#include "tools/diff_command.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "relay/configuration_diff.h"
#include "relay/yaml_config.h"
#include "tools/diagnostics.h"
#include "tools/file_input.h"

namespace oxbow::relay::tool {
namespace {

using Change = ConfigurationChange::Change;
using Kind = ConfigurationChange::Kind;

// kError shares the value 2 with kUsageError and also stands for a rejected file.
constexpr int kSame = 0;
constexpr int kDiffers = 1;
constexpr int kError = 2;

// Reads `path` as check does, on a dry-run manager of its own; false (after
// check's lines, or the tool's for an unreadable file) when it cannot be
// compared.
bool readForDiff(const std::string& path, const FileReadOptions& options,
                 ReadResult* result) {
  // An unreadable file returns at once; readFile has said why.
  if (!readFile(path, options, result)) return false;
  // The read's log lines go to result->records rather than the terminal, so problemsText can show
  // them later at their places.
  result->config = readCollectingLog(&result->records, [result] {
    return checkRelayConfiguration(ConnectionManager::createDryRun(),
                                   result->text, &result->report);
  });
  if (result->config) return true;
  // A rejection shows check's lines, then why the diff stops.
  std::cerr << problemsText(*result) << "relay-config: " << nameOf(path)
            << " was rejected; there is nothing to compare" << std::endl;
  return false;
}

const char* heading(Kind kind) {
  switch (kind) {
    case Kind::kSetting:
      return "settings";
    case Kind::kManagementInterface:
      return "management interfaces";
    case Kind::kRelayPort:
      return "relay ports";
    case Kind::kTcpForward:
      return "tcp forwards";
    case Kind::kUdpForward:
      return "udp forwards";
    case Kind::kTcpTarget:
      return "tcp targets";
    case Kind::kUdpTarget:
      return "udp targets";
    case Kind::kThruTarget:
      return "thru targets";
  }
  // Reached only for a value outside the switch, so every path returns a string.
  return "";
}

// "1 added, 0 changed, 20 removed".
std::string countsText(const ConfigurationDiff& diff) {
  // The counts are indexed by Change's value and labelled by position, so the values 0, 1 and 2
  // must stay added, changed and removed.
  size_t counts[3] = {0, 0, 0};
  for (const ConfigurationChange& change : diff.changes) {
    ++counts[static_cast<int>(change.change)];
  }
  return std::to_string(counts[0]) + " added, " + std::to_string(counts[1]) +
         " changed, " + std::to_string(counts[2]) + " removed";
}

// The changes under a heading per kind: "+ name  value", "~ name  old ->
// new", "- name  value"; texts of the files escaped for the terminal.
void printDiffText(const ConfigurationDiff& diff) {
  // Points at the kind of the last heading printed; a heading is printed whenever the kind
  // differs, so a run of equal kinds shares one heading.
  const Kind* kind = nullptr;
  for (const ConfigurationChange& change : diff.changes) {
    if (kind == nullptr || *kind != change.kind) {
      kind = &change.kind;
      std::cout << heading(change.kind) << ":\n";
    }
    const char mark = change.change == Change::kAdded     ? '+'
                      : change.change == Change::kRemoved ? '-'
                                                          : '~';
    std::cout << "  " << mark << " " << printableText(change.name);
    // Added shows the new value and removed the old; a changed entry prints both instead, and an
    // empty value adds nothing after the name.
    const std::string& value =
        change.change == Change::kRemoved ? change.before : change.after;
    if (change.change == Change::kChanged) {
      std::cout << "  " << printableText(change.before) << " -> "
                << printableText(change.after);
    } else if (!value.empty()) {
      std::cout << "  " << printableText(value);
    }
    std::cout << "\n";
  }
  // Warnings of the diff itself go to standard error, apart from the changes.
  for (const std::string& warning : diff.warnings) {
    std::cerr << "relay-config: warning: " << printableText(warning) << "\n";
  }
  // Ends with e.g. "relay-config: 1 added, 0 changed, 2 removed", or "no difference".
  std::cout << "relay-config: "
            << (diff.changes.empty() ? "no difference" : countsText(diff))
            << std::endl;
}

// An added entry has no old value and a removed one no new value; JSON shows that side as null,
// not as an empty string.
nlohmann::ordered_json valueOrNull(const std::string& value, bool present) {
  return present ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

// The warnings that reading `result` gave (the keys a map repeats).
void addFileWarnings(const ReadResult& result, nlohmann::ordered_json* out) {
  for (const ReadReport::OverriddenKey& key : result.report.overriddenKeys) {
    out->push_back({{"file", result.file},
                    {"line", key.overridden.line},
                    {"column", key.overridden.column},
                    {"message", describeOverride(key)}});
  }
  // Keys the report does not list get one entry with a null place.
  if (result.report.moreOverriddenKeys > 0) {
    out->push_back({{"file", result.file},
                    {"line", nullptr},
                    {"column", nullptr},
                    {"message", moreOverriddenKeys(result.report)}});
  }
}

void printDiffJson(const ReadResult& before, const ReadResult& after,
                   const ConfigurationDiff& diff, int status) {
  nlohmann::ordered_json out;
  out["old"] = before.file;
  out["new"] = after.file;
  out["exit_status"] = status;
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const ConfigurationChange& change : diff.changes) {
    changes.push_back(
        {{"kind", kindName(change.kind)},
         {"name", change.name},
         {"change", changeName(change.change)},
         {"old", valueOrNull(change.before, change.change != Change::kAdded)},
         {"new",
          valueOrNull(change.after, change.change != Change::kRemoved)}});
  }
  out["changes"] = std::move(changes);
  out["warnings"] = diff.warnings;
  nlohmann::ordered_json fileWarnings = nlohmann::ordered_json::array();
  // The old file's warnings come before the new file's, each tagged with its file name.
  addFileWarnings(before, &fileWarnings);
  addFileWarnings(after, &fileWarnings);
  out["file_warnings"] = std::move(fileWarnings);
  // Texts from the files may hold bytes that are not UTF-8: replaced.
  std::cout << out.dump(2, ' ', false,
                        nlohmann::ordered_json::error_handler_t::replace)
            << std::endl;
}

}  // namespace

int runDiff(const std::string& oldPath, const std::string& newPath,
            const FileReadOptions& options, bool json) {
  // Standard input can be read only once, so "-" for both is refused before anything is read.
  if (oldPath == "-" && newPath == "-") {
    std::cerr << "relay-config: standard input can stand for one file only"
              << std::endl;
    return kError;
  }
  ReadResult before;
  ReadResult after;
  // A failed old file stops before the new one is read, so at most one rejection is shown.
  if (!readForDiff(oldPath, options, &before) ||
      !readForDiff(newPath, options, &after)) {
    return kError;
  }
  // Text mode shows both reads' warnings first on standard error; JSON carries them in
  // file_warnings instead.
  if (!json) std::cerr << problemsText(before) << problemsText(after);
  // Both configs are set here, since readForDiff returns true only with a config.
  const ConfigurationDiff diff =
      diffRelayConfigurations(*before.config, *after.config);
  const int status = diff.changes.empty() ? kSame : kDiffers;
  if (json) {
    printDiffJson(before, after, diff, status);
  } else {
    printDiffText(diff);
  }
  return status;
}

}  // namespace oxbow::relay::tool
