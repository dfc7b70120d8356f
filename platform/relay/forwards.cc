/*
 * Builds TCP and UDP forwards in two steps: a shared helper checks the arguments and fills a Parts
 * value, then a private constructor moves it into the forward's const fields. A new forward holds
 * its address through ConnectionManager::holdAddress. A replacing forward shares the previous
 * forward's held address and keeps its requested address. Each refusal, whether from a bad
 * argument or a failed hold, writes one line on the "relay_engine" channel and is noted in an
 * optional Refusal. The TCP kind also keeps its accept backlog, and when it replaces a forward it
 * calls listen() again if that backlog changed.
 */
#include "platform/relay/forwards.h"

#include <sys/socket.h>

#include <utility>

#include "platform/common/logging.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/status_pairs.h"

namespace oxbow {
namespace relay {
namespace {

// Every refusal line goes to this log channel, and the tests read the lines back under this name.
constexpr char kChannel[] = "relay_engine";

// Any socket kind other than kUdp, which here is the TCP listener, is named "tcp" in the log
// lines.
const char* kindOf(ConnectionManager::HoldRequest::Socket socket) {
  return socket == ConnectionManager::HoldRequest::Socket::kUdp ? "udp" : "tcp";
}

// Logs "Refusing <kind> forward from <from> to '<target>': <reason>."
void refuse(const char* kind, const SocketAddress& from,
            const std::string& targetName, const std::string& reason) {
  OXBOW_LOG(2, kChannel, "Refusing %s forward from %s to '%s': %s.", kind,
            toStringUsingStreamOperator(from).c_str(),
            printableText(targetName).c_str(), reason.c_str());
}

// The checks shared by both kinds of forward; the first failing one is
// logged and named in *refusal.
bool checkArguments(const char* kind, const ConnectionManagerPtr& manager,
                    const RelayPortPtr& relayPort, const SocketAddress& from,
                    const SocketAddress& to, const std::string& targetName,
                    Refusal* refusal) {
  // reason stays null until a check fails, so only the first failure is reported, in this order:
  // manager, relay port, target name, from, to. A missing manager leaves argument at kNone, and
  // with kNone the reason noted is kNone too.
  const char* reason = nullptr;
  Refusal::Argument argument = Refusal::Argument::kNone;
  if (!manager) {
    reason = "there is no connection manager";
  } else if (!relayPort) {
    reason = "there is no relay port";
    argument = Refusal::Argument::kRelayPort;
  } else if (targetName.empty()) {
    reason = "the target name is empty";
    argument = Refusal::Argument::kTargetName;
  } else if (!from.isSet()) {
    reason = "the from address is unset";
    argument = Refusal::Argument::kFrom;
  } else if (!to.isSet()) {
    reason = "the to address is unset";
    argument = Refusal::Argument::kTo;
  }
  if (reason == nullptr) return true;
  refuse(kind, from, targetName, reason);
  // Each check above is of an argument that is missing.
  return Refusal::note(refusal, argument,
                       argument == Refusal::Argument::kNone
                           ? Refusal::Reason::kNone
                           : Refusal::Reason::kUnset);
}

}  // namespace

// from_ is taken from held_.bound(), so it relies on held_ being declared, and so initialised,
// before from_ in the class. For a port-0 request the bound address shows the port actually given,
// while requestedFrom_ keeps the 0.
Forward::Forward(Parts parts)
    : connectionManager_(std::move(parts.connectionManager)),
      relayPort_(std::move(parts.relayPort)),
      held_(std::move(parts.held)),
      requestedFrom_(parts.requestedFrom),
      from_(held_.bound()),
      to_(parts.to),
      targetName_(std::move(parts.targetName)) {}

Forward::~Forward() = default;

bool Forward::makeParts(Socket socket, ConnectionManagerPtr connectionManager,
                        const RelayPortPtr& relayPort,
                        const SocketAddress& from, const SocketAddress& to,
                        const std::string& targetName, int acceptBacklog,
                        Refusal* refusal, Parts* parts) {
  const char* kind = kindOf(socket);
  // checkArguments has already logged and noted its own refusal, so its false is passed straight
  // on.
  if (!checkArguments(kind, connectionManager, relayPort, from, to, targetName,
                      refusal)) {
    return false;
  }
  std::string error;
  // The backlog travels in the hold request with the socket kind and address, and UDP callers pass
  // 0. On failure the manager's error text, such as "bind failed: Address already in use", becomes
  // the logged reason, and the refusal falls on the from argument.
  if (!connectionManager->holdAddress({socket, from, acceptBacklog},
                                      &parts->held, &error)) {
    refuse(kind, from, targetName, error);
    return Refusal::note(refusal, Refusal::Argument::kFrom,
                         Refusal::Reason::kUnavailable);
  }
  // The manager is moved into parts only after the hold succeeds, because the hold above still
  // needs it.
  parts->connectionManager = std::move(connectionManager);
  parts->relayPort = relayPort;
  parts->requestedFrom = from;
  parts->to = to;
  parts->targetName = targetName;
  return true;
}

bool Forward::replacingParts(Socket socket, const Forward& previous,
                             const RelayPortPtr& relayPort,
                             const SocketAddress& to,
                             const std::string& targetName, Refusal* refusal,
                             Parts* parts) {
  const char* kind = kindOf(socket);
  // The check uses the previous forward's manager and its bound from_. So the from check and any
  // log line show the address actually held, not a port-0 request.
  if (!checkArguments(kind, previous.connectionManager_, relayPort,
                      previous.from_, to, targetName, refusal)) {
    return false;
  }
  std::string error;
  // Sharing the previous held address keeps the same socket, so the address stays taken across the
  // replacement. A failed share is refused on from, the same as a failed hold.
  if (!previous.held_.share(&parts->held, &error)) {
    refuse(kind, previous.from_, targetName, error);
    return Refusal::note(refusal, Refusal::Argument::kFrom,
                         Refusal::Reason::kUnavailable);
  }
  parts->connectionManager = previous.connectionManager_;
  parts->relayPort = relayPort;
  // requestedFrom_ is carried over, so a replacement's getRequestedFrom() still shows what the
  // first forward asked for.
  parts->requestedFrom = previous.requestedFrom_;
  parts->to = to;
  parts->targetName = targetName;
  return true;
}

TcpForwardPtr TcpForward::create(ConnectionManagerPtr connectionManager,
                                 const RelayPortPtr& relayPort,
                                 const SocketAddress& from,
                                 const SocketAddress& to,
                                 const std::string& targetName,
                                 int acceptBacklog, Refusal* refusal) {
  Parts parts;
  if (!makeParts(Socket::kTcpListener, std::move(connectionManager), relayPort,
                 from, to, targetName, acceptBacklog, refusal, &parts)) {
    return nullptr;
  }
  return TcpForwardPtr(new TcpForward(std::move(parts), acceptBacklog));
}

TcpForwardPtr TcpForward::createReplacing(const TcpForwardPtr& previous,
                                          const RelayPortPtr& relayPort,
                                          const SocketAddress& to,
                                          const std::string& targetName,
                                          int acceptBacklog, Refusal* refusal) {
  Parts parts;
  if (!replacingParts(Socket::kTcpListener, *previous, relayPort, to,
                      targetName, refusal, &parts)) {
    return nullptr;
  }
  // listen() again on a listening socket only changes its backlog.
  const int fd = parts.held.fd();
  // fd is -1 in a dry run, where there is no socket to listen on. An unchanged backlog needs no
  // call.
  if (fd >= 0 && acceptBacklog != previous->acceptBacklog_) {
    ::listen(fd, acceptBacklog);
  }
  return TcpForwardPtr(new TcpForward(std::move(parts), acceptBacklog));
}

TcpForward::TcpForward(Parts parts, int acceptBacklog)
    : Forward(std::move(parts)), acceptBacklog_(acceptBacklog) {}

void TcpForward::emitStatus(YAML::Emitter* out) const {
  emitStatusNode(out, *this);
}

UdpForwardPtr UdpForward::create(ConnectionManagerPtr connectionManager,
                                 const RelayPortPtr& relayPort,
                                 const SocketAddress& from,
                                 const SocketAddress& to,
                                 const std::string& targetName,
                                 Refusal* refusal) {
  Parts parts;
  // UDP has no backlog, so 0 goes into the hold request.
  if (!makeParts(Socket::kUdp, std::move(connectionManager), relayPort, from,
                 to, targetName, 0, refusal, &parts)) {
    return nullptr;
  }
  return UdpForwardPtr(new UdpForward(std::move(parts)));
}

UdpForwardPtr UdpForward::createReplacing(const UdpForwardPtr& previous,
                                          const RelayPortPtr& relayPort,
                                          const SocketAddress& to,
                                          const std::string& targetName,
                                          Refusal* refusal) {
  Parts parts;
  if (!replacingParts(Socket::kUdp, *previous, relayPort, to, targetName,
                      refusal, &parts)) {
    return nullptr;
  }
  return UdpForwardPtr(new UdpForward(std::move(parts)));
}

UdpForward::UdpForward(Parts parts) : Forward(std::move(parts)) {}

void UdpForward::emitStatus(YAML::Emitter* out) const {
  emitStatusNode(out, *this);
}

}  // namespace relay
}  // namespace oxbow
