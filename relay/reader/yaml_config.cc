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
#include "platform/http/http_server.h"
#include "platform/relay/connection_manager.h"
#include "relay/document/yaml_document.h"
#include "relay/document/yaml_text.h"
#include "relay/reader/yaml_hints.h"
#include "relay/reader/yaml_reading.h"
#include "relay/relay_configuration.h"
#include "relay/relay_configuration_internal.h"

#define RELAY_YAML_LOG(...) OXBOW_LOG(2, "relay_yaml", __VA_ARGS__)
#define RELAY_YAML_LOG_STREAM() OXBOW_LOG_STREAM(2, "relay_yaml")

namespace oxbow {
namespace relay {

namespace {

using Fault = ReadReport::Fault;

// A text of the file as a line shows it: whole, and safe for a terminal.
std::string shown(const std::string& text) { return printableText(text); }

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
      RELAY_YAML_LOG("Key '%s' has type %s instead of %s in %s.",
                     shown(key).c_str(), nodeTypeName(entry.value.type()),
                     nodeTypeName(table[i].type), label);
      reading.failValue(entry, Fault::kWrongType, key);
      return -1;
    }
    return static_cast<ssize_t>(i);
  }
  RELAY_YAML_LOG("Key '%s' unknown in %s.", shown(key).c_str(), label);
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
                 shown(key).c_str());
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
    reading.beginKey();
    const YamlEntry pair = entryOf(entry, i);
    readScalar(pair.key, &key);
    if (pair.value.type() != NodeType::Scalar) {
      RELAY_YAML_LOG_STREAM()
          << "Key '" << shown(key) << "' in udp target had type "
          << nodeTypeName(pair.value.type()) << " instead of Scalar.";
      return reading.failValue(pair, Fault::kWrongType, key);
    }
    readScalar(pair.value, &text);
    if (key == "target") {
      addressText.swap(text);
    } else if (key == "timeout") {
      if (!parseDuration(text, &timeout)) {
        RELAY_YAML_LOG_STREAM()
            << "Unable to parse timeout of '" << shown(text) << "'.";
        return reading.fail(pair.value, Fault::kBadValue, key);
      }
      if (timeout < ConnectionManager::getMinSaneTimeoutInterval() ||
          timeout > ConnectionManager::getMaxSaneTimeoutInterval()) {
        RELAY_YAML_LOG_STREAM() << "Bad timeout: '" << shown(text) << "' for '"
                                << shown(name) << "'.";
        return reading.fail(pair.value, Fault::kBadValue, key);
      }
      timeoutText.swap(text);
      timeoutSeen = true;
    } else {
      RELAY_YAML_LOG_STREAM() << "Unknown key in udp target '" << shown(name)
                              << "': '" << shown(key) << "'.";
      return reading.failUnknownKey(pair.key, key, {"target", "timeout"});
    }
  }
  reading.endKeys();
  if (!timeoutSeen) {
    RELAY_YAML_LOG_STREAM()
        << "Key 'timeout' missing for udp target '" << shown(name) << "'.";
    return reading.failMissingKey(nameNode, entry, "timeout");
  }
  if (timeout.micros() <= 0 || timeout.micros() >= INT64_C(4294967295000000)) {
    if (timeout.micros() <= 0) {
      RELAY_YAML_LOG_STREAM() << "Timeout may not be negative for udp target '"
                              << shown(name) << "'.";
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Timeout of '" << shown(timeoutText)
          << "' is too large for udp target '" << shown(name) << "'.";
    }
    YamlNode value = nameNode;
    findValue(entry, "timeout", &value);
    return reading.fail(value, Fault::kBadValue, "timeout");
  }
  if (addressText.empty()) {
    RELAY_YAML_LOG_STREAM() << "Key 'target' missing or empty for udp target '"
                            << shown(name) << "'.";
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

RelayMessage_ConnectionType forwardTransport(bool isUdp) {
  return isUdp ? RelayMessage_ConnectionType_UDP
               : RelayMessage_ConnectionType_TCP;
}

// Notes the engine's refusal of a forward at the argument it refused: an
// address that did not parse or an empty target name at its value, a from
// address not to be had at its value as the engine's refusal, anything
// else at the entry.
bool failForward(Reading& reading, const YamlNode& entry,
                 const Refusal& refusal, const SocketAddress& from, bool isUdp,
                 const std::string& what) {
  YamlNode value = entry;
  bool noted = false;
  switch (refusal.argument) {
    case Refusal::Argument::kFrom:
      findValue(entry, "from", &value);
      if (from.isSet()) {
        reading.failClash(forwardTransport(isUdp), from, true, what, value,
                          &noted);
      }
      if (noted) return false;
      return reading.fail(
          value, from.isSet() ? Fault::kRefused : Fault::kBadValue, "from");
    case Refusal::Argument::kTargetName:
    case Refusal::Argument::kTo:
      findValue(entry, "to", &value);
      return reading.fail(value, Fault::kBadValue, "to");
    default:
      return reading.fail(entry, Fault::kRefused);
  }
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
    reading.beginKey();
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
            << " block should be of the form 'target@address', not: "
            << shown(value);
        return reading.failValue(entryOf(entry, i), Fault::kBadValue, key);
      }
      targetName = pieces[0];
      to = SocketAddress::ip(pieces[1], SocketAddress::kLogError);
      toSeen = true;
    } else if (key == "via") {
      relayPort = configuration->getRelayPort(value);
      if (!relayPort) {
        if (reading.portFailed(value)) return reading.skipDependent();
        RELAY_YAML_LOG("Unknown relay port %s", shown(value).c_str());
        return reading.failUnknownRelayPort(entry.value(i), value);
      }
    } else if (key == "accept_backlog" && !isUdp) {
      if (!ParseInt(value, &acceptBacklog)) {
        RELAY_YAML_LOG_STREAM()
            << "Unable to parse accept_backlog of '" << shown(value) << "'.";
        return reading.failValue(entryOf(entry, i), Fault::kBadValue, key);
      }
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Unknown key in " << label << " block: " << shown(key);
      if (isUdp) {
        return reading.failUnknownKey(entry.key(i), key, {"from", "to", "via"});
      }
      return reading.failUnknownKey(entry.key(i), key,
                                    {"accept_backlog", "from", "to", "via"});
    }
  }
  reading.endKeys();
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
  Refusal refusal;
  const bool added =
      isUdp ? configuration->addUdpForward(relayPort, from, to, targetName,
                                           &refusal)
            : configuration->addTcpForward(relayPort, from, to, targetName,
                                           acceptBacklog, &refusal);
  if (!added) reading.explainHeldAddress(from, isUdp);
  if (!reading.reporting()) return added;
  const std::string what =
      std::string(label) + " to '" + shown(targetName) + "'";
  if (added) {
    YamlNode fromNode = entry;
    findValue(entry, "from", &fromNode);
    reading.holds(forwardTransport(isUdp), from, true, what, fromNode);
    return true;
  }
  return failForward(reading, entry, refusal, from, isUdp, what);
}

