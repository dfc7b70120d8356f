// The configuration file reader: one YAML document into a RelayConfiguration.
//
// The document is parsed completely into the reader's own tree
// (yaml_document.h) before any section is applied.  Map entries are visited
// in ascending byte order of their keys, so the order of side effects and
// the first fault reported depend only on the key texts.  Each reader below
// logs at most one line (level 2, channel "relay_yaml") for the first fault
// it finds itself and returns false; false from a configuration operation
// means the engine refused and logged its own line.
//
// Every reader goes through a Reading, which, when the caller wants a
// ReadReport, notes the first fault with the node that was being read.
// Nothing is noted while all goes well: a node's place (a binary search in
// the line starts) is looked up only for the fault.

#include "relay/yaml_config.h"

#include <sys/types.h>
#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/logging.h"
#include "platform/common/socket_address.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_document.h"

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

namespace {

using Fault = ReadReport::Fault;

YamlEntry entryOf(const YamlNode& map, size_t i) {
  return {map.key(i), map.value(i)};
}

TextPosition positionOf(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return {mark.line + 1, mark.column + 1};
}

// The value of `key` in `map`, if the map has that key (a linear search:
// only on a fault's way).
bool findValue(const YamlNode& map, const char* key, YamlNode* value) {
  if (map.type() != NodeType::Map) return false;
  std::string text;
  for (size_t i = 0; i < map.size(); ++i) {
    if (map.key(i).getScalar(&text) && text == key) {
      *value = map.value(i);
      return true;
    }
  }
  return false;
}

// One read of a document into a configuration: the configuration, the
// document's root, and, when a report is wanted, the first fault noted.
// Every fail... operation returns false, so that a reader can end with
// `return reading.fail...(...)`; the first one called wins, as the readers
// further out only see the failure of the one that found it.
class Reading {
 public:
  Reading(const RelayConfigurationPtr& configuration, ReadReport* report)
      : configuration_(configuration), report_(report) {}

  const RelayConfigurationPtr& configuration() const { return configuration_; }
  void setRoot(const YamlNode& root) { root_ = root; }
  bool reporting() const { return report_ != nullptr; }

  // The fault `fault` at `node`, about `key` (if any).
  bool fail(const YamlNode& node, Fault fault, const std::string& key = "") {
    return failAt(node.mark(), fault, key);
  }
  bool failAt(const YAML::Mark& mark, Fault fault,
              const std::string& key = "") {
    if (!report_ || failed_) return false;
    failed_ = true;
    report_->fault = fault;
    report_->position = positionOf(mark);
    report_->key = key;
    return false;
  }
  // A fault of the entry's value, placed at the key when the value is
  // empty (an empty node has no place of its own).
  bool failValue(const YamlEntry& entry, Fault fault, const std::string& key) {
    return fail(entry.value.type() == NodeType::Null ? entry.key : entry.value,
                fault, key);
  }
  // A key that the map does not take; `valid` are the keys it does.
  bool failUnknownKey(const YamlNode& keyNode, const std::string& key,
                      std::initializer_list<const char*> valid) {
    if (!report_ || failed_) return false;
    fail(keyNode, Fault::kUnknownKey, key);
    report_->candidates.assign(valid.begin(), valid.end());
    std::sort(report_->candidates.begin(), report_->candidates.end());
    return false;
  }
  bool failUnknownKey(const YamlNode& keyNode, const std::string& key,
                      const FieldTypeDescription* table, size_t count) {
    if (!report_ || failed_) return false;
    fail(keyNode, Fault::kUnknownKey, key);
    for (size_t i = 0; i < count; ++i) {
      report_->candidates.push_back(table[i].name);
    }
    std::sort(report_->candidates.begin(), report_->candidates.end());
    return false;
  }
  // `via: name` names no relay port of the file.
  bool failUnknownRelayPort(const YamlNode& value, const std::string& name);
  // A key that `entry` lacks (or holds empty, in map `map`): placed at its
  // empty value when it is there, else at the entry.
  bool failMissingKey(const YamlNode& entry, const YamlNode& map,
                      const char* key) {
    if (!report_ || failed_) return false;
    YamlNode value = entry;
    findValue(map, key, &value);
    return fail(value, Fault::kMissingKey, key);
  }
  // The engine's verdict `ok` on the entry at `node`.
  bool engine(bool ok, const YamlNode& node) {
    return ok || fail(node, Fault::kRefused);
  }
  // After the engine refused a new socket on `address` in a reload: when a
  // socket of the running configuration that the new document does not
  // keep holds the address, says that an address moves between a relay
  // port, a forward and a management interface only in two reloads.
  void explainHeldAddress(const SocketAddress& address, bool isUdp);
  // The engine's verdict on what holds the address at `node`: an address
  // that did not parse is the fault, else the entry at `entry`.
  bool engineWithAddress(bool ok, const SocketAddress& address,
                         const YamlNode& node, const YamlNode& entry,
                         const char* key) {
    if (ok) return true;
    if (!address.isSet()) return fail(node, Fault::kBadValue, key);
    return fail(entry, Fault::kRefused);
  }

