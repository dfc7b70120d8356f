// The engine's status nodes written through a YAML::Emitter (internal, not
// installed): the pairs that a node's visitStatus gives, as the node's own
// map or into a map the caller has open.  The fast text writer walks the
// same visitStatus (relay/status), so a node's layout is written once.
// Functions only.

#ifndef PLATFORM_RELAY_STATUS_PAIRS_H_
#define PLATFORM_RELAY_STATUS_PAIRS_H_

#include <yaml-cpp/yaml.h>

#include "platform/common/assertion.h"

namespace oxbow {
namespace relay {

// A visitor that writes each pair into the emitter's open map.
struct EmitStatusPair {
  YAML::Emitter* out;
  template <typename Value>
  void operator()(const char* key, const Value& value) const {
    *out << YAML::Key << key << YAML::Value << value;
  }
};

// Writes a node as a map of the pairs that `walk(visit)` gives.
template <typename Walk>
void emitStatusMap(YAML::Emitter* out, Walk&& walk) {
  *out << YAML::BeginMap;
  walk(EmitStatusPair{out});
  *out << YAML::EndMap;
}

// Writes `node` (a relay port or a forward) as its own map; an emitter that
// is missing is a caller's fault.
template <typename Node>
void emitStatusNode(YAML::Emitter* out, const Node& node) {
  OXBOW_ASSERT(out != nullptr);
  if (out == nullptr) return;
  emitStatusMap(out, [&node](auto&& visit) { node.visitStatus(visit); });
}

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_STATUS_PAIRS_H_