// Reads a forwards section, entry by entry; false at the first refused one.
bool parseForwards(Reading& reading, bool isUdp, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlNode entry = section.element(i);
    if (!reading.entry(entry,
                       [&] { return parseForward(reading, isUdp, entry); })) {
      return false;
    }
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
      return reading.fail(element, Fault::kWrongType, "path_to_target",
                          unquotedIpv6Hint(element));
    }
    path->push_back(
        SocketAddress::ip(element.scalar(), SocketAddress::kLogError));
  }
  return true;
}

// Notes the engine's refusal of a thru target at the argument it refused:
// the hop of its path that did not parse, the local target (a pattern that
// does not compile, or is taken), or else the entry.
bool failThruTarget(Reading& reading, const YamlNode& entry,
                    const Refusal& refusal) {
  YamlNode value = entry;
  switch (refusal.argument) {
    case Refusal::Argument::kPath:
      if (findValue(entry, "path_to_target", &value) &&
          refusal.hop < value.size()) {
        return reading.fail(value.element(refusal.hop), Fault::kBadValue,
                            "path_to_target");
      }
      return reading.fail(entry, Fault::kRefused);
    case Refusal::Argument::kPattern:
      findValue(entry, "local_target", &value);
      return reading.fail(value, Fault::kRefused, "local_target");
    default:
      return reading.fail(entry, Fault::kRefused);
  }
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
    reading.beginKey();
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
          if (reading.portFailed(name)) return reading.skipDependent();
          RELAY_YAML_LOG("Unknown relay port %s", shown(name).c_str());
          return reading.failUnknownRelayPort(pair.value, name);
        }
        break;
      }
      default:
        return false;
    }
  }
  reading.endKeys();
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
                   shown(type).c_str());
    YamlNode value = entry;
    findValue(entry, "type", &value);
    return reading.fail(value, Fault::kBadValue, "type");
  }
  Refusal refusal;
  if (configuration->addThruTarget(isUdp, localTarget, remoteTarget, path,
                                   relayPort, &refusal)) {
    return true;
  }
  return reading.reporting() && failThruTarget(reading, entry, refusal);
}

