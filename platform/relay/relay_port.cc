#include "platform/relay/relay_port.h"

#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <utility>

#include "platform/common/logging.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/socket_util.h"

namespace oxbow {
namespace relay {
namespace {

constexpr char kChannel[] = "relay_engine";

}  // namespace

RelayPortPtr RelayPort::create(const ConnectionManagerPtr& connectionManager,
                               const SocketAddress& address) {
  const std::string where = toStringUsingStreamOperator(address);
  if (!address.isSet()) {
    OXBOW_LOG(2, kChannel, "Refusing relay port: the address is unset.");
    return nullptr;
  }
  if (!connectionManager) {
    OXBOW_LOG(2, kChannel,
              "Refusing relay port on %s: there is no connection manager.",
              where.c_str());
    return nullptr;
  }
  // A dry run claims the address in place of binding it, and is refused
  // with the same line.
  SocketAddress bound = address;
  std::string error;
  AddressClaimPtr claim;
  int fd = -1;
  bool held;
  if (connectionManager->isDryRun()) {
    held = internal::claimAddress(*connectionManager,
                                  RelayMessage_ConnectionType_TCP, address,
                                  &claim, &error);
  } else {
    fd = internal::openTcpListener(address, SOMAXCONN, &bound, &error);
    held = fd >= 0;
  }
  if (!held) {
    OXBOW_LOG(2, kChannel, "Refusing relay port on %s: %s.", where.c_str(),
              error.c_str());
    return nullptr;
  }
  return RelayPortPtr(new RelayPort(fd, std::move(claim), address, bound));
}

RelayPort::RelayPort(int fd, AddressClaimPtr claim,
                     const SocketAddress& requestedAddress,
                     const SocketAddress& boundAddress)
    : fd_(fd),
      claim_(std::move(claim)),
      requestedAddress_(requestedAddress),
      boundAddress_(boundAddress) {}

RelayPort::~RelayPort() { internal::closeSocket(fd_); }

void RelayPort::emitStatus(YAML::Emitter* out) const {
  OXBOW_ASSERT(out != nullptr);
  if (out == nullptr) return;
  *out << YAML::BeginMap;
  *out << YAML::Key << "address" << YAML::Value
       << toStringUsingStreamOperator(boundAddress_);
  *out << YAML::EndMap;
}

}  // namespace relay
}  // namespace oxbow
