#include "platform/relay/forwards.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <utility>

#include "platform/common/logging.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/socket_util.h"

namespace oxbow {
namespace relay {
namespace {

constexpr char kChannel[] = "relay_engine";

// Logs "Refusing <kind> forward from <from> to '<target>': <reason>."
void refuse(const char* kind, const SocketAddress& from,
            const std::string& targetName, const std::string& reason) {
  OXBOW_LOG(2, kChannel, "Refusing %s forward from %s to '%s': %s.", kind,
            toStringUsingStreamOperator(from).c_str(),
            printableText(targetName).c_str(), reason.c_str());
}

// Names the refused argument in *refusal, when given; returns false.
bool refused(Refusal* refusal, Refusal::Argument argument) {
  if (refusal) refusal->argument = argument;
  return false;
}

// The checks shared by both kinds of forward; the first failing one is
// logged and named in *refusal.
bool checkArguments(const char* kind, const ConnectionManagerPtr& manager,
                    const RelayPortPtr& relayPort, const SocketAddress& from,
                    const SocketAddress& to, const std::string& targetName,
                    Refusal* refusal) {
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
  return refused(refusal, argument);
}

// The keys shared by both kinds of forward, into the caller's open map.
void emitCommonPairs(YAML::Emitter* out, const SocketAddress& from,
                     const SocketAddress& to, const std::string& targetName,
                     const RelayPortPtr& relayPort) {
  *out << YAML::Key << "from" << YAML::Value
       << toStringUsingStreamOperator(from);
  *out << YAML::Key << "to" << YAML::Value << toStringUsingStreamOperator(to);
  *out << YAML::Key << "target" << YAML::Value << targetName;
  *out << YAML::Key << "relay_port" << YAML::Value
       << toStringUsingStreamOperator(relayPort->getBoundAddress());
}

// A second descriptor of `fd` (-1 stays -1), or -1 after logging why not.
int shareSocket(const char* kind, int fd, const SocketAddress& from,
                const std::string& targetName) {
  if (fd < 0) return -1;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) refuse(kind, from, targetName, "its socket cannot be shared");
  return copy;
}

}  // namespace

TcpForwardPtr TcpForward::createReplacing(const TcpForwardPtr& previous,
                                          const RelayPortPtr& relayPort,
                                          const SocketAddress& to,
                                          const std::string& targetName,
                                          int acceptBacklog, Refusal* refusal) {
  if (!checkArguments("tcp", previous->connectionManager_, relayPort,
                      previous->from_, to, targetName, refusal)) {
    return nullptr;
  }
  int fd = shareSocket("tcp", previous->fd_, previous->from_, targetName);
  if (previous->fd_ >= 0 && fd < 0) {
    refused(refusal, Refusal::Argument::kFrom);
    return nullptr;
  }
  // listen() again on a listening socket only changes its backlog.
  if (fd >= 0 && acceptBacklog != previous->acceptBacklog_) {
    ::listen(fd, acceptBacklog);
  }
  return TcpForwardPtr(new TcpForward(previous->connectionManager_, relayPort,
                                      fd, previous->claim_,
                                      previous->requestedFrom_, previous->from_,
                                      to, targetName, acceptBacklog));
}

UdpForwardPtr UdpForward::createReplacing(const UdpForwardPtr& previous,
                                          const RelayPortPtr& relayPort,
                                          const SocketAddress& to,
                                          const std::string& targetName,
                                          Refusal* refusal) {
  if (!checkArguments("udp", previous->connectionManager_, relayPort,
                      previous->from_, to, targetName, refusal)) {
    return nullptr;
  }
  int fd = shareSocket("udp", previous->fd_, previous->from_, targetName);
  if (previous->fd_ >= 0 && fd < 0) {
    refused(refusal, Refusal::Argument::kFrom);
    return nullptr;
  }
  return UdpForwardPtr(new UdpForward(
      previous->connectionManager_, relayPort, fd, previous->claim_,
      previous->requestedFrom_, previous->from_, to, targetName));
}

TcpForwardPtr TcpForward::create(ConnectionManagerPtr connectionManager,
                                 const RelayPortPtr& relayPort,
                                 const SocketAddress& from,
                                 const SocketAddress& to,
                                 const std::string& targetName,
                                 int acceptBacklog, Refusal* refusal) {
  if (!checkArguments("tcp", connectionManager, relayPort, from, to, targetName,
                      refusal)) {
    return nullptr;
  }
  int fd = -1;
  SocketAddress bound = from;
  AddressClaimPtr claim;
  std::string error;
  if (connectionManager->isDryRun()) {
    internal::claimAddress(*connectionManager, RelayMessage_ConnectionType_TCP,
                           from, &claim, &error);
  } else {
    fd = internal::openTcpListener(from, acceptBacklog, &bound, &error);
  }
  if (!error.empty()) {
    refuse("tcp", from, targetName, error);
    refused(refusal, Refusal::Argument::kFrom);
    return nullptr;
  }
  return TcpForwardPtr(new TcpForward(std::move(connectionManager), relayPort,
                                      fd, std::move(claim), from, bound, to,
                                      targetName, acceptBacklog));
}

TcpForward::TcpForward(ConnectionManagerPtr connectionManager,
                       RelayPortPtr relayPort, int fd, AddressClaimPtr claim,
                       const SocketAddress& requestedFrom,
                       const SocketAddress& from, const SocketAddress& to,
                       const std::string& targetName, int acceptBacklog)
    : connectionManager_(std::move(connectionManager)),
      relayPort_(std::move(relayPort)),
      fd_(fd),
      claim_(std::move(claim)),
      requestedFrom_(requestedFrom),
      from_(from),
      to_(to),
      targetName_(targetName),
      acceptBacklog_(acceptBacklog) {}

TcpForward::~TcpForward() { internal::closeSocket(fd_); }

void TcpForward::emitStatus(YAML::Emitter* out) const {
  OXBOW_ASSERT(out != nullptr);
  if (out == nullptr) return;
  *out << YAML::BeginMap;
  emitCommonPairs(out, from_, to_, targetName_, relayPort_);
  *out << YAML::Key << "accept_backlog" << YAML::Value << acceptBacklog_;
  *out << YAML::EndMap;
}

UdpForwardPtr UdpForward::create(ConnectionManagerPtr connectionManager,
                                 const RelayPortPtr& relayPort,
                                 const SocketAddress& from,
                                 const SocketAddress& to,
                                 const std::string& targetName,
                                 Refusal* refusal) {
  if (!checkArguments("udp", connectionManager, relayPort, from, to, targetName,
                      refusal)) {
    return nullptr;
  }
  int fd = -1;
  SocketAddress bound = from;
  AddressClaimPtr claim;
  std::string error;
  if (connectionManager->isDryRun()) {
    internal::claimAddress(*connectionManager, RelayMessage_ConnectionType_UDP,
                           from, &claim, &error);
  } else {
    fd = internal::openUdpSocket(from, &bound, &error);
  }
  if (!error.empty()) {
    refuse("udp", from, targetName, error);
    refused(refusal, Refusal::Argument::kFrom);
    return nullptr;
  }
  return UdpForwardPtr(new UdpForward(std::move(connectionManager), relayPort,
                                      fd, std::move(claim), from, bound, to,
                                      targetName));
}

UdpForward::UdpForward(ConnectionManagerPtr connectionManager,
                       RelayPortPtr relayPort, int fd, AddressClaimPtr claim,
                       const SocketAddress& requestedFrom,
                       const SocketAddress& from, const SocketAddress& to,
                       const std::string& targetName)
    : connectionManager_(std::move(connectionManager)),
      relayPort_(std::move(relayPort)),
      fd_(fd),
      claim_(std::move(claim)),
      requestedFrom_(requestedFrom),
      from_(from),
      to_(to),
      targetName_(targetName) {}

UdpForward::~UdpForward() { internal::closeSocket(fd_); }

void UdpForward::emitStatus(YAML::Emitter* out) const {
  OXBOW_ASSERT(out != nullptr);
  if (out == nullptr) return;
  *out << YAML::BeginMap;
  emitCommonPairs(out, from_, to_, targetName_, relayPort_);
  *out << YAML::EndMap;
}

}  // namespace relay
}  // namespace oxbow