 private:
  const RelayConfigurationPtr& configuration_;
  ReadReport* const report_;
  std::optional<YamlNode> root_;
  bool failed_ = false;
};

// Whether the document `root` keeps `holder`, a socket of the running
// configuration asked for on `requested`: its section asks for that
// address again (a relay port's value, a management interface, a forward's
// `from`), which takes the socket over.  An ephemeral relay port (port 0)
// is taken over by the port of the same name first: only that one counts.
bool documentKeeps(const YamlNode& root, const ReloadSummary::Item& holder,
                   const SocketAddress& requested) {
  using Kind = ReloadSummary::Item::Kind;
  const Kind kind = holder.kind;
  const char* key = kind == Kind::kRelayPort ? "relay_ports"
                    : kind == Kind::kManagementInterface
                        ? "management_interfaces"
                    : kind == Kind::kTcpForward ? "tcp_forwards"
                                                : "udp_forwards";
  YamlNode section = root;
  if (!findValue(root, key, &section)) return false;
  const auto asks = [&requested](const YamlNode& node) {
    std::string text;
    return node.getScalar(&text) &&
           SocketAddress::ip(text, SocketAddress::kSilent) == requested;
  };
  const bool map = section.type() == NodeType::Map;
  if (map != (kind == Kind::kRelayPort)) return false;
  std::string name;
  for (size_t i = 0; i < section.size(); ++i) {
    if (map) {
      if (asks(section.value(i)) &&
          (requested.port() != 0 ||
           (section.key(i).getScalar(&name) && name == holder.name))) {
        return true;
      }
      continue;
    }
    YamlNode element = section.element(i);
    if (kind != Kind::kManagementInterface &&
        !findValue(element, "from", &element)) {
      continue;
    }
    if (asks(element)) return true;
  }
  return false;
}

void Reading::explainHeldAddress(const SocketAddress& address, bool isUdp) {
  ReloadSummary::Item holder;
  SocketAddress requested;
  if (!root_ || !configuration_->findUnclaimedHolder(address, isUdp, &holder,
                                                     &requested)) {
    return;
  }
  // Kept by the new document too: then the file's own entries clash.
  if (documentKeeps(*root_, holder, requested)) return;
  RELAY_YAML_LOG_STREAM() << address.toString() << " is held by "
                          << describeItem(holder)
                          << ", removed in this reload: move it in two "
                             "reloads.";
}

// The root's sections, in dispatch order (the index is the dispatch value).
enum TopLevelField {
  kTcpForwards = 0,
  kUdpForwards,
  kTcpTargets,
  kUdpTargets,
  kThruTargets,
  kRelayPorts,
  kManagementInterfaces,
  kHostName,
  kMaxHopsForThruConnection,
  kMaxIncomingPathToTarget,
  kTopLevelFieldCount
};

// Built on first use (thread-safe), kept until process exit.
const FieldTypeDescription* topLevelFields() {
  static const FieldTypeDescription fields[kTopLevelFieldCount] = {
      {"tcp_forwards", NodeType::Sequence},
      {"udp_forwards", NodeType::Sequence},
      {"tcp_targets", NodeType::Map},
      {"udp_targets", NodeType::Map},
      {"thru_targets", NodeType::Sequence},
      {"relay_ports", NodeType::Map},
      {"management_interfaces", NodeType::Sequence},
      {"host_name", NodeType::Scalar},
      {"max_hops_for_thru_connection", NodeType::Scalar},
      {"max_incoming_path_to_target", NodeType::Scalar},
  };
  return fields;
}

enum ThruTargetField {
  kLocalTarget = 0,
  kRemoteTarget,
  kType,
  kPathToTarget,
  kVia,
  kThruTargetFieldCount
};

const FieldTypeDescription* thruTargetFields() {
  static const FieldTypeDescription fields[kThruTargetFieldCount] = {
      {"local_target", NodeType::Scalar},
      {"remote_target", NodeType::Scalar},
      {"type", NodeType::Scalar},
      {"path_to_target", NodeType::Sequence},
      {"via", NodeType::Scalar},
  };
  return fields;
}

bool Reading::failUnknownRelayPort(const YamlNode& value,
                                   const std::string& name) {
  if (!report_ || failed_) return false;
  fail(value, Fault::kUnknownRelayPort, name);
  YamlNode ports = value;
  if (root_ && findValue(*root_, "relay_ports", &ports)) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports.key(i).getScalar(&text)) report_->candidates.push_back(text);
    }
  }
  return false;
}

