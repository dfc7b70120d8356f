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
// Two writers give the same text.  StatusText (status_text.h) writes the
// usual document directly and fast; yaml-cpp's emitter writes what it does
// not cover (strings outside printable ASCII, very long ones) and writes
// into a caller's emitter.  The document's structure is written once, as
// templates over the two.  An emitter handed in already failed is left
// untouched.

#include <yaml-cpp/yaml.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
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
#include "relay/relay_configuration_internal.h"
#include "relay/relay_configuration_view.h"
#include "relay/status/status_text.h"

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

using View = RelayConfigurationInternal::View;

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
  static Presence fromFlags(const StatusCapture& capture);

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
Presence Presence::fromFlags(const StatusCapture& capture) {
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

// The document's writes through a YAML::Emitter; the engine's pairs,
// forwards and ports write themselves.
class EmitterOut : public StatusEmitter {
 public:
  using StatusEmitter::StatusEmitter;

  void engine(const ConnectionManager::StatusPairs& pairs) {
    ConnectionManager::emitKeyValuePairs(out_, pairs);
  }
  template <typename Forward>
  void forward(const Forward& forward) {
    forward.emitStatus(start());
  }
  void port(const RelayPort& port) { port.emitStatus(start()); }
};

// The same writes in StatusText's layout.  The engine's pairs, forwards and
// ports follow the layout their own visitStatus gives, as their emitStatus
// does.
class TextOut : public StatusText {
 public:
  using StatusText::StatusText;

  void engine(const ConnectionManager::StatusPairs& pairs) {
    ConnectionManager::visitStatusPairs(pairs, pair());
  }
  template <typename Node>
  void forward(const Node& forward) {
    node(forward);
  }
  void port(const RelayPort& port) { node(port); }

 private:
  // Writes one pair of a node's layout.
  struct Pair {
    StatusText* out;
    template <typename Value>
    void operator()(const char* key, const Value& value) const {
      out->key(key);
      if constexpr (std::is_same_v<Value, bool>) {
        out->boolean(value);
      } else if constexpr (std::is_arithmetic_v<Value>) {
        out->number(static_cast<int64_t>(value));
      } else {
        out->string(value);
      }
    }
  };
  Pair pair() { return Pair{this}; }
  template <typename Node>
  void node(const Node& node) {
    beginMap();
    node.visitStatus(pair());
    endMap();
  }
};

// The sections, written through either of the two above.

template <typename Out>
void writeTcpTargets(Out* out, const View& view, Presence* presence) {
  out->key("tcp_targets");
  out->beginMap();
  for (const auto& [name, address] : view.tcpTargets) {
    out->key(name);
    if (!presence->tcp(name)) {
      out->null();
      out->comment("Error getting address. This should never happen.");
    } else {
      out->string(address.toString());
    }
  }
  out->endMap();
  out->newline();
}

template <typename Out>
void writeUdpTarget(Out* out, const std::string& name,
                    const View::UdpTarget& target, bool missing) {
  out->key(name);
  if (missing) {
    out->null();
    out->comment("Error looking up target.");
    return;
  }
  out->beginFlowMap();
  out->key("target");
  out->string(target.address.toString());
  out->key("timeout");
  out->string(target.timeout.toString());
  out->endMap();
}

template <typename Out>
void writeUdpTargets(Out* out, const View& view, Presence* presence) {
  out->key("udp_targets");
  out->beginMap();
  for (const auto& [name, target] : view.udpTargets) {
    writeUdpTarget(out, name, target, !presence->udp(name));
  }
  out->endMap();
  out->newline();
}

template <typename Out, typename Forward>
void writeForwards(Out* out, const char* key,
                   const std::set<std::shared_ptr<Forward>>& forwards) {
  out->key(key);
  out->beginSeq();
  for (const auto& forward : forwards) out->forward(*forward);
  out->endSeq();
  out->newline();
}

template <typename Out>
void writeThruTarget(Out* out, const View::ThruKey& key,
                     const View::ThruTarget& target, bool missing) {
  const bool isUdp = key.first;
  if (missing) {
    out->null();
    out->comment(stringPrintf("error looking up target %s:%s",
                              isUdp ? "UDP" : "TCP", key.second.c_str()));
    return;
  }
  out->beginMap();
  out->key("type");
  out->string(isUdp ? "udp" : "tcp");
  out->key("local_target");
  out->string(key.second);
  out->key("remote_target");
  out->string(target.remoteTarget);
  out->key("path_to_target");
  out->beginFlowSeq();
  for (const SocketAddress& hop : target.pathToTarget) {
    out->string(hop.toString());
  }
  out->endSeq();
  out->endMap();
}

template <typename Out>
void writeThruTargets(Out* out, const View& view, Presence* presence) {
  out->key("thru_targets");
  out->beginSeq();
  for (const auto& [key, target] : view.thruTargets) {
    writeThruTarget(out, key, target, !presence->thru(key));
  }
  out->endSeq();
  out->newline();
}

template <typename Out>
void writeRelayPorts(Out* out, const View& view) {
  out->key("relay_ports");
  out->beginMap();
  if (view.anonymousRelayPort) {
    out->key(0);
    out->comment("Anonymous port");
    out->port(*view.anonymousRelayPort);
  }
  for (const auto& [name, port] : view.relayPorts) {
    out->key(name);
    out->port(*port);
  }
  out->endMap();
  out->newline();
}

template <typename Out>
void writeManagementInterfaces(Out* out, const View& view) {
  out->key("management_interfaces");
  out->beginSeq();
  for (const SocketAddress& address : view.managementInterfaces) {
    out->string(address.toString());
  }
  out->endSeq();
  out->newline();
}

// "query_time" (with the long form as a comment) and "query_seconds", the
// time spent since `start`.
template <typename Out>
void writeQueryTime(Out* out, Time start) {
  out->key("query_time");
  out->string(start.toString());
  out->comment(start.toLongStr());
  Duration elapsed = Time::wallNow() - start;
  out->key("query_seconds");
  out->string(elapsed.toString());
}

// The document of `capture` at the writer's position, the engine asked by
// `presence`.
template <typename Out>
void renderStatus(const StatusCapture& capture, Presence* presence, Out* out) {
  const Time start = Time::wallNow();
  const View& view = *capture.view;
  out->beginMap();
  out->engine(capture.engine);
  out->newline();
  writeTcpTargets(out, view, presence);
  writeForwards(out, "tcp_forwards", view.tcpForwards);
  writeUdpTargets(out, view, presence);
  writeForwards(out, "udp_forwards", view.udpForwards);
  writeThruTargets(out, view, presence);
  writeRelayPorts(out, view);
  writeManagementInterfaces(out, view);
  writeQueryTime(out, start);
  out->endMap();
}

// Writes the document of `capture` by `write(presence)`, a new writer each
// time, asking the engine as it is written, in one pass.  If a target was
// missing and a reload switched meanwhile, the answer may be the switch's,
// not the capture's: the document is written again with every target taken
// as held.  False when `write` was false (a writer that does not cover the
// document).
template <typename Write>
bool writeAsking(const StatusCapture& capture, Write write) {
  Presence live(capture.connectionManager.get());
  if (!write(&live)) return false;
  if (live.missed() &&
      capture.connectionManager->getChangeGeneration() != capture.generation) {
    Presence held;
    return write(&held);
  }
  return true;
}

}  // namespace

