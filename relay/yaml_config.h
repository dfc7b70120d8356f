// Reading a relay node's YAML configuration file.
//
// parseRelayConfiguration reads exactly one YAML document and builds a
// RelayConfiguration on the given connection manager, or rejects the
// document: then it logs one line saying why (level 2, channel
// "relay_yaml"; a refusal by the engine is logged by the engine on channel
// "relay_engine") and returns an empty pointer, and every target registered
// so far has been withdrawn again.  Sections are applied in ascending order
// of their keys; within a map, entries in ascending order of their keys.
// The caller owns the result.  Thread-safety: concurrent calls are safe as
// far as the connection manager is (ours is).

#ifndef RELAY_YAML_CONFIG_H_
#define RELAY_YAML_CONFIG_H_

#include <istream>
#include <string>

#include "platform/common/export.h"
#include "platform/relay/relay_types.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {

// Reads the document on `in`; empty when it was rejected.
OXBOW_EXPORT RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in);
// The same for a document held in a string.
OXBOW_EXPORT RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_CONFIG_H_
