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

#include <memory>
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

RelayMessage_ConnectionType thruType(const View::ThruKey& key) {
  return key.first ? RelayMessage_ConnectionType_UDP
                   : RelayMessage_ConnectionType_TCP;
}

// Whether the engine still holds each target of a view, asked in the order
// the document writes them.  Three ways: asked of the engine as the
// document is written (and whether any was missing remembered), answered
// from flags asked before, or every target taken as held.
class Presence {
 public:
  // Every target held.
  Presence() = default;
  // Asked of `manager` as the document is written.
  explicit Presence(const ConnectionManager* manager) : manager_(manager) {}
  // Answered from flags found before, in the view's order.
  static Presence fromFlags(const RelayConfiguration::StatusCapture& capture);

  bool tcp(const std::string& name) {
    if (flags_) return !flag(flags_->tcp, tcpIndex_++);
    return !manager_ || note(manager_->getTcpTarget(name, &address_));
  }
  bool udp(const std::string& name) {
    if (flags_) return !flag(flags_->udp, udpIndex_++);
    return !manager_ ||
           note(manager_->getUdpTarget(name, &address_, &timeout_));
  }
  bool thru(const View::ThruKey& key) {
    if (flags_) return !flag(flags_->thru, thruIndex_++);
    return !manager_ ||
           note(manager_->getThruTarget(thruType(key), key.second) != nullptr);
  }
  // True when a target asked of the engine was missing.
  bool missed() const { return missed_; }

 private:
  struct Flags {
    std::vector<bool> tcp;
    std::vector<bool> udp;
    std::vector<bool> thru;
  };
  static bool flag(const std::vector<bool>& flags, size_t i) {
    return i < flags.size() && flags[i];
  }
  bool note(bool held) {
    missed_ = missed_ || !held;
    return held;
  }

  const ConnectionManager* manager_ = nullptr;
  std::shared_ptr<Flags> flags_;
  size_t tcpIndex_ = 0;
  size_t udpIndex_ = 0;
  size_t thruIndex_ = 0;
  bool missed_ = false;
  SocketAddress address_;  // scratch for the lookups
  Duration timeout_;
};

// Missing targets are looked up first; all are taken as held when a reload
// switched meanwhile: the view was then the configuration's until the
// switch.
Presence Presence::fromFlags(const RelayConfiguration::StatusCapture& capture) {
  const ConnectionManager& manager = *capture.connectionManager;
  const View& view = *capture.view;
  auto flags = std::make_shared<Flags>();
  Presence ask(&manager);
  for (const auto& entry : view.tcpTargets) {
    flags->tcp.push_back(!ask.tcp(entry.first));
  }
  for (const auto& entry : view.udpTargets) {
    flags->udp.push_back(!ask.udp(entry.first));
  }
  for (const auto& entry : view.thruTargets) {
    flags->thru.push_back(!ask.thru(entry.first));
  }
  Presence presence;
  if (manager.getChangeGeneration() == capture.generation) {
    presence.flags_ = std::move(flags);
  }
  return presence;
}

void emitTcpTargets(YAML::Emitter* out, const View& view, Presence* presence) {
  *out << YAML::Key << "tcp_targets" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, address] : view.tcpTargets) {
    *out << YAML::Key << name << YAML::Value;
    if (!presence->tcp(name)) {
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

void emitUdpTargets(YAML::Emitter* out, const View& view, Presence* presence) {
  *out << YAML::Key << "udp_targets" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, target] : view.udpTargets) {
    emitUdpTarget(out, name, target, !presence->udp(name));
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

void emitThruTargets(YAML::Emitter* out, const View& view, Presence* presence) {
  *out << YAML::Key << "thru_targets" << YAML::Value << YAML::BeginSeq;
  for (const auto& [key, target] : view.thruTargets) {
    emitThruTarget(out, key, target, !presence->thru(key));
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

namespace {

// The document of `capture` at the emitter's position, the engine asked by
// `presence`.
void renderStatus(const RelayConfiguration::StatusCapture& capture,
                  Presence* presence, YAML::Emitter* out) {
  const Time start = Time::wallNow();
  const View& view = *capture.view;
  *out << YAML::BeginMap;
  ConnectionManager::emitKeyValuePairs(out, capture.engine);
  *out << YAML::Newline;
  emitTcpTargets(out, view, presence);
  emitForwards(out, "tcp_forwards", view.tcpForwards);
  emitUdpTargets(out, view, presence);
  emitForwards(out, "udp_forwards", view.udpForwards);
  emitThruTargets(out, view, presence);
  emitRelayPorts(out, view);
  emitManagementInterfaces(out, view);
  emitQueryTime(out, start);
  closeMap(out);
}

}  // namespace

void RelayConfiguration::emitStatus(const StatusCapture& capture,
                                    YAML::Emitter* out) {
  if (!out->good()) {
    logEmitterError(*out);
    return;
  }
  // The caller's emitter cannot be written twice: the engine is asked
  // first.
  Presence presence = Presence::fromFlags(capture);
  renderStatus(capture, &presence, out);
  if (!out->good()) logEmitterError(*out);
}

bool RelayConfiguration::yamlStatus(const StatusCapture& capture,
                                    std::string* out) {
  // The engine is asked as the document is written, in one pass.  If a
  // target was missing and a reload switched meanwhile, the answer may be
  // the switch's, not the capture's: the document is written again with
  // every target of the capture taken as held.
  Presence live(capture.connectionManager.get());
  auto emitter = std::make_unique<YAML::Emitter>();
  emitter->SetStringFormat(YAML::DoubleQuoted);
  renderStatus(capture, &live, emitter.get());
  if (live.missed() &&
      capture.connectionManager->getChangeGeneration() != capture.generation) {
    Presence held;
    emitter = std::make_unique<YAML::Emitter>();
    emitter->SetStringFormat(YAML::DoubleQuoted);
    renderStatus(capture, &held, emitter.get());
  }
  if (!emitter->good()) {
    logEmitterError(*emitter);
    logEmitterError(*emitter);  // as emitStatus and then yamlStatus would
  }
  out->assign(emitter->c_str(), emitter->size());
  return emitter->good();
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