// The index of the row whose name is the entry's key, or -1 after logging
// why the entry is not acceptable.  A key without text throws
// YAML::InvalidScalar.
ssize_t checkFieldAndGetIndex(Reading& reading,
                              const FieldTypeDescription* table, size_t count,
                              const YamlEntry& entry, const char* label) {
  const std::string key = entry.key.scalar();
  for (size_t i = 0; i < count; ++i) {
    if (table[i].name.size() != key.size() || table[i].name != key) continue;
    if (entry.value.type() != table[i].type) {
      RELAY_YAML_LOG("Key '%s' has type %s instead of %s in %s.", key.c_str(),
                     nodeTypeName(entry.value.type()),
                     nodeTypeName(table[i].type), label);
      reading.failValue(entry, Fault::kWrongType, key);
      return -1;
    }
    return static_cast<ssize_t>(i);
  }
  RELAY_YAML_LOG("Key '%s' unknown in %s.", key.c_str(), label);
  reading.failUnknownKey(entry.key, key, table, count);
  return -1;
}

// Reads the entry's value as an unsigned 32-bit number and hands it to
// `setter`, whose verdict is the result; false after a message when the
// text is no such number.
bool parseUInt32(Reading& reading, const YamlEntry& entry,
                 const std::function<bool(unsigned int)>& setter) {
  std::string text;
  uint32_t value = 0;
  if (entry.value.getScalar(&text) && ParseUInt32(text, &value)) {
    return reading.engine(setter(value), entry.value);
  }
  const std::string key = entry.key.scalar();
  RELAY_YAML_LOG("Error parsing 32-bit unsigned integer for key %s",
                 key.c_str());
  return reading.failValue(entry, Fault::kBadValue, key);
}

// Applies the host_name section; an empty name is refused with a message.
bool parseHostName(Reading& reading, const YamlEntry& entry) {
  const std::string hostName = entry.value.scalar();
  if (hostName.empty()) {
    RELAY_YAML_LOG(
        "Setting an empty host name in the host_name section has no effect.");
    return reading.failValue(entry, Fault::kBadValue, "host_name");
  }
  return reading.engine(reading.configuration()->setHostName(hostName),
                        entry.value);
}

// The required read of `node` into *out, reusing its storage: as
// YamlNode::scalar(), throws YAML::InvalidScalar when the node has no text.
void readScalar(const YamlNode& node, std::string* out) {
  if (!node.getScalar(out)) throw YAML::InvalidScalar(node.mark());
}

// fromStringUsingStreamOperator for a duration, without a string stream for
// the usual text: one made only of printable ASCII holds no white space, so
// the stream would read all of it as the one word that it parses.
bool parseDuration(const std::string& text, Duration* duration) {
  for (char c : text) {
    if (c <= ' ' || c > '~') {
      return fromStringUsingStreamOperator(text, duration);
    }
  }
  return Duration::parse(text, duration);
}

