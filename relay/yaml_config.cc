// The configuration file reader: one YAML document into a RelayConfiguration.
//
// The document is parsed completely into the reader's own tree
// (yaml_document.h) before any section is applied.  Map entries are visited
// in ascending byte order of their keys, so the order of side effects and
// the first fault reported depend only on the key texts.  Each reader below
// logs at most one line (level 2, channel "relay_yaml") for the first fault
// it finds itself and returns false; false from a configuration operation
// means the engine refused and logged its own line.

#include "relay/yaml_config.h"

#include <sys/types.h>
#include <yaml-cpp/exceptions.h>

#include <cstdint>
#include <exception>
#include <functional>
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

YamlEntry entryOf(const YamlNode& map, size_t i) {
  return {map.key(i), map.value(i)};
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

}  // namespace

// The index of the row whose name is the entry's key, or -1 after logging
// why the entry is not acceptable.  A key without text throws
// YAML::InvalidScalar.
ssize_t checkFieldAndGetIndex(const FieldTypeDescription* table, size_t count,
                              const YamlEntry& entry, const char* label) {
  const std::string key = entry.key.scalar();
  for (size_t i = 0; i < count; ++i) {
    if (table[i].name.size() != key.size() || table[i].name != key) continue;
    if (entry.value.type() != table[i].type) {
      RELAY_YAML_LOG("Key '%s' has type %s instead of %s in %s.", key.c_str(),
                     nodeTypeName(entry.value.type()),
                     nodeTypeName(table[i].type), label);
      return -1;
    }
    return static_cast<ssize_t>(i);
  }
  RELAY_YAML_LOG("Key '%s' unknown in %s.", key.c_str(), label);
  return -1;
}

// Reads the entry's value as an unsigned 32-bit number and hands it to
// `setter`, whose verdict is the result; false after a message when the
// text is no such number.  The configuration is not used.
bool parseUInt32(const RelayConfigurationPtr& /*configuration*/,
                 const YamlEntry& entry,
                 const std::function<bool(unsigned int)>& setter) {
  std::string text;
  uint32_t value = 0;
  if (entry.value.getScalar(&text) && ParseUInt32(text, &value)) {
    return setter(value);
  }
  RELAY_YAML_LOG("Error parsing 32-bit unsigned integer for key %s",
                 entry.key.scalar().c_str());
  return false;
}

