#include "platform/relay/thru_target_info.h"

#include <utility>

namespace oxbow {
namespace relay {
namespace {

// Every local target pattern is compiled with these limits; copies of the
// expression (pcrecpp recompiles on copy) keep them.
pcrecpp::RE_Options boundedOptions() {
  pcrecpp::RE_Options options;
  options.set_match_limit(ThruTargetInfo::kMatchLimit);
  options.set_match_limit_recursion(ThruTargetInfo::kMatchLimitRecursion);
  return options;
}

}  // namespace

ThruTargetInfo::ThruTargetInfo(const std::string& localTarget,
                               std::string remoteTarget,
                               const std::vector<SocketAddress>& pathToTarget,
                               const RelayPortPtr& relayPort)
    : localTarget(localTarget, boundedOptions()),
      remoteTarget(std::move(remoteTarget)),
      pathToTarget(pathToTarget),
      relayPort(relayPort) {}

bool ThruTargetInfo::matches(const std::string& name) const {
  // pcrecpp reports a match that ran into a limit as no match.
  return localTarget.FullMatch(name);
}

}  // namespace relay
}  // namespace oxbow