// Reads one udp_targets entry (`name` and its map) and registers the
// target.
bool parseUdpTarget(Reading& reading, const YamlNode& nameNode,
                    const YamlNode& entry) {
  const std::string name = nameNode.scalar();
  if (entry.type() != NodeType::Map) {
    RELAY_YAML_LOG("%s should be a Map, not a %s", "A udp target entry",
                   nodeTypeName(entry.type()));
    return reading.failValue({nameNode, entry}, Fault::kWrongType, name);
  }
  std::string addressText;
  std::string timeoutText;
  Duration timeout;
  bool timeoutSeen = false;
  std::string key;
  std::string text;
  for (size_t i = 0; i < entry.size(); ++i) {
    const YamlEntry pair = entryOf(entry, i);
    readScalar(pair.key, &key);
    if (pair.value.type() != NodeType::Scalar) {
      RELAY_YAML_LOG_STREAM()
          << "Key '" << key << "' in udp target had type "
          << nodeTypeName(pair.value.type()) << " instead of Scalar.";
      return reading.failValue(pair, Fault::kWrongType, key);
    }
    readScalar(pair.value, &text);
    if (key == "target") {
      addressText.swap(text);
    } else if (key == "timeout") {
      if (!parseDuration(text, &timeout)) {
        RELAY_YAML_LOG_STREAM()
            << "Unable to parse timeout of '" << text << "'.";
        return reading.fail(pair.value, Fault::kBadValue, key);
      }
      if (timeout < ConnectionManager::getMinSaneTimeoutInterval() ||
          timeout > ConnectionManager::getMaxSaneTimeoutInterval()) {
        RELAY_YAML_LOG_STREAM()
            << "Bad timeout: '" << text << "' for '" << name << "'.";
        return reading.fail(pair.value, Fault::kBadValue, key);
      }
      timeoutText.swap(text);
      timeoutSeen = true;
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Unknown key in udp target '" << name << "': '" << key << "'.";
      return reading.failUnknownKey(pair.key, key, {"target", "timeout"});
    }
  }
  if (!timeoutSeen) {
    RELAY_YAML_LOG_STREAM()
        << "Key 'timeout' missing for udp target '" << name << "'.";
    return reading.failMissingKey(nameNode, entry, "timeout");
  }
  if (timeout.micros() <= 0 || timeout.micros() >= INT64_C(4294967295000000)) {
    if (timeout.micros() <= 0) {
      RELAY_YAML_LOG_STREAM()
          << "Timeout may not be negative for udp target '" << name << "'.";
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Timeout of '" << timeoutText << "' is too large for udp target '"
          << name << "'.";
    }
    YamlNode value = nameNode;
    findValue(entry, "timeout", &value);
    return reading.fail(value, Fault::kBadValue, "timeout");
  }
  if (addressText.empty()) {
    RELAY_YAML_LOG_STREAM()
        << "Key 'target' missing or empty for udp target '" << name << "'.";
    return reading.failMissingKey(nameNode, entry, "target");
  }
  const SocketAddress address =
      SocketAddress::ip(addressText, SocketAddress::kLogError);
  if (reading.configuration()->addUdpTarget(name, address, timeout)) {
    return true;
  }
  YamlNode target = nameNode;
  if (reading.reporting()) findValue(entry, "target", &target);
  return reading.engineWithAddress(false, address, target, nameNode, "target");
}

// Reads one tcp_forwards or udp_forwards entry and creates the forward.
bool parseForward(Reading& reading, bool isUdp, const YamlNode& entry) {
  const char* label = isUdp ? "udp forward" : "tcp forward";
  const RelayConfigurationPtr& configuration = reading.configuration();
  SocketAddress from;
  SocketAddress to;
  std::string targetName;
  RelayPortPtr relayPort;
  int acceptBacklog = 10;
  bool fromSeen = false;
  bool toSeen = false;
  if (entry.type() != NodeType::Map) {
    RELAY_YAML_LOG("A %s entry should be a Map, not a %s", label,
                   nodeTypeName(entry.type()));
    return reading.fail(entry, Fault::kWrongType);
  }
  for (size_t i = 0; i < entry.size(); ++i) {
    const std::string key = entry.key(i).scalar();
    const std::string value = entry.value(i).scalar();
    if (key == "from") {
      from = SocketAddress::ip(value, SocketAddress::kLogError);
      fromSeen = true;
    } else if (key == "to") {
      std::vector<std::string> pieces;
      SplitString(value, "@", &pieces, kSplitKeepEmpty);
      if (pieces.size() != 2) {
        RELAY_YAML_LOG_STREAM()
            << "'to' field of " << label
            << " block should be of the form 'target@address', not: " << value;
        return reading.failValue(entryOf(entry, i), Fault::kBadValue, key);
      }
      targetName = pieces[0];
      to = SocketAddress::ip(pieces[1], SocketAddress::kLogError);
      toSeen = true;
    } else if (key == "via") {
      relayPort = configuration->getRelayPort(value);
      if (!relayPort) {
        RELAY_YAML_LOG("Unknown relay port %s", value.c_str());
        return reading.failUnknownRelayPort(entry.value(i), value);
      }
    } else if (key == "accept_backlog" && !isUdp) {
      if (!ParseInt(value, &acceptBacklog)) {
        RELAY_YAML_LOG_STREAM()
            << "Unable to parse accept_backlog of '" << value << "'.";
        return reading.failValue(entryOf(entry, i), Fault::kBadValue, key);
      }
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Unknown key in " << label << " block: " << key;
      if (isUdp) {
        return reading.failUnknownKey(entry.key(i), key, {"from", "to", "via"});
      }
      return reading.failUnknownKey(entry.key(i), key,
                                    {"accept_backlog", "from", "to", "via"});
    }
  }
  if (!toSeen) {
    RELAY_YAML_LOG_STREAM() << "Missing 'to' key in " << label << " block.";
    return reading.failMissingKey(entry, entry, "to");
  }
  if (!fromSeen) {
    RELAY_YAML_LOG_STREAM() << "Missing 'from' key in " << label << " block.";
    return reading.failMissingKey(entry, entry, "from");
  }
  if (!relayPort) {
    relayPort = configuration->getAnyRelayPort();
    if (!relayPort) {
      RELAY_YAML_LOG_STREAM() << "Did not find a local port.";
      return reading.fail(entry, Fault::kRefused);
    }
  }
  const bool added =
      isUdp ? configuration->addUdpForward(relayPort, from, to, targetName)
            : configuration->addTcpForward(relayPort, from, to, targetName,
                                           acceptBacklog);
  if (!added) reading.explainHeldAddress(from, isUdp);
  if (added || !reading.reporting()) return added;
  // The engine checks the from address, then the target, then the to
  // address.
  YamlNode value = entry;
  if (!from.isSet()) {
    findValue(entry, "from", &value);
    return reading.fail(value, Fault::kBadValue, "from");
  }
  if (targetName.empty() || !to.isSet()) {
    findValue(entry, "to", &value);
    return reading.fail(value, Fault::kBadValue, "to");
  }
  return reading.fail(entry, Fault::kRefused);
}

