// Reading a relay node's YAML configuration file.
//
// parseRelayConfiguration reads exactly one YAML document and builds a
// RelayConfiguration on the given connection manager, or rejects the
// document: then it logs one line saying why (level 2, channel
// "relay_yaml"; a refusal by the engine is logged by the engine on channel
// "relay_engine") and returns an empty pointer, and every target registered
// so far has been withdrawn again.  Sections are applied in ascending order
// of their keys; within a map, entries in ascending order of their keys.
// The caller owns the result.
//
// reloadRelayConfiguration reads a document as the replacement of a live
// configuration on the same connection manager, with the same rules and
// messages.  Accepted: the new configuration, which took over what both
// have in common without touching it (relay ports, forwards and management
// interfaces on the same addresses keep their sockets; targets with the
// same name and value stay registered) and changed the rest in one step;
// the live one is retired (it owns nothing and withdraws nothing when
// destroyed), so the caller must keep the result in its place: the entry
// points are [[nodiscard]], and reloadRelayConfigurationInPlace swaps the
// caller's pointer itself.  Rejected, at any point: an empty pointer, and
// the live configuration exactly as it was.  The engine's work is proportional
// to the difference.  The live configuration must not be changed while a reload
// of it runs.
//
// Every entry point can also fill a ReadReport: where in the text the
// document was rejected and what kind of fault it was, with what a tool
// needs to suggest a fix, and the keys that a later entry of the same map
// overrode.  The log lines are the same with or without one.  Without a
// report the reader does no extra work; with one, the position is found
// only once a fault is, and overrides cost only where a key repeats.
//
// Thread-safety: concurrent calls are safe as far as the connection manager
// is (ours is); of two concurrent reloads of one configuration, at most one
// succeeds.  A report belongs to the one call it is given to.

#ifndef RELAY_YAML_CONFIG_H_
#define RELAY_YAML_CONFIG_H_

#include <istream>
#include <string>
#include <vector>

#include "platform/common/export.h"
#include "platform/common/logging.h"
#include "platform/relay/relay_types.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {

// A place in the document's text: line and column from 1, the column
// counting bytes; 0 and 0 when there is none (no document at all).
struct TextPosition {
  int line = 0;
  int column = 0;
};

// What a read found besides its verdict.  Filled by the entry points below;
// a report given to one call is cleared first.
struct ReadReport {
  // The kind of fault that rejected the document.
  enum class Fault {
    kNone,              // accepted
    kSyntax,            // not YAML, or over the reader's limits
    kDocument,          // no document, a second one, or a root that is not
                        // a map of sections, or an empty one
    kUnknownKey,        // `key` is not one of `candidates`
    kUnknownRelayPort,  // `via: key` names none of `candidates`, the file's
                        // relay ports
    kMissingKey,        // the entry lacks `key` (or it is empty)
    kWrongType,         // a value (of `key`, if any) has the wrong shape
    kBadValue,          // a value (of `key`, if any) does not parse or lies
                        // out of range
    kRefused,           // the engine or the HTTP server refused the entry
    kInternal,          // a fault of the program, or a reload that cannot
                        // run; see the log
  };
  // A line logged for a fault, as the log got it: its level, channel (the
  // reader's own on relay_yaml; relay_engine, socket_address or http_server
  // for a refusal) and text, and where in the library it was logged.
  using Line = LogRecord;
  // One fault, with its place and what goes with it.
  struct Problem {
    Fault fault = Fault::kNone;
    // Where the operator edits: the node the reader was reading when it
    // gave up (the key for an unknown key, the value for a bad value or a
    // wrong type (the key when the value is empty), the entry for a missing
    // key, the entry or its value for the engine's refusal), the place of a
    // syntax error or the opening of an unclosed bracket or quote; the
    // alias, for a node reached through one.
    TextPosition position;
    // Where the aliased node is defined, for a fault reached through an
    // alias; else 0 and 0.
    TextPosition definedAt;
    std::string key;
    // The keys that the entry's map takes (kUnknownKey), or the relay ports
    // that the file names (kUnknownRelayPort), in ascending order.
    std::vector<std::string> candidates;
    // What to suggest, or "": hintFor's words, or the reader's own for a
    // common syntax mistake.
    std::string hint;
    // What else to know, or "": the other entry on an address that two
    // entries of the file use.
    std::string note;
    // The lines (level 2, a warning, and above) the read logged for this
    // fault, in order (none that an earlier key or entry logged), whether
    // or not the log shows them.
    std::vector<Line> lines;
  };
  // A key of a map given again later in the same map: its value is
  // dropped, the last one counts.
  struct OverriddenKey {
    std::string key;
    TextPosition overridden;  // the key whose value is dropped
    TextPosition by;          // the last key of that text
  };

