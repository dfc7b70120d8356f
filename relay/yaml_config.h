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
// destroyed).  Rejected, at any point: an empty pointer, and the live
// configuration exactly as it was.  The engine's work is proportional to the
// difference.  The live configuration must not be changed while a reload
// of it runs.
//
// Thread-safety: concurrent calls are safe as far as the connection manager
// is (ours is); of two concurrent reloads of one configuration, at most one
// succeeds.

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

// Reads the document on `in` as the replacement of `live`; the new
// configuration, or empty (one log line saying why, `live` untouched).  A
// retired `live` is refused.  *summary, when given, counts what changed.
OXBOW_EXPORT RelayConfigurationConstPtr
reloadRelayConfiguration(const RelayConfigurationConstPtr& live,
                         std::istream& in, ReloadSummary* summary = nullptr);
// The same for a document held in a string.
OXBOW_EXPORT RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary = nullptr);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_CONFIG_H_