// Applies the host_name section; an empty name is refused with a message.
bool parseHostName(const RelayConfigurationPtr& configuration,
                   const YamlNode& node) {
  const std::string hostName = node.scalar();
  if (hostName.empty()) {
    RELAY_YAML_LOG(
        "Setting an empty host name in the host_name section has no effect.");
    return false;
  }
  return configuration->setHostName(hostName);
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

// Reads one udp_targets entry and registers the target under `name`.
bool parseUdpTarget(const RelayConfigurationPtr& configuration,
                    std::string name, const YamlNode& entry) {
  if (entry.type() != NodeType::Map) {
    RELAY_YAML_LOG("%s should be a Map, not a %s", "A udp target entry",
                   nodeTypeName(entry.type()));
    return false;
  }
  std::string addressText;
  std::string timeoutText;
  Duration timeout;
  bool timeoutSeen = false;
  std::string key;
  std::string text;
  for (size_t i = 0; i < entry.size(); ++i) {
    readScalar(entry.key(i), &key);
    const YamlNode value = entry.value(i);
    if (value.type() != NodeType::Scalar) {
      RELAY_YAML_LOG_STREAM()
          << "Key '" << key << "' in udp target had type "
          << nodeTypeName(value.type()) << " instead of Scalar.";
      return false;
    }
    readScalar(value, &text);
    if (key == "target") {
      addressText.swap(text);
    } else if (key == "timeout") {
      if (!parseDuration(text, &timeout)) {
        RELAY_YAML_LOG_STREAM()
            << "Unable to parse timeout of '" << text << "'.";
        return false;
      }
      if (timeout < ConnectionManager::getMinSaneTimeoutInterval() ||
          timeout > ConnectionManager::getMaxSaneTimeoutInterval()) {
        RELAY_YAML_LOG_STREAM()
            << "Bad timeout: '" << text << "' for '" << name << "'.";
        return false;
      }
      timeoutText.swap(text);
      timeoutSeen = true;
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Unknown key in udp target '" << name << "': '" << key << "'.";
      return false;
    }
  }
  if (!timeoutSeen) {
    RELAY_YAML_LOG_STREAM()
        << "Key 'timeout' missing for udp target '" << name << "'.";
    return false;
  }
  if (timeout.micros() <= 0) {
    RELAY_YAML_LOG_STREAM()
        << "Timeout may not be negative for udp target '" << name << "'.";
    return false;
  }
  if (timeout.micros() >= INT64_C(4294967295000000)) {
    RELAY_YAML_LOG_STREAM()
        << "Timeout of '" << timeoutText << "' is too large for udp target '"
        << name << "'.";
    return false;
  }
  if (addressText.empty()) {
    RELAY_YAML_LOG_STREAM()
        << "Key 'target' missing or empty for udp target '" << name << "'.";
    return false;
  }
  const SocketAddress address =
      SocketAddress::ip(addressText, SocketAddress::kLogError);
  return configuration->addUdpTarget(name, address, timeout);
}

// Reads one tcp_forwards or udp_forwards entry and creates the forward.
bool parseForward(bool isUdp, const RelayConfigurationPtr& configuration,
                  const YamlNode& entry) {
  const char* label = isUdp ? "udp forward" : "tcp forward";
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
    return false;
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
        return false;
      }
      targetName = pieces[0];
      to = SocketAddress::ip(pieces[1], SocketAddress::kLogError);
      toSeen = true;
    } else if (key == "via") {
      relayPort = configuration->getRelayPort(value);
      if (!relayPort) {
        RELAY_YAML_LOG("Unknown relay port %s", value.c_str());
        return false;
      }
    } else if (key == "accept_backlog" && !isUdp) {
      if (!ParseInt(value, &acceptBacklog)) {
        RELAY_YAML_LOG_STREAM()
            << "Unable to parse accept_backlog of '" << value << "'.";
        return false;
      }
    } else {
      RELAY_YAML_LOG_STREAM()
          << "Unknown key in " << label << " block: " << key;
      return false;
    }
  }
  if (!toSeen) {
    RELAY_YAML_LOG_STREAM() << "Missing 'to' key in " << label << " block.";
    return false;
  }
  if (!fromSeen) {
    RELAY_YAML_LOG_STREAM() << "Missing 'from' key in " << label << " block.";
    return false;
  }
  if (!relayPort) {
    relayPort = configuration->getAnyRelayPort();
    if (!relayPort) {
      RELAY_YAML_LOG_STREAM() << "Did not find a local port.";
      return false;
    }
  }
  if (isUdp) {
    return configuration->addUdpForward(relayPort, from, to, targetName);
  }
  return configuration->addTcpForward(relayPort, from, to, targetName,
                                      acceptBacklog);
}

// Reads a forwards section, entry by entry; false at the first refused one.
bool parseForwards(bool isUdp, const RelayConfigurationPtr& configuration,
                   const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    if (!parseForward(isUdp, configuration, section.element(i))) return false;
  }
  return true;
}

// Appends the addresses of a path_to_target sequence to *path.
bool parsePathToTarget(const YamlNode& node, std::vector<SocketAddress>* path) {
  if (node.type() != NodeType::Sequence) {
    RELAY_YAML_LOG("%s should be a Sequence, not a %s",
                   "A thru target path_to_target", nodeTypeName(node.type()));
    return false;
  }
  for (size_t i = 0; i < node.size(); ++i) {
    const YamlNode element = node.element(i);
    if (element.type() != NodeType::Scalar) {
      RELAY_YAML_LOG("%s should be a Scalar, not a %s",
                     "Address in thru target path_to_target",
                     nodeTypeName(element.type()));
      return false;
    }
    path->push_back(
        SocketAddress::ip(element.scalar(), SocketAddress::kLogError));
  }
  return true;
}

