// Compiled, never linked, by the reload_result_must_be_used test: once as
// it stands, which must build cleanly under -Werror, and once with
// DROP_RESULT, where each reload below drops its result and must fail to
// build.  A dropped result would retire `live` and tear the node down.

#include <sstream>
#include <string>

#include "relay/yaml_config.h"

namespace oxbow::relay {

void reloadAll(RelayConfigurationConstPtr& live, const std::string& text) {
  std::istringstream in(text);
  ReloadSummary summary;
  ReadReport report;
#ifdef DROP_RESULT
  reloadRelayConfiguration(live, text);
  reloadRelayConfiguration(live, in);
  reloadRelayConfiguration(live, text, &summary, &report);
  reloadRelayConfiguration(live, in, &summary, &report);
#else
  if (auto next = reloadRelayConfiguration(live, text)) live = next;
  if (auto next = reloadRelayConfiguration(live, in)) live = next;
  if (auto next = reloadRelayConfiguration(live, text, &summary, &report)) {
    live = next;
  }
  if (auto next = reloadRelayConfiguration(live, in, &summary, &report)) {
    live = next;
  }
#endif
  // The in-place form may drop its verdict: `live` is kept right either way.
  reloadRelayConfigurationInPlace(&live, text, &summary, &report);
}

}  // namespace oxbow::relay