  // The fault that rejected the document (the first one met), as problems
  // has it.
  Fault fault = Fault::kNone;
  TextPosition position;
  TextPosition definedAt;
  std::string key;
  std::vector<std::string> candidates;
  std::string hint;
  std::string note;
  std::vector<Line> lines;
  // Every fault noted, in file order (those without a place first): the
  // one that rejected the document, or, from checkRelayConfiguration, each
  // one it found, up to kMaxProblems; moreProblems counts the others.
  static constexpr size_t kMaxProblems = 50;
  std::vector<Problem> problems;
  size_t moreProblems = 0;
  // The first kMaxOverriddenKeys in document order of the overridden keys;
  // filled whenever the document is valid YAML, also when it is rejected
  // later.
  static constexpr size_t kMaxOverriddenKeys = 20;
  std::vector<OverriddenKey> overriddenKeys;
  // How many keys were overridden besides those listed.
  size_t moreOverriddenKeys = 0;
};

// What to suggest for a report's fault, or "": the report's hint when the
// reader found one; for an unknown key or relay port, "did you mean 'x'?"
// when a candidate lies within a small edit distance, else the list of
// candidates ("valid keys: ..." or "defined relay ports: ...").
OXBOW_EXPORT std::string hintFor(const ReadReport& report);
// The same for one of its problems.
OXBOW_EXPORT std::string hintFor(const ReadReport::Problem& problem);
// The fault's name, as `relay-config check --format json` gives it:
// "none", "syntax", "document", "unknown_key", "unknown_relay_port",
// "missing_key", "wrong_type", "bad_value", "refused", "internal".
OXBOW_EXPORT const char* faultName(ReadReport::Fault fault);
// "'<key>' at line <l> is overridden by line <m>", and ", column <c>" when
// both keys are on one line.
OXBOW_EXPORT std::string describeOverride(const ReadReport::OverriddenKey& key);

// Reads the document on `in`; empty when it was rejected.
OXBOW_EXPORT RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in);
// The same for a document held in a string.
OXBOW_EXPORT RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text);

// The same, filling *report (when given).
OXBOW_EXPORT RelayConfigurationConstPtr
parseRelayConfiguration(const ConnectionManagerPtr& connectionManager,
                        std::istream& in, ReadReport* report);
OXBOW_EXPORT RelayConfigurationConstPtr
parseRelayConfiguration(const ConnectionManagerPtr& connectionManager,
                        const std::string& text, ReadReport* report);

// Reads as parseRelayConfiguration does, but past every fault that leaves
// the rest readable, for a check of the file (on a dry-run manager): an
// entry or section with a fault is skipped and the read goes on, and every
// fault found is in report->problems, with its lines (each logged as
// well).  A syntax error, or a document that is no map of sections, ends
// the read; a forward or thru target that names a relay port which was
// itself refused is skipped without a fault of its own.  Empty when
// anything was found.
OXBOW_EXPORT RelayConfigurationConstPtr
checkRelayConfiguration(const ConnectionManagerPtr& connectionManager,
                        const std::string& text, ReadReport* report);

// Reads the document on `in` as the replacement of `live`; the new
// configuration, or empty (one log line saying why, `live` untouched).  A
// retired `live` is refused.  *summary, when given, counts what changed.
// On success `live` is retired at once and the result alone holds the
// node: the caller must keep it in place of `live`, for dropping it tears
// the node down (every target withdrawn, every port closed); so the result
// must be used (a compiler warning, an error under -Werror, says so).
[[nodiscard]] OXBOW_EXPORT RelayConfigurationConstPtr
reloadRelayConfiguration(const RelayConfigurationConstPtr& live,
                         std::istream& in, ReloadSummary* summary = nullptr);
// The same for a document held in a string.
[[nodiscard]] OXBOW_EXPORT RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary = nullptr);
// The same, filling *report (when given).
[[nodiscard]] OXBOW_EXPORT RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, std::istream& in,
    ReloadSummary* summary, ReadReport* report);
[[nodiscard]] OXBOW_EXPORT RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary, ReadReport* report);

// The form that cannot be misused: reads `text` as the replacement of
// *live and, when it is accepted, puts the new configuration in *live
// (true); else *live stays as it was (false; the log says why).  Dropping
// the result loses nothing but the verdict.
OXBOW_EXPORT bool reloadRelayConfigurationInPlace(
    RelayConfigurationConstPtr* live, const std::string& text,
    ReloadSummary* summary = nullptr, ReadReport* report = nullptr);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_CONFIG_H_