// Reads one thru_targets entry and registers the thru target.
bool parseThruTarget(const RelayConfigurationPtr& configuration,
                     const YamlNode& entry) {
  if (entry.type() != NodeType::Map) {
    RELAY_YAML_LOG("%s should be a Map, not a %s", "A thru target entry",
                   nodeTypeName(entry.type()));
    return false;
  }
  const FieldTypeDescription* fields = thruTargetFields();
  std::string type;
  std::string localTarget;
  std::string remoteTarget = "\\0";
  std::vector<SocketAddress> path;
  RelayPortPtr relayPort;
  for (size_t i = 0; i < entry.size(); ++i) {
    const YamlEntry pair = entryOf(entry, i);
    switch (checkFieldAndGetIndex(fields, kThruTargetFieldCount, pair,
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
        if (!parsePathToTarget(pair.value, &path)) return false;
        break;
      case kVia:
        relayPort = configuration->getRelayPort(pair.value.scalar());
        if (!relayPort) {
          RELAY_YAML_LOG("Unknown relay port %s", pair.value.scalar().c_str());
          return false;
        }
        break;
      default:
        return false;
    }
  }
  if (type.empty()) {
    RELAY_YAML_LOG("Key 'type' missing for thru target");
    return false;
  }
  if (localTarget.empty()) {
    RELAY_YAML_LOG("Key 'local_target' missing for thru target");
    return false;
  }
  if (!relayPort) {
    relayPort = configuration->getAnyRelayPort();
    if (!relayPort) {
      RELAY_YAML_LOG("Unable to std::bind to ephemeral relay port.");
      return false;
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
    return false;
  }
  return configuration->addThruTarget(isUdp, localTarget, remoteTarget, path,
                                      relayPort);
}

// Reads the management_interfaces section: one interface per address.
bool parseManagementInterfaces(const RelayConfigurationPtr& configuration,
                               const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    const SocketAddress address = SocketAddress::ip(section.element(i).scalar(),
                                                    SocketAddress::kLogError);
    if (!configuration->addManagementInterface(address)) return false;
  }
  return true;
}

namespace {

// relay_ports and tcp_targets: name -> address text, added by `add`.
bool parseAddressMap(
    const YamlNode& section,
    const std::function<bool(const std::string&, const SocketAddress&)>& add) {
  std::string name;
  std::string addressText;
  for (size_t i = 0; i < section.size(); ++i) {
    readScalar(section.key(i), &name);
    readScalar(section.value(i), &addressText);
    if (!add(name, SocketAddress::ip(addressText, SocketAddress::kLogError))) {
      return false;
    }
  }
  return true;
}

bool parseUdpTargets(const RelayConfigurationPtr& configuration,
                     const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    if (!parseUdpTarget(configuration, section.key(i).scalar(),
                        section.value(i))) {
      return false;
    }
  }
  return true;
}

bool parseThruTargets(const RelayConfigurationPtr& configuration,
                      const YamlNode& section) {
  for (size_t i = 0; i < section.size(); ++i) {
    if (!parseThruTarget(configuration, section.element(i))) return false;
  }
  return true;
}

// Runs the reader of one top-level section.
bool parseSection(const RelayConfigurationPtr& configuration, ssize_t index,
                  const YamlEntry& entry) {
  using std::placeholders::_1;
  using std::placeholders::_2;
  RelayConfiguration* raw = configuration.get();
  switch (index) {
    case kTcpForwards:
      return parseForwards(false, configuration, entry.value);
    case kUdpForwards:
      return parseForwards(true, configuration, entry.value);
    case kTcpTargets:
      return parseAddressMap(
          entry.value,
          std::bind(&RelayConfiguration::addTcpTarget, raw, _1, _2));
    case kUdpTargets:
      return parseUdpTargets(configuration, entry.value);
    case kThruTargets:
      return parseThruTargets(configuration, entry.value);
    case kRelayPorts:
      return parseAddressMap(
          entry.value,
          std::bind(&RelayConfiguration::addRelayPort, raw, _1, _2));
    case kManagementInterfaces:
      return parseManagementInterfaces(configuration, entry.value);
    case kHostName:
      return parseHostName(configuration, entry.value);
    case kMaxHopsForThruConnection:
      return parseUInt32(
          configuration, entry,
          std::bind(&RelayConfiguration::setMaxHopsForThruConnection,
                    configuration, _1));
    case kMaxIncomingPathToTarget:
      return parseUInt32(
          configuration, entry,
          std::bind(&RelayConfiguration::setMaxIncomingPathToTarget,
                    configuration, _1));
    default:
      return false;
  }
}

// Applies a parsed root: Map check, then every section in key order.
bool applyDocument(const RelayConfigurationPtr& configuration,
                   const YamlNode& root) {
  if (root.type() != NodeType::Map) {
    RELAY_YAML_LOG("%s should be a Map, not a %s", "Relay configuration",
                   nodeTypeName(root.type()));
    return false;
  }
  const FieldTypeDescription* fields = topLevelFields();
  for (size_t i = 0; i < root.size(); ++i) {
    const YamlEntry entry = entryOf(root, i);
    ssize_t index =
        checkFieldAndGetIndex(fields, kTopLevelFieldCount, entry, "top-level");
    if (index < 0 || !parseSection(configuration, index, entry)) return false;
  }
  if (root.size() == 0) {
    RELAY_YAML_LOG_STREAM() << "Empty configuration!";
    return false;
  }
  return true;
}

}  // namespace

