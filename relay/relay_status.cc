// RelayConfiguration's status document: emitStatus and yamlStatus.
//
// A document is written from a capture (relay_configuration.h): the
// configuration's published view and the engine's own values, taken
// together, so it shows one configuration whole and holds no lock while it
// is written.  The values of the targets are those the configuration
// registered; the engine is asked only whether it still holds each target,
// and a target it no longer knows is written as null with a comment.  If a
// reload switches while those questions are asked, their answers are
// dropped and the document shows the captured configuration as it was.
//
// yaml-cpp aborts on a closing manipulator when no group is open, so a
// group is only closed while the emitter is good (a failed emitter ignores
// every further write anyway), and an emitter handed in already failed is
// left untouched.

#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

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
#include "relay/relay_configuration_view.h"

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

using View = RelayConfiguration::View;

// Which targets of a view the engine no longer holds, in the order of the
// view's maps.  All are taken as held when a reload switched meanwhile: the
// view was then the configuration's until the switch.
struct Missing {
  std::vector<bool> tcp;
  std::vector<bool> udp;
  std::vector<bool> thru;
};

Missing findMissing(const RelayConfiguration::StatusCapture& capture) {
  const ConnectionManager& manager = *capture.connectionManager;
  const View& view = *capture.view;
  Missing missing;
  SocketAddress address;
  Duration timeout;
  for (const auto& [name, value] : view.tcpTargets) {
    missing.tcp.push_back(!manager.getTcpTarget(name, &address));
  }
  for (const auto& [name, value] : view.udpTargets) {
    missing.udp.push_back(!manager.getUdpTarget(name, &address, &timeout));
  }
  for (const auto& [key, value] : view.thruTargets) {
    missing.thru.push_back(
        manager.getThruTarget(key.first ? RelayMessage_ConnectionType_UDP
                                        : RelayMessage_ConnectionType_TCP,
                              key.second) == nullptr);
  }
  if (manager.getChangeGeneration() != capture.generation) return Missing();
  return missing;
}

bool isMissing(const std::vector<bool>& flags, size_t i) {
  return i < flags.size() && flags[i];
}

void emitTcpTargets(YAML::Emitter* out, const View& view,
                    const std::vector<bool>& missing) {
  *out << YAML::Key << "tcp_targets" << YAML::Value << YAML::BeginMap;
  size_t i = 0;
  for (const auto& [name, address] : view.tcpTargets) {
    *out << YAML::Key << name << YAML::Value;
    if (isMissing(missing, i++)) {
      *out << YAML::Null
           << YAML::Comment("Error getting address. This should never happen.");
    } else {
      emitText(out, address);
    }
  }
  closeMap(out);
  *out << YAML::Newline;
}

void emitUdpTarget(YAML::Emitter* out, const std::string& name,
                   const View::UdpTarget& target, bool missing) {
  *out << YAML::Key << name << YAML::Value;
  if (missing) {
    *out << YAML::Null << YAML::Comment("Error looking up target.");
    return;
  }
  *out << YAML::Flow << YAML::BeginMap << YAML::Key << "target" << YAML::Value;
  emitText(out, target.address);
  *out << YAML::Key << "timeout" << YAML::Value;
  emitText(out, target.timeout);
  closeMap(out);
}

