// ThruTargetInfo: what the engine knows of one thru target.
//
// A plain value.  The local target is a regular expression (pcrecpp) that
// the name of an incoming thru connection must match as a whole; it is
// compiled with bounded match and recursion limits, so matching long or
// hostile names ends with "no match" instead of exhausting the stack.
// Thread-safety: const access may be shared; matching is const and safe.

#ifndef PLATFORM_RELAY_THRU_TARGET_INFO_H_
#define PLATFORM_RELAY_THRU_TARGET_INFO_H_

#include <pcrecpp.h>

#include <string>
#include <vector>

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"

namespace oxbow {
namespace relay {

class OXBOW_EXPORT ThruTargetInfo {
 public:
  // Limits given to every match against localTarget.
  static constexpr int kMatchLimit = 100000;
  static constexpr int kMatchLimitRecursion = 2000;  // ~1 MB of stack here

  // Compiles `localTarget`; check localTarget.error() for a bad pattern.
  ThruTargetInfo(const std::string& localTarget, std::string remoteTarget,
                 const std::vector<SocketAddress>& pathToTarget,
                 const RelayPortPtr& relayPort);

  // True when the whole of `name` matches the local target pattern.  A match
  // that hits the limits counts as no match.
  bool matches(const std::string& name) const;

  pcrecpp::RE localTarget;
  std::string remoteTarget;
  std::vector<SocketAddress> pathToTarget;
  RelayPortPtr relayPort;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_THRU_TARGET_INFO_H_