// Reads the management_interfaces section: one interface per address.
bool parseManagementInterfaces(Reading& reading, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlNode element = section.element(i);
    const bool read = reading.entry(element, [&] {
      reading.textRequired(element);
      const SocketAddress address =
          SocketAddress::ip(element.scalar(), SocketAddress::kLogError);
      const bool added =
          reading.configuration()->addManagementInterface(address);
      if (!added) reading.explainHeldAddress(address, false);
      if (reading.reporting()) {
        // The HTTP server's IPv6 sockets take IPv4 too, as the system says.
        const bool v6Only = !address.isV6() || HttpServer::listensIpv6Only();
        if (added) {
          reading.holds(RelayMessage_ConnectionType_TCP, address, v6Only,
                        "management interface", element);
          return true;
        }
        bool noted = false;
        if (address.isSet()) {
          reading.failClash(RelayMessage_ConnectionType_TCP, address, v6Only,
                            "management interface", element, &noted);
        }
        if (noted) return false;
      }
      return reading.engineWithAddress(added, address, element, element,
                                       "management_interfaces");
    });
    if (!read) return false;
  }
  return true;
}

// relay_ports and tcp_targets: name -> address text, added by `add`.
bool parseAddressMap(
    Reading& reading, const YamlNode& section, const char* label,
    const std::function<bool(const std::string&, const SocketAddress&)>& add) {
  std::string name;
  std::string addressText;
  const bool ports = std::string(label) == "relay_ports";
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlEntry entry = entryOf(section, i);
    const bool read = reading.entry(entry.key, [&] {
      readScalar(entry.key, &name);
      reading.textRequired(entry.value);
      readScalar(entry.value, &addressText);
      const SocketAddress address =
          SocketAddress::ip(addressText, SocketAddress::kLogError);
      const bool added = add(name, address);
      if (ports && reading.reporting()) {
        // A relay port holds its address against the file's other entries.
        const std::string what = "relay port '" + shown(name) + "'";
        if (added) {
          reading.holds(RelayMessage_ConnectionType_TCP, address, true, what,
                        entry.value);
          return true;
        }
        reading.notePortFailed(name);
        bool noted = false;
        if (address.isSet()) {
          reading.failClash(RelayMessage_ConnectionType_TCP, address, true,
                            what, entry.value, &noted);
        }
        if (noted) return false;
      }
      return reading.engineWithAddress(added, address, entry.value, entry.key,
                                       label);
    });
    if (!read) return false;
  }
  return true;
}

bool parseUdpTargets(Reading& reading, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlEntry entry = entryOf(section, i);
    if (!reading.entry(entry.key, [&] {
          return parseUdpTarget(reading, entry.key, entry.value);
        })) {
      return false;
    }
  }
  return true;
}

bool parseThruTargets(Reading& reading, const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    const YamlNode entry = section.element(i);
    if (!reading.entry(entry,
                       [&] { return parseThruTarget(reading, entry); })) {
      return false;
    }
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
    // Whatever refuses without saying where is placed at the section.
    const bool read = reading.entry(entry.key, [&] {
      ssize_t index = checkFieldAndGetIndex(
          reading, fields, kTopLevelFieldCount, entry, "top-level");
      return index >= 0 && parseSection(reading, index, entry);
    });
    if (!read) return false;
  }
  if (root.size() == 0) {
    RELAY_YAML_LOG_STREAM() << "Empty configuration!";
    return reading.fail(root, Fault::kDocument);
  }
  return !reading.faulted();
}