void RelayConfigurationInternal::emitStatus(const StatusCapture& capture,
                                            YAML::Emitter* out) {
  if (!out->good()) {
    logEmitterError(*out);
    return;
  }
  // The caller's emitter cannot be written twice: the engine is asked
  // first.
  Presence presence = Presence::fromFlags(capture);
  EmitterOut writer(out);
  renderStatus(capture, &presence, &writer);
  if (!out->good()) logEmitterError(*out);
}

bool RelayConfigurationInternal::yamlStatus(const StatusCapture& capture,
                                            std::string* out) {
  // Written by StatusText where it covers the document, by yaml-cpp's
  // emitter otherwise; the two give the same text.
  const bool covered = writeAsking(capture, [&](Presence* presence) {
    TextOut writer(out);
    renderStatus(capture, presence, &writer);
    return writer.good();
  });
  if (covered) return true;
  std::unique_ptr<YAML::Emitter> emitter;
  writeAsking(capture, [&](Presence* presence) {
    emitter = std::make_unique<YAML::Emitter>();
    emitter->SetStringFormat(YAML::DoubleQuoted);
    EmitterOut writer(emitter.get());
    renderStatus(capture, presence, &writer);
    return true;
  });
  if (!emitter->good()) {
    logEmitterError(*emitter);
    logEmitterError(*emitter);  // as emitStatus and then yamlStatus would
  }
  out->assign(emitter->c_str(), emitter->size());
  return emitter->good();
}

void RelayConfiguration::emitStatus(YAML::Emitter* out) const {
  if (!out->good()) {
    logEmitterError(*out);
    return;
  }
  RelayConfigurationInternal::emitStatus(
      RelayConfigurationInternal::captureStatus(*this), out);
}

bool RelayConfiguration::yamlStatus(std::string* out) const {
  return RelayConfigurationInternal::yamlStatus(
      RelayConfigurationInternal::captureStatus(*this), out);
}

}  // namespace relay
}  // namespace oxbow