void emitUdpTargets(YAML::Emitter* out, const View& view,
                    const std::vector<bool>& missing) {
  *out << YAML::Key << "udp_targets" << YAML::Value << YAML::BeginMap;
  size_t i = 0;
  for (const auto& [name, target] : view.udpTargets) {
    emitUdpTarget(out, name, target, isMissing(missing, i++));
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

void emitThruTarget(YAML::Emitter* out, const View::ThruKey& key,
                    const View::ThruTarget& target, bool missing) {
  const bool isUdp = key.first;
  if (missing) {
    *out << YAML::Null
         << YAML::Comment(stringPrintf("error looking up target %s:%s",
                                       isUdp ? "UDP" : "TCP",
                                       key.second.c_str()));
    return;
  }
  *out << YAML::BeginMap;
  *out << YAML::Key << "type" << YAML::Value << (isUdp ? "udp" : "tcp");
  *out << YAML::Key << "local_target" << YAML::Value << key.second;
  *out << YAML::Key << "remote_target" << YAML::Value << target.remoteTarget;
  *out << YAML::Key << "path_to_target" << YAML::Value << YAML::Flow
       << YAML::BeginSeq;
  for (const SocketAddress& hop : target.pathToTarget) emitText(out, hop);
  closeSeq(out);
  closeMap(out);
}

void emitThruTargets(YAML::Emitter* out, const View& view,
                     const std::vector<bool>& missing) {
  *out << YAML::Key << "thru_targets" << YAML::Value << YAML::BeginSeq;
  size_t i = 0;
  for (const auto& [key, target] : view.thruTargets) {
    emitThruTarget(out, key, target, isMissing(missing, i++));
  }
  closeSeq(out);
  *out << YAML::Newline;
}

void emitRelayPorts(YAML::Emitter* out, const View& view) {
  *out << YAML::Key << "relay_ports" << YAML::Value << YAML::BeginMap;
  if (view.anonymousRelayPort) {
    *out << YAML::Key << 0 << YAML::Comment("Anonymous port") << YAML::Value;
    view.anonymousRelayPort->emitStatus(out);
  }
  for (const auto& [name, port] : view.relayPorts) {
    *out << YAML::Key << name << YAML::Value;
    port->emitStatus(out);
  }
  closeMap(out);
  *out << YAML::Newline;
}

void emitManagementInterfaces(YAML::Emitter* out, const View& view) {
  *out << YAML::Key << "management_interfaces" << YAML::Value << YAML::BeginSeq;
  for (const SocketAddress& address : view.managementInterfaces) {
    emitText(out, address);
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

void RelayConfiguration::emitStatus(const StatusCapture& capture,
                                    YAML::Emitter* out) {
  if (!out->good()) {
    logEmitterError(*out);
    return;
  }
  const Time start = Time::wallNow();
  const View& view = *capture.view;
  const Missing missing = findMissing(capture);
  *out << YAML::BeginMap;
  ConnectionManager::emitKeyValuePairs(out, capture.engine);
  *out << YAML::Newline;
  emitTcpTargets(out, view, missing.tcp);
  emitForwards(out, "tcp_forwards", view.tcpForwards);
  emitUdpTargets(out, view, missing.udp);
  emitForwards(out, "udp_forwards", view.udpForwards);
  emitThruTargets(out, view, missing.thru);
  emitRelayPorts(out, view);
  emitManagementInterfaces(out, view);
  emitQueryTime(out, start);
  closeMap(out);
  if (!out->good()) logEmitterError(*out);
}

bool RelayConfiguration::yamlStatus(const StatusCapture& capture,
                                    std::string* out) {
  YAML::Emitter emitter;
  emitter.SetStringFormat(YAML::DoubleQuoted);
  emitStatus(capture, &emitter);
  if (!emitter.good()) logEmitterError(emitter);
  out->assign(emitter.c_str(), emitter.size());
  return emitter.good();
}

namespace {

// A capture, waiting out a reload's switch (brief, and never waiting for a
// status document itself).
RelayConfiguration::StatusCapture captureOf(
    const RelayConfiguration& configuration) {
  RelayConfiguration::StatusCapture capture;
  while (!configuration.tryCaptureStatus(&capture)) std::this_thread::yield();
  return capture;
}

}  // namespace

void RelayConfiguration::emitStatus(YAML::Emitter* out) const {
  if (!out->good()) {
    logEmitterError(*out);
    return;
  }
  emitStatus(captureOf(*this), out);
}

bool RelayConfiguration::yamlStatus(std::string* out) const {
  return yamlStatus(captureOf(*this), out);
}

}  // namespace relay
}  // namespace oxbow
