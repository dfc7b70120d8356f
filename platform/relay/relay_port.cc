#include "platform/relay/relay_port.h"

#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <string>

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
  if (connectionManager->isDryRun()) {
    return RelayPortPtr(new RelayPort(-1, address, address));
  }
  SocketAddress bound;
  std::string error;
  int fd = internal::openTcpListener(address, SOMAXCONN, &bound, &error);
  if (fd < 0) {
    OXBOW_LOG(2, kChannel, "Refusing relay port on %s: %s.", where.c_str(),
              error.c_str());
    return nullptr;
  }
  return RelayPortPtr(new RelayPort(fd, address, bound));
}

RelayPort::RelayPort(int fd, const SocketAddress& requestedAddress,
                     const SocketAddress& boundAddress)
    : fd_(fd),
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