// Reads a forwards section, entry by entry; false at the first refused one.
bool parseForwards(Reading& reading, bool isUdp, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    if (!parseForward(reading, isUdp, section.element(i))) return false;
  }
  return true;
}

// Appends the addresses of a path_to_target sequence to *path.
bool parsePathToTarget(Reading& reading, const YamlNode& node,
                       std::vector<SocketAddress>* path) {
  if (node.type() != NodeType::Sequence) {
    RELAY_YAML_LOG("%s should be a Sequence, not a %s",
                   "A thru target path_to_target", nodeTypeName(node.type()));
    return reading.fail(node, Fault::kWrongType, "path_to_target");
  }
  for (size_t i = 0; i < node.size(); ++i) {
    const YamlNode element = node.element(i);
    if (element.type() != NodeType::Scalar) {
      RELAY_YAML_LOG("%s should be a Scalar, not a %s",
                     "Address in thru target path_to_target",
                     nodeTypeName(element.type()));
      return reading.fail(element, Fault::kWrongType, "path_to_target");
    }
    path->push_back(
        SocketAddress::ip(element.scalar(), SocketAddress::kLogError));
  }
  return true;
}

// Notes the engine's refusal of a thru target: at the first hop of its
// path that did not parse, else at the entry.
bool failThruTarget(Reading& reading, const YamlNode& entry,
                    const std::vector<SocketAddress>& path) {
  YamlNode pathNode = entry;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!path[i].isSet() && findValue(entry, "path_to_target", &pathNode) &&
        i < pathNode.size()) {
      return reading.fail(pathNode.element(i), Fault::kBadValue,
                          "path_to_target");
    }
  }
  return reading.fail(entry, Fault::kRefused);
}

// Reads one thru_targets entry and registers the thru target.
bool parseThruTarget(Reading& reading, const YamlNode& entry) {
  if (entry.type() != NodeType::Map) {
    RELAY_YAML_LOG("%s should be a Map, not a %s", "A thru target entry",
                   nodeTypeName(entry.type()));
    return reading.fail(entry, Fault::kWrongType);
  }
  const RelayConfigurationPtr& configuration = reading.configuration();
  const FieldTypeDescription* fields = thruTargetFields();
  std::string type;
  std::string localTarget;
  std::string remoteTarget = "\\0";
  std::vector<SocketAddress> path;
  RelayPortPtr relayPort;
  for (size_t i = 0; i < entry.size(); ++i) {
    const YamlEntry pair = entryOf(entry, i);
    switch (checkFieldAndGetIndex(reading, fields, kThruTargetFieldCount, pair,
                                  "thru_target")) {
      case kLocalTarget:
        localTarget = pair.value.scalar();
        break;
      case kRemoteTarget:
        remoteTarget = pair.value.scalar();
        break;
      case kType:
        type = pair.value.scalar();
        break;
      case kPathToTarget:
        if (!parsePathToTarget(reading, pair.value, &path)) return false;
        break;
      case kVia: {
        const std::string name = pair.value.scalar();
        relayPort = configuration->getRelayPort(name);
        if (!relayPort) {
          RELAY_YAML_LOG("Unknown relay port %s", name.c_str());
          return reading.failUnknownRelayPort(pair.value, name);
        }
        break;
      }
      default:
        return false;
    }
  }
  if (type.empty()) {
    RELAY_YAML_LOG("Key 'type' missing for thru target");
    return reading.failMissingKey(entry, entry, "type");
  }
  if (localTarget.empty()) {
    RELAY_YAML_LOG("Key 'local_target' missing for thru target");
    return reading.failMissingKey(entry, entry, "local_target");
  }
  if (!relayPort) {
    relayPort = configuration->getAnyRelayPort();
    if (!relayPort) {
      RELAY_YAML_LOG("Unable to std::bind to ephemeral relay port.");
      return reading.fail(entry, Fault::kRefused);
    }
  }
  bool isUdp;
  if (type == "udp") {
    isUdp = true;
  } else if (type == "tcp") {
    isUdp = false;
  } else {
    RELAY_YAML_LOG("Unexpected type '%s' for field 'type' in thru target",
                   type.c_str());
    YamlNode value = entry;
    findValue(entry, "type", &value);
    return reading.fail(value, Fault::kBadValue, "type");
  }
  if (configuration->addThruTarget(isUdp, localTarget, remoteTarget, path,
                                   relayPort)) {
    return true;
  }
  return reading.reporting() && failThruTarget(reading, entry, path);
}

