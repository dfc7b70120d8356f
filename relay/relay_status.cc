// RelayConfiguration's status document: emitStatus and yamlStatus.
//
// The document is written under the configuration's mutex, taken shared, so
// a status request served on an HTTP thread sees the containers whole while
// the reader or a program is still adding to them.  The current address,
// timeout or path of every target is asked of the connection manager while
// the document is written; ports and forwards write their own nodes.
//
// yaml-cpp aborts on a closing manipulator when no group is open, so a
// group is only closed while the emitter is good (a failed emitter ignores
// every further write anyway), and an emitter handed in already failed is
// left untouched.

#include <yaml-cpp/yaml.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "platform/common/duration.h"
#include "platform/common/logging.h"
#include "platform/common/socket_address.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/management_interface.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {

namespace {

// The two lines that report a failed document.
void logEmitterError(const YAML::Emitter& out) {
  OXBOW_LOG_STREAM(2, "relay_configuration")
      << "Yaml generation error: " << out.GetLastError();
  OXBOW_LOG_STREAM(2, "relay_configuration")
      << "To debug set breakpoint on SetError in emitterstate.h:85";
}

// Writes `value` as the string scalar of its stream output.  For addresses,
// durations and times that output is exactly toString(), which is taken
// directly: a string stream per value would double the cost of a large
// document.
template <typename T>
void emitText(YAML::Emitter* out, const T& value) {
  *out << value.toString();
}

// Closes the innermost group that we opened, unless the emitter failed
// (then nothing is open that we may rely on, and writes are ignored).
void closeMap(YAML::Emitter* out) {
  if (out->good()) *out << YAML::EndMap;
}

void closeSeq(YAML::Emitter* out) {
  if (out->good()) *out << YAML::EndSeq;
}

void emitTcpTargets(YAML::Emitter* out, const ConnectionManager& manager,
                    const std::set<std::string>& names) {
  *out << YAML::Key << "tcp_targets" << YAML::Value << YAML::BeginMap;
  SocketAddress address;  // one for the loop: a lookup fills it
  for (const std::string& name : names) {
    *out << YAML::Key << name << YAML::Value;
    if (manager.getTcpTarget(name, &address)) {
      emitText(out, address);
    } else {
      *out << YAML::Null
           << YAML::Comment("Error getting address. This should never happen.");
    }
  }
  closeMap(out);
  *out << YAML::Newline;
}

// `address` and `timeout` are the caller's scratch values, filled here.
void emitUdpTarget(YAML::Emitter* out, const ConnectionManager& manager,
                   const std::string& name, SocketAddress* address,
                   Duration* timeout) {
  *out << YAML::Key << name << YAML::Value;
  if (!manager.getUdpTarget(name, address, timeout)) {
    *out << YAML::Null << YAML::Comment("Error looking up target.");
    return;
  }
  *out << YAML::Flow << YAML::BeginMap << YAML::Key << "target" << YAML::Value;
  emitText(out, *address);
  *out << YAML::Key << "timeout" << YAML::Value;
  emitText(out, *timeout);
  closeMap(out);
}

void emitUdpTargets(YAML::Emitter* out, const ConnectionManager& manager,
                    const std::set<std::string>& names) {
  *out << YAML::Key << "udp_targets" << YAML::Value << YAML::BeginMap;
  SocketAddress address;
  Duration timeout;
  for (const std::string& name : names) {
    emitUdpTarget(out, manager, name, &address, &timeout);
  }
  closeMap(out);
  *out << YAML::Newline;
}

template <typename Forward>
void emitForwards(YAML::Emitter* out, const char* key,
                  const std::set<std::shared_ptr<Forward>>& forwards) {
  *out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const auto& forward : forwards) forward->emitStatus(out);
  closeSeq(out);
  *out << YAML::Newline;
}

