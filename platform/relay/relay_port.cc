/*
 * Creates relay ports: create() checks the address, then the manager, then asks the manager to
 * hold the address as a TCP listener with a SOMAXCONN backlog, and wraps the resulting hold; each
 * refusal logs one level-2 line on the relay_engine channel and notes a Refusal.
 */
#include "platform/relay/relay_port.h"

#include <sys/socket.h>

#include <string>
#include <utility>

#include "platform/common/logging.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/status_pairs.h"

namespace oxbow {
namespace relay {
namespace {

constexpr char kChannel[] = "relay_engine";

}  // namespace

RelayPortPtr RelayPort::create(const ConnectionManagerPtr& connectionManager,
                               const SocketAddress& address, Refusal* refusal) {
  using Argument = Refusal::Argument;
  using Reason = Refusal::Reason;
  // Formatted before the checks so the log lines can name the address.
  const std::string where = toStringUsingStreamOperator(address);
  if (!address.isSet()) {
    OXBOW_LOG(2, kChannel, "Refusing relay port: the address is unset.");
    Refusal::note(refusal, Argument::kAddress, Reason::kUnset);
    return nullptr;
  }
  if (!connectionManager) {
    OXBOW_LOG(2, kChannel,
              "Refusing relay port on %s: there is no connection manager.",
              where.c_str());
    // A missing manager is not one of the Argument values, so the refusal names nothing.
    Refusal::note(refusal, Argument::kNone, Reason::kNone);
    return nullptr;
  }
  // A dry run claims the address in place of binding it, and is refused
  // with the same line.
  HeldAddress held;
  std::string error;
  if (!connectionManager->holdAddress(
          {ConnectionManager::HoldRequest::Socket::kTcpListener, address,
           SOMAXCONN},
          &held, &error)) {
    OXBOW_LOG(2, kChannel, "Refusing relay port on %s: %s.", where.c_str(),
              error.c_str());
    Refusal::note(refusal, Argument::kAddress, Reason::kUnavailable);
    return nullptr;
  }
  // new rather than make_shared, as the constructor is private.
  return RelayPortPtr(new RelayPort(std::move(held), address));
}

RelayPort::RelayPort(HeldAddress held, const SocketAddress& requestedAddress)
    : held_(std::move(held)),
      requestedAddress_(requestedAddress),
      boundAddress_(held_.bound()) {}

RelayPort::~RelayPort() = default;

void RelayPort::emitStatus(YAML::Emitter* out) const {
  emitStatusNode(out, *this);
}

}  // namespace relay
}  // namespace oxbow