// The first keys that the document's maps repeat, in document order, and
// how many more there are: a document of many repeats costs little more
// than one without.
void noteOverriddenKeys(const YamlDocument& document, ReadReport* report) {
  std::vector<YamlDocument::Override> all = document.overriddenKeys();
  const size_t listed = std::min(all.size(), ReadReport::kMaxOverriddenKeys);
  std::partial_sort(
      all.begin(), all.begin() + listed, all.end(),
      [](const YamlDocument::Override& a, const YamlDocument::Override& b) {
        return a.overridden.offset() < b.overridden.offset();
      });
  for (size_t i = 0; i < listed; ++i) {
    std::string key;
    all[i].overridden.getScalar(&key);
    report->overriddenKeys.push_back({key, positionOf(all[i].overridden.mark()),
                                      positionOf(all[i].by.mark())});
  }
  report->moreOverriddenKeys = all.size() - listed;
}

// Notes a syntax error at its place, or where the text shows the mistake
// that caused it, with a hint for a common one.
bool failSyntax(Reading& reading, const YamlDocumentReader& reader,
                const YAML::ParserException& e) {
  if (!reading.reporting()) return false;
  YAML::Mark at = e.mark;
  SyntaxAdvice advice;
  if (e.mark.pos >= 0) {
    advice = adviseOnSyntaxError(reader.text(), static_cast<size_t>(e.mark.pos),
                                 e.msg);
  }
  if (advice.offset != std::string_view::npos) {
    at = makeMark(advice.offset, 0, 0);
  }
  return reading.failAt(reader.placeOf(at), Fault::kSyntax, "", advice.hint);
}

// The internal document reader: true when the one document on `in` was
// applied in full.  Syntax errors end here; other exceptions leave it.
bool readDocument(Reading& reading, std::istream& in, ReadReport* report) {
  YamlDocumentReader reader(in);
  try {
    YamlDocument document;
    if (!reader.readDocument(&document)) {
      RELAY_YAML_LOG("Empty configuration.");
      return reading.failAt(YAML::Mark::null_mark(), Fault::kDocument);
    }
    if (report) noteOverriddenKeys(document, report);
    if (!applyDocument(reading, document.root())) return false;
    reading.beginKey();  // what the sections logged is theirs
    if (reader.skipDocument()) {
      RELAY_YAML_LOG("Multiple documents in configuration!");
      return reading.failAt(reader.placeOf(reader.documentStart()),
                            Fault::kDocument);
    }
    return true;
  } catch (const YAML::ParserException& e) {
    RELAY_YAML_LOG_STREAM() << "Error parsing relay config file: " << e.what();
    return failSyntax(reading, reader, e);
  }
}

// Runs the internal reader on `configuration`; false when the document was
// rejected.  A fault the reader does not catch itself (a failed allocation)
// is logged here and rejects the document too.
bool readInto(const RelayConfigurationPtr& configuration, std::istream& in,
              ReadReport* report, bool everyFault) {
  Reading reading(configuration, report, everyFault);
  bool read;
  try {
    read = readDocument(reading, in, report);
  } catch (const std::exception& e) {
    read = reading.failException(e);
  }
  reading.finish();
  return read;
}

// Clears *report, if any, for a new read.
void startReport(ReadReport* report) {
  if (report) *report = ReadReport();
}

// Puts the manager's host name and limits back to `before` where a
// rejected read changed them: a rejected document leaves the engine as it
// was.
void restoreSettings(ConnectionManager& manager,
                     const ConnectionManager::StatusPairs& before) {
  const ConnectionManager::StatusPairs now = manager.getStatusPairs();
  ConnectionManager::Changes changes;
  if (now.hostName != before.hostName) changes.hostName = before.hostName;
  if (now.maxHopsForThruConnection != before.maxHopsForThruConnection) {
    changes.maxHopsForThruConnection = before.maxHopsForThruConnection;
  }
  if (now.maxIncomingPathToTarget != before.maxIncomingPathToTarget) {
    changes.maxIncomingPathToTarget = before.maxIncomingPathToTarget;
  }
  if (changes.hostName || changes.maxHopsForThruConnection ||
      changes.maxIncomingPathToTarget) {
    manager.applyChanges(changes, nullptr);
  }
}