// Reads the management_interfaces section: one interface per address.
bool parseManagementInterfaces(Reading& reading, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlNode element = section.element(i);
    const SocketAddress address =
        SocketAddress::ip(element.scalar(), SocketAddress::kLogError);
    const bool added = reading.configuration()->addManagementInterface(address);
    if (!added) reading.explainHeldAddress(address, false);
    if (!reading.engineWithAddress(added, address, element, element,
                                   "management_interfaces")) {
      return false;
    }
  }
  return true;
}

// relay_ports and tcp_targets: name -> address text, added by `add`.
bool parseAddressMap(
    Reading& reading, const YamlNode& section, const char* label,
    const std::function<bool(const std::string&, const SocketAddress&)>& add) {
  std::string name;
  std::string addressText;
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlEntry entry = entryOf(section, i);
    readScalar(entry.key, &name);
    readScalar(entry.value, &addressText);
    const SocketAddress address =
        SocketAddress::ip(addressText, SocketAddress::kLogError);
    if (!reading.engineWithAddress(add(name, address), address, entry.value,
                                   entry.key, label)) {
      return false;
    }
  }
  return true;
}

bool parseUdpTargets(Reading& reading, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    if (!parseUdpTarget(reading, section.key(i), section.value(i))) {
      return false;
    }
  }
  return true;
}

bool parseThruTargets(Reading& reading, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    if (!parseThruTarget(reading, section.element(i))) return false;
  }
  return true;
}

// Runs the reader of one top-level section.
bool parseSection(Reading& reading, ssize_t index, const YamlEntry& entry) {
  using std::placeholders::_1;
  using std::placeholders::_2;
  const RelayConfigurationPtr& configuration = reading.configuration();
  RelayConfiguration* raw = configuration.get();
  switch (index) {
    case kTcpForwards:
      return parseForwards(reading, false, entry.value);
    case kUdpForwards:
      return parseForwards(reading, true, entry.value);
    case kTcpTargets:
      return parseAddressMap(
          reading, entry.value, "tcp_targets",
          std::bind(&RelayConfiguration::addTcpTarget, raw, _1, _2));
    case kUdpTargets:
      return parseUdpTargets(reading, entry.value);
    case kThruTargets:
      return parseThruTargets(reading, entry.value);
    case kRelayPorts:
      return parseAddressMap(reading, entry.value, "relay_ports",
                             [&reading, raw](const std::string& name,
                                             const SocketAddress& address) {
                               if (raw->addRelayPort(name, address))
                                 return true;
                               reading.explainHeldAddress(address, false);
                               return false;
                             });
    case kManagementInterfaces:
      return parseManagementInterfaces(reading, entry.value);
    case kHostName:
      return parseHostName(reading, entry);
    case kMaxHopsForThruConnection:
      return parseUInt32(
          reading, entry,
          std::bind(&RelayConfiguration::setMaxHopsForThruConnection,
                    configuration, _1));
    case kMaxIncomingPathToTarget:
      return parseUInt32(
          reading, entry,
          std::bind(&RelayConfiguration::setMaxIncomingPathToTarget,
                    configuration, _1));
    default:
      return false;
  }
}

