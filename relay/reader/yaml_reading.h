// Reading: one read of a document into a configuration, and what the
// read's report learns on the way (internal to the reader).
//
// Every section and entry reader of yaml_config.cc works through one
// Reading.  Its fail... operations note a fault with the node being read
// and return false, so that a reader can end with `return reading.fail...`.
// Without a report they do nothing but return false, and the read costs
// nothing more.  With one, the reader's lines (and the engine's) are
// collected while the read runs, on this thread only, and each fault gets
// the lines logged for it: those of its entry, or, for a fault of one key,
// those since that key was reached (so that a line an earlier key logged
// is not carried to a later key's fault).
//
// Two ways to read: the first fault ends the read (the readers further out
// see the failure and note nothing more), or, for a check of the file,
// every entry (and every section) with a fault is skipped and the read
// goes on, so that every independent fault is noted, up to kMaxProblems.
//
// Ownership: a Reading refers to the caller's configuration and report,
// which outlive it.  Single-threaded.

#ifndef RELAY_YAML_READING_H_
#define RELAY_YAML_READING_H_

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/logging.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"
#include "relay/document/yaml_document.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

// The reader's own lines: level 2, channel "relay_yaml".
#define RELAY_YAML_LOG(...) OXBOW_LOG(2, "relay_yaml", __VA_ARGS__)
#define RELAY_YAML_LOG_STREAM() OXBOW_LOG_STREAM(2, "relay_yaml")

namespace oxbow {
namespace relay {

// One row of a key table: a key and the kind its value must have.
struct FieldTypeDescription {
  std::string name;
  NodeType::value type;
};

// One key/value pair of a map node.
struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

inline YamlEntry entryOf(const YamlNode& map, size_t i) {
  return {map.key(i), map.value(i)};
}

// The value of `key` in `map`, if the map has that key (a linear search:
// only on a fault's way).
bool findValue(const YamlNode& map, const char* key, YamlNode* value);

class Reading {
 public:
  using Fault = ReadReport::Fault;

  // `report` may be null.  With `everyFault`, the read goes on past faults.
  Reading(const RelayConfigurationPtr& configuration, ReadReport* report,
          bool everyFault);
  ~Reading();
  // Completes the report: the faults in file order, their hints, the first
  // one at the top.
  void finish();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  const RelayConfigurationPtr& configuration() const { return configuration_; }
  void setRoot(const YamlNode& root) { root_ = root; }
  bool reporting() const { return report_ != nullptr; }
  bool everyFault() const { return everyFault_; }
  // Whether any fault was noted (or, without a report, met).
  bool faulted() const { return faults_ > 0; }

  // Reads one entry, or one section, with `read` (which returns false after
  // a fault): true to go on, when the entry was read or, when every fault
  // is wanted, when its fault was noted.  A failure that `read` noted
  // nowhere is placed at `place`; a node without the text that a required
  // read wants (YAML::InvalidScalar) is logged as the entry point logs an
  // exception and noted at its mark.
  template <typename Read>
  bool entry(const YamlNode& place, Read&& read) {
    if (!report_) {
      if (read()) return true;
      ++faults_;
      return false;
    }
    const Marks outer = marks_;
    marks_.entry = marks_.key = lineCount();
    const size_t before = faults_;
    bool ok;
    try {
      ok = read();
    } catch (const YAML::InvalidScalar& e) {
      ok = failException(e);
    }
    if (!ok && faults_ == before) fail(place, Fault::kRefused);
    marks_ = outer;
    return ok || everyFault_;
  }
  // The entry's key that is read next: a fault of it gets the lines logged
  // from here on.
  void beginKey() { marks_.key = lineCount(); }
  // The entry's keys are read: a fault now gets all of the entry's lines.
  void endKeys() { marks_.key = marks_.entry; }

