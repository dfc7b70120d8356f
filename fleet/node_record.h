// NodeRecord: what a node fed from etcd says it runs, as it registers it in
// the store under KEY/nodes/NODE (a small JSON object, on a lease, so that
// it vanishes with the node).
//
//   {"node": "relay-a", "state": "applied", "applied_revision": 42,
//    "applied_time": "2026-12-13T10:12:27.123Z",
//    "rejection": {"revision": 43, "fault": "unknown_key",
//                  "message": "Key 'relay_port' unknown in top-level.",
//                  "line": 1, "column": 1},
//    "warning": null, "version": "1.0.0"}
//
// A plain value type.  Thread-safety: as any value.

#ifndef FLEET_NODE_RECORD_H_
#define FLEET_NODE_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/common/export.h"

namespace oxbow {
namespace relay {

struct NodeRecord {
  // The last value that the node refused.
  struct Rejection {
    int64_t revision = 0;  // the key's modification revision
    std::string fault;     // as faultName gives it
    std::string message;   // the rejection's first log line
    int line = 0;          // its place in the value; 0 when none
    int column = 0;
  };

  std::string node;
  // "applied": runs the key's latest value; "rejected": refused the latest
  // value and runs an earlier one; "from_cache": runs the text of its cache
  // file, not yet confirmed by the store; "disconnected": lost the store
  // (what the node itself reports: in the store, a node that lost it keeps
  // its last record until its lease expires).
  std::string state;
  int64_t appliedRevision = 0;  // 0: none
  std::string appliedTime;      // RFC 3339, UTC; "" when none
  std::optional<Rejection> rejection;
  std::string warning;  // "" when none: the key deleted or empty
  std::string version;  // of the etcd source library
};

// The JSON form above.
OXBOW_EXPORT std::string formatNodeRecord(const NodeRecord& record);
// Reads the JSON form; false when `json` is not one.
OXBOW_EXPORT bool parseNodeRecord(const std::string& json, NodeRecord* record);
// Where nodes fed from `key` register: KEY + "/nodes/", then the node.
OXBOW_EXPORT std::string nodeRecordPrefix(const std::string& key);

}  // namespace relay
}  // namespace oxbow

#endif  // FLEET_NODE_RECORD_H_