// A fresh read of `in` on `connectionManager`: the configuration, or empty
// after the manager's settings were put back as they were.
RelayConfigurationConstPtr readFresh(
    const ConnectionManagerPtr& connectionManager, std::istream& in,
    ReadReport* report, bool everyFault) {
  startReport(report);
  RelayConfigurationPtr configuration =
      std::make_shared<RelayConfiguration>(connectionManager);
  const ConnectionManager::StatusPairs before =
      connectionManager->getStatusPairs();
  // Status documents served while the file is read show it only once whole.
  // A rejected configuration is dropped, which withdraws its targets.
  RelayConfigurationInternal::deferPublication(*configuration);
  if (!readInto(configuration, in, report, everyFault)) {
    configuration.reset();
    restoreSettings(*connectionManager, before);
    return nullptr;
  }
  RelayConfigurationInternal::publish(*configuration);
  return configuration;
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
  std::string text = "'" + shown(key.key) + "' at line " +
                     std::to_string(key.overridden.line) +
                     " is overridden by line " + std::to_string(key.by.line);
  // On one line, the line alone does not tell which key wins.
  if (key.by.line == key.overridden.line) {
    text += ", column " + std::to_string(key.by.column);
  }
  return text;
}

namespace {

// A list of candidates shows this many, then how many more there are.
constexpr size_t kMaxListedCandidates = 20;

// "'a', 'b' or 'c'" (joiner " or ") / "'a', 'b', 'c'" (joiner ", ").
std::string quotedList(const std::vector<std::string>& words,
                       const char* lastJoiner) {
  std::string out;
  const size_t listed = std::min(words.size(), kMaxListedCandidates);
  for (size_t i = 0; i < listed; ++i) {
    if (i > 0)
      out += i + 1 == listed && listed == words.size() ? lastJoiner : ", ";
    out += "'" + shown(words[i]) + "'";
  }
  if (listed < words.size()) {
    out += " and " + std::to_string(words.size() - listed) + " more";
  }
  return out;
}

// The hint for a fault of `key` among `candidates`.
std::string hintFor(Fault fault, const std::string& key,
                    const std::vector<std::string>& candidates) {
  const bool port = fault == Fault::kUnknownRelayPort;
  if (!port && fault != Fault::kUnknownKey) return "";
  const std::vector<std::string> closest = oxbow::closestWords(key, candidates);
  if (!closest.empty()) {
    return "did you mean " + quotedList(closest, " or ") + "?";
  }
  if (candidates.empty()) {
    return port ? "the file defines no relay port" : "";
  }
  return (port ? "defined relay ports: " : "valid keys: ") +
         quotedList(candidates, ", ");
}

}  // namespace

std::string hintFor(const ReadReport& report) {
  if (!report.hint.empty()) return report.hint;
  return hintFor(report.fault, report.key, report.candidates);
}

std::string hintFor(const ReadReport::Problem& problem) {
  if (!problem.hint.empty()) return problem.hint;
  return hintFor(problem.fault, problem.key, problem.candidates);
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
  return readFresh(connectionManager, in, report, false);
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text,
    ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return parseRelayConfiguration(connectionManager, in, report);
}

RelayConfigurationConstPtr checkRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text,
    ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return readFresh(connectionManager, in, report, true);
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
  RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  if (!next) {
    RELAY_YAML_LOG(
        "Refusing to reload a configuration that a reload has already "
        "replaced; reload the configuration that replaced it.");
    if (report) report->fault = Fault::kInternal;
    return nullptr;
  }
  // A rejected document drops `next`: it registered nothing, and what it
  // made new (ports, forwards, interfaces not yet serving) goes with it.
  if (!readInto(next, in, report, false)) return nullptr;
  if (!next->commitReplacement(summary)) {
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