  // The fault `fault` at `node`, about `key` (if any), with the reader's
  // own hint (if any).
  bool fail(const YamlNode& node, Fault fault, const std::string& key = "",
            const std::string& hint = "");
  // A fault placed at a mark: a syntax error, or one without a node.
  bool failAt(const YAML::Mark& mark, Fault fault, const std::string& key = "",
              const std::string& hint = "");
  // A fault of the entry's value, placed at the key when the value is
  // empty (an empty node has no place of its own).
  bool failValue(const YamlEntry& entry, Fault fault, const std::string& key) {
    return fail(entry.value.type() == NodeType::Null ? entry.key : entry.value,
                fault, key);
  }
  // A key that the map does not take; `valid` are the keys it does.
  bool failUnknownKey(const YamlNode& keyNode, const std::string& key,
                      std::initializer_list<const char*> valid);
  bool failUnknownKey(const YamlNode& keyNode, const std::string& key,
                      const FieldTypeDescription* table, size_t count);
  // `via: name` names no relay port of the file.
  bool failUnknownRelayPort(const YamlNode& value, const std::string& name);
  // A key that `entry` lacks (or holds empty, in map `map`): placed at its
  // empty value when it is there, else at the entry.
  bool failMissingKey(const YamlNode& entry, const YamlNode& map,
                      const char* key);
  // An exception that the entry point logs: noted at its mark (a node
  // without text: a wrong type), after the entry point's line.
  bool failException(const std::exception& e);
  // A syntax error of `reader`'s text: noted at its place, or where the text
  // shows the mistake that caused it, with a hint for a common one.
  bool failSyntax(const YamlDocumentReader& reader,
                  const YAML::ParserException& e);
  // The required read of `node` follows: should it throw, the hint for an
  // unquoted IPv6 address goes with the fault.
  void textRequired(const YamlNode& node);
  // The engine's verdict `ok` on the entry at `node`.
  bool engine(bool ok, const YamlNode& node) {
    return ok || fail(node, Fault::kRefused);
  }
  // After the engine refused a new socket on `address` in a reload: when a
  // socket of the running configuration that the new document does not
  // keep holds the address, says that an address moves between a relay
  // port, a forward and a management interface only in two reloads.
  void explainHeldAddress(const SocketAddress& address, bool isUdp);
  // The engine's verdict on what holds the address at `node`, placed from
  // what the engine says it refused: an address that is unset (its text did
  // not parse) is the fault (at `entry` when `node` is empty), anything
  // else the entry at `entry`.
  bool engineWithAddress(bool ok, const Refusal& refusal, const YamlNode& node,
                         const YamlNode& entry, const char* key);

  // An entry of the file holds `address` for a socket of `transport`
  // (IPv6-only or not); `what` names it ("relay port 'main'").  Noted only
  // for a report, to name it when another entry's address clashes.
  void holds(RelayMessage_ConnectionType transport,
             const SocketAddress& address, bool v6Only, const std::string& what,
             const YamlNode& node);
  // The engine refused `what`'s `address` (at `node`): when an entry of the
  // file holds a clashing address, notes the fault at the entry later in
  // the file, naming the other one and its place; false either way, and
  // *noted says whether it did.
  bool failClash(RelayMessage_ConnectionType transport,
                 const SocketAddress& address, bool v6Only,
                 const std::string& what, const YamlNode& node, bool* noted);

  // A relay port that was not made: a forward or thru target that names
  // it fails for that reason alone, which a read of every fault does not
  // report again.
  void notePortFailed(const std::string& name);
  bool portFailed(const std::string& name) const {
    return failedPorts_.count(name) != 0;
  }
  // Skips the entry for a fault that is noted elsewhere already.
  bool skipDependent() {
    ++faults_;
    return false;
  }

 private:
  // Where the lines of the current entry and key start.
  struct Marks {
    size_t entry = 0;
    size_t key = 0;
  };

  size_t lineCount() const {
    return collector_ ? collector_->records().size() : 0;
  }
  // Counts a fault; true when it is to be noted: the first one, or, when
  // every fault is wanted, one within ReadReport::kMaxProblems (the others
  // are only counted).
  bool admit();
  // Notes an admitted fault at `at`, with the lines logged for it.
  ReadReport::Problem& note(Fault fault, const TextPosition& at,
                            const std::string& key);
  // The same at `node`, with where it is defined when it was reached
  // through an alias.
  ReadReport::Problem& note(Fault fault, const YamlNode& node,
                            const std::string& key);

  const RelayConfigurationPtr& configuration_;
  ReadReport* const report_;
  const bool everyFault_;
  std::unique_ptr<ThreadLogCollector> collector_;  // while reporting
  std::optional<YamlNode> root_;
  Marks marks_;
  // An address that an entry of the file holds.
  struct Holder {
    RelayMessage_ConnectionType transport;
    SocketAddress address;
    bool v6Only;
    std::string what;
    YamlNode node;
  };

  size_t faults_ = 0;  // noted (or, without a report, met)
  std::vector<Holder> holders_;
  std::string pendingHint_;  // for the exception a required read throws
  std::set<std::string> failedPorts_;
};

// "line:column" of a place from 1.
TextPosition positionOf(const YAML::Mark& mark);

// Notes in *report the first keys that the document's maps repeat, in
// document order, and how many more there are (read_report.cc).
void noteOverriddenKeys(const YamlDocument& document, ReadReport* report);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_READING_H_