// Applies a parsed root: Map check, then every section in key order.
bool applyDocument(Reading& reading, const YamlNode& root) {
  if (root.type() != NodeType::Map) {
    RELAY_YAML_LOG("%s should be a Map, not a %s", "Relay configuration",
                   nodeTypeName(root.type()));
    return reading.fail(root, Fault::kDocument);
  }
  reading.setRoot(root);
  const FieldTypeDescription* fields = topLevelFields();
  for (size_t i = 0; i < root.size(); ++i) {
    const YamlEntry entry = entryOf(root, i);
    ssize_t index = checkFieldAndGetIndex(reading, fields, kTopLevelFieldCount,
                                          entry, "top-level");
    if (index < 0) return false;
    if (!parseSection(reading, index, entry)) {
      // Whatever refused without saying where: the section.
      return reading.fail(entry.key, Fault::kRefused);
    }
  }
  if (root.size() == 0) {
    RELAY_YAML_LOG_STREAM() << "Empty configuration!";
    return reading.fail(root, Fault::kDocument);
  }
  return true;
}

// The keys that the document's maps repeat, in document order.
void noteOverriddenKeys(const YamlDocument& document, ReadReport* report) {
  for (const YamlDocument::Override& o : document.overriddenKeys()) {
    std::string key;
    o.overridden.getScalar(&key);
    report->overriddenKeys.push_back(
        {key, positionOf(o.overridden.mark()), positionOf(o.by.mark())});
  }
  std::stable_sort(report->overriddenKeys.begin(), report->overriddenKeys.end(),
                   [](const ReadReport::OverriddenKey& a,
                      const ReadReport::OverriddenKey& b) {
                     return a.overridden.line != b.overridden.line
                                ? a.overridden.line < b.overridden.line
                                : a.overridden.column < b.overridden.column;
                   });
}

// The internal document reader: true when the one document on `in` was
// applied in full.  Syntax errors end here; other exceptions leave it.
bool readDocument(Reading& reading, std::istream& in, ReadReport* report) {
  try {
    YamlDocumentReader reader(in);
    YamlDocument document;
    if (!reader.readDocument(&document)) {
      RELAY_YAML_LOG("Empty configuration.");
      return reading.failAt(YAML::Mark::null_mark(), Fault::kDocument);
    }
    if (report) noteOverriddenKeys(document, report);
    if (!applyDocument(reading, document.root())) return false;
    if (reader.skipDocument()) {
      RELAY_YAML_LOG("Multiple documents in configuration!");
      return reading.failAt(reader.documentStart(), Fault::kDocument);
    }
    return true;
  } catch (const YAML::ParserException& e) {
    RELAY_YAML_LOG_STREAM() << "Error parsing relay config file: " << e.what();
    return reading.failAt(e.mark, Fault::kSyntax);
  }
}

// Runs the internal reader on `configuration`; false when the document was
// rejected.  A fault the reader does not catch itself (a container where
// text is required) or a failed allocation is logged here and rejects the
// document too.
bool readInto(const RelayConfigurationPtr& configuration, std::istream& in,
              ReadReport* report) {
  Reading reading(configuration, report);
  try {
    return readDocument(reading, in, report);
  } catch (const std::exception& e) {
    RELAY_YAML_LOG(
        "Caught exception while parsing yaml configuration. Please report.\n%s",
        e.what());
    if (const auto* yaml = dynamic_cast<const YAML::Exception*>(&e)) {
      return reading.failAt(yaml->mark,
                            dynamic_cast<const YAML::InvalidScalar*>(&e)
                                ? Fault::kWrongType
                                : Fault::kInternal);
    }
    return reading.failAt(YAML::Mark::null_mark(), Fault::kInternal);
  }
}

// Clears *report, if any, for a new read.
void startReport(ReadReport* report) {
  if (report) *report = ReadReport();
}

}  // namespace

const char* faultName(ReadReport::Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kSyntax:
      return "syntax";
    case Fault::kDocument:
      return "document";
    case Fault::kUnknownKey:
      return "unknown_key";
    case Fault::kUnknownRelayPort:
      return "unknown_relay_port";
    case Fault::kMissingKey:
      return "missing_key";
    case Fault::kWrongType:
      return "wrong_type";
    case Fault::kBadValue:
      return "bad_value";
    case Fault::kRefused:
      return "refused";
    case Fault::kInternal:
      return "internal";
  }
  return "internal";
}

std::string describeOverride(const ReadReport::OverriddenKey& key) {
  return "'" + key.key + "' at line " + std::to_string(key.overridden.line) +
         " is overridden by line " + std::to_string(key.by.line);
}