// The internal document reader: true when the one document on `in` was
// applied in full.  Syntax errors end here; other exceptions leave it.
bool parseRelayConfiguration(const RelayConfigurationPtr& configuration,
                             std::istream& in) {
  try {
    YamlDocumentReader reader(in);
    YamlDocument document;
    if (!reader.readDocument(&document)) {
      RELAY_YAML_LOG("Empty configuration.");
      return false;
    }
    if (!applyDocument(configuration, document.root())) return false;
    if (reader.skipDocument()) {
      RELAY_YAML_LOG("Multiple documents in configuration!");
      return false;
    }
    return true;
  } catch (const YAML::ParserException& e) {
    RELAY_YAML_LOG_STREAM() << "Error parsing relay config file: " << e.what();
    return false;
  }
}

namespace {

// Runs the internal reader on `configuration`; false when the document was
// rejected.  A fault the reader does not catch itself (a container where
// text is required) or a failed allocation is logged here and rejects the
// document too.
bool readInto(const RelayConfigurationPtr& configuration, std::istream& in) {
  try {
    return parseRelayConfiguration(configuration, in);
  } catch (const std::exception& e) {
    RELAY_YAML_LOG(
        "Caught exception while parsing yaml configuration. Please report.\n%s",
        e.what());
    return false;
  }
}

}  // namespace

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in) {
  RelayConfigurationPtr configuration =
      std::make_shared<RelayConfiguration>(connectionManager);
  // Status documents served while the file is read show it only once whole.
  // A rejected configuration is dropped, which withdraws its targets.
  configuration->deferPublication();
  if (!readInto(configuration, in)) return nullptr;
  configuration->publish();
  return configuration;
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return parseRelayConfiguration(connectionManager, in);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, std::istream& in,
    ReloadSummary* summary) {
  if (!live) {
    RELAY_YAML_LOG("There is no running configuration to reload.");
    return nullptr;
  }
  RelayConfigurationPtr next =
      std::make_shared<RelayConfiguration>(live->getConnectionManager());
  if (!next->beginReplacing(live)) {
    RELAY_YAML_LOG(
        "Refusing to reload a configuration that a reload has already "
        "replaced; reload the configuration that replaced it.");
    return nullptr;
  }
  // A rejected document drops `next`: it registered nothing, and what it
  // made new (ports, forwards, interfaces not yet serving) goes with it.
  if (!readInto(next, in) || !next->completeReplacement(summary)) {
    return nullptr;
  }
  return next;
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return reloadRelayConfiguration(live, in, summary);
}

}  // namespace relay
}  // namespace oxbow