void emitThruTarget(YAML::Emitter* out, const ConnectionManager& manager,
                    bool isUdp, const std::string& localTarget) {
  const ThruTargetInfo* info = manager.getThruTarget(
      isUdp ? RelayMessage_ConnectionType_UDP : RelayMessage_ConnectionType_TCP,
      localTarget);
  if (info == nullptr) {
    *out << YAML::Null
         << YAML::Comment(stringPrintf("error looking up target %s:%s",
                                       isUdp ? "UDP" : "TCP",
                                       localTarget.c_str()));
    return;
  }
  *out << YAML::BeginMap;
  *out << YAML::Key << "type" << YAML::Value << (isUdp ? "udp" : "tcp");
  *out << YAML::Key << "local_target" << YAML::Value
       << info->localTarget.pattern();
  *out << YAML::Key << "remote_target" << YAML::Value << info->remoteTarget;
  *out << YAML::Key << "path_to_target" << YAML::Value << YAML::Flow
       << YAML::BeginSeq;
  for (const SocketAddress& hop : info->pathToTarget) emitText(out, hop);
  closeSeq(out);
  closeMap(out);
}

void emitThruTargets(YAML::Emitter* out, const ConnectionManager& manager,
                     const std::set<std::pair<bool, std::string>>& keys) {
  *out << YAML::Key << "thru_targets" << YAML::Value << YAML::BeginSeq;
  for (const auto& [isUdp, localTarget] : keys) {
    emitThruTarget(out, manager, isUdp, localTarget);
  }
  closeSeq(out);
  *out << YAML::Newline;
}

void emitRelayPorts(YAML::Emitter* out, const RelayPortPtr& anonymous,
                    const std::map<std::string, RelayPortPtr>& named) {
  *out << YAML::Key << "relay_ports" << YAML::Value << YAML::BeginMap;
  if (anonymous) {
    *out << YAML::Key << 0 << YAML::Comment("Anonymous port") << YAML::Value;
    anonymous->emitStatus(out);
  }
  for (const auto& [name, port] : named) {
    *out << YAML::Key << name << YAML::Value;
    port->emitStatus(out);
  }
  closeMap(out);
  *out << YAML::Newline;
}

void emitManagementInterfaces(
    YAML::Emitter* out,
    const std::set<std::shared_ptr<ManagementInterface>>& interfaces) {
  *out << YAML::Key << "management_interfaces" << YAML::Value << YAML::BeginSeq;
  for (const auto& interface : interfaces) {
    emitText(out, interface->getBoundAddress());
  }
  closeSeq(out);
  *out << YAML::Newline;
}

// "query_time" (with the long form as a comment) and "query_seconds", the
// time spent since `start`.
void emitQueryTime(YAML::Emitter* out, Time start) {
  *out << YAML::Key << "query_time" << YAML::Value;
  emitText(out, start);
  *out << YAML::Comment(start.toLongStr());
  Duration elapsed = Time::wallNow() - start;
  *out << YAML::Key << "query_seconds" << YAML::Value;
  emitText(out, elapsed);
}

}  // namespace

void RelayConfiguration::emitStatus(YAML::Emitter* out) const {
  if (!out->good()) {
    logEmitterError(*out);
    return;
  }
  std::shared_lock<std::shared_mutex> lock(mutex);
  const Time start = Time::wallNow();
  *out << YAML::BeginMap;
  connectionManager->emitKeyValuePairs(out);
  *out << YAML::Newline;
  emitTcpTargets(out, *connectionManager, tcpTargets);
  emitForwards(out, "tcp_forwards", tcpForwards);
  emitUdpTargets(out, *connectionManager, udpTargets);
  emitForwards(out, "udp_forwards", udpForwards);
  emitThruTargets(out, *connectionManager, thruTargets);
  emitRelayPorts(out, anonymousRelayPort, relayPorts);
  emitManagementInterfaces(out, managementInterfaces);
  emitQueryTime(out, start);
  closeMap(out);
  lock.unlock();
  if (!out->good()) logEmitterError(*out);
}

bool RelayConfiguration::yamlStatus(std::string* out) const {
  YAML::Emitter emitter;
  emitter.SetStringFormat(YAML::DoubleQuoted);
  emitStatus(&emitter);
  if (!emitter.good()) logEmitterError(emitter);
  out->assign(emitter.c_str(), emitter.size());
  return emitter.good();
}

}  // namespace relay
}  // namespace oxbow