namespace {

// Candidates this close to a word are offered as what was meant: one edit
// for a word of up to 3 bytes, two up to 8, else three.  Longer texts are
// not compared at all (the cost is the product of the lengths).
constexpr size_t kMaxHintWordLength = 256;
// A list of candidates shows this many, then how many more there are.
constexpr size_t kMaxListedCandidates = 20;

size_t allowedEdits(const std::string& word) {
  return word.size() <= 3 ? 1 : word.size() <= 8 ? 2 : 3;
}

// The candidates closest to `word` within allowedEdits, in their order.
std::vector<std::string> closestCandidates(
    const std::string& word, const std::vector<std::string>& candidates) {
  std::vector<std::string> closest;
  if (word.size() > kMaxHintWordLength) return closest;
  size_t best = allowedEdits(word);  // the most edits still offered
  for (const std::string& candidate : candidates) {
    const size_t gap = candidate.size() > word.size()
                           ? candidate.size() - word.size()
                           : word.size() - candidate.size();
    if (gap > best || candidate.size() > kMaxHintWordLength) continue;
    const size_t distance = editDistance(word, candidate);
    if (distance == 0 || distance > best) continue;
    if (distance < best) closest.clear();
    best = distance;
    closest.push_back(candidate);
  }
  return closest;
}

// "'a', 'b' or 'c'" (joiner " or ") / "'a', 'b', 'c'" (joiner ", ").
std::string quotedList(const std::vector<std::string>& words,
                       const char* lastJoiner) {
  std::string out;
  const size_t shown = std::min(words.size(), kMaxListedCandidates);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0)
      out += i + 1 == shown && shown == words.size() ? lastJoiner : ", ";
    out += "'" + words[i] + "'";
  }
  if (shown < words.size()) {
    out += " and " + std::to_string(words.size() - shown) + " more";
  }
  return out;
}

}  // namespace

std::string hintFor(const ReadReport& report) {
  const bool port = report.fault == Fault::kUnknownRelayPort;
  if (!port && report.fault != Fault::kUnknownKey) return "";
  const std::vector<std::string> closest =
      closestCandidates(report.key, report.candidates);
  if (!closest.empty()) {
    return "did you mean " + quotedList(closest, " or ") + "?";
  }
  if (report.candidates.empty()) {
    return port ? "the file defines no relay port" : "";
  }
  return (port ? "defined relay ports: " : "valid keys: ") +
         quotedList(report.candidates, ", ");
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in) {
  return parseRelayConfiguration(connectionManager, in, nullptr);
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text) {
  return parseRelayConfiguration(connectionManager, text, nullptr);
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in,
    ReadReport* report) {
  startReport(report);
  RelayConfigurationPtr configuration =
      std::make_shared<RelayConfiguration>(connectionManager);
  // Status documents served while the file is read show it only once whole.
  // A rejected configuration is dropped, which withdraws its targets.
  configuration->deferPublication();
  if (!readInto(configuration, in, report)) return nullptr;
  configuration->publish();
  return configuration;
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text,
    ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return parseRelayConfiguration(connectionManager, in, report);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, std::istream& in,
    ReloadSummary* summary) {
  return reloadRelayConfiguration(live, in, summary, nullptr);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary) {
  return reloadRelayConfiguration(live, text, summary, nullptr);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, std::istream& in,
    ReloadSummary* summary, ReadReport* report) {
  startReport(report);
  if (!live) {
    RELAY_YAML_LOG("There is no running configuration to reload.");
    if (report) report->fault = Fault::kInternal;
    return nullptr;
  }
  RelayConfigurationPtr next =
      std::make_shared<RelayConfiguration>(live->getConnectionManager());
  if (!next->beginReplacing(live)) {
    RELAY_YAML_LOG(
        "Refusing to reload a configuration that a reload has already "
        "replaced; reload the configuration that replaced it.");
    if (report) report->fault = Fault::kInternal;
    return nullptr;
  }
  // A rejected document drops `next`: it registered nothing, and what it
  // made new (ports, forwards, interfaces not yet serving) goes with it.
  if (!readInto(next, in, report)) return nullptr;
  if (!next->completeReplacement(summary)) {
    // The switch found a name taken meanwhile: no place in the file.
    if (report) report->fault = Fault::kRefused;
    return nullptr;
  }
  return next;
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary, ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return reloadRelayConfiguration(live, in, summary, report);
}

bool reloadRelayConfigurationInPlace(RelayConfigurationConstPtr* live,
                                     const std::string& text,
                                     ReloadSummary* summary,
                                     ReadReport* report) {
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(*live, text, summary, report);
  if (!next) return false;
  *live = std::move(next);
  return true;
}

}  // namespace relay
}  // namespace oxbow
