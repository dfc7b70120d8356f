// Builds a relay configuration through the API, without a file, and prints
// its status document.  Everything listens on 127.0.0.1 with ephemeral
// ports, so the example runs anywhere.

#include <netinet/in.h>

#include <iostream>
#include <memory>
#include <string>

#include "platform/common/duration.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

using oxbow::Duration;
using oxbow::SocketAddress;
using oxbow::relay::ConnectionManager;
using oxbow::relay::RelayConfiguration;

namespace {

// Port 0 asks for an ephemeral port, as for the relay port, the forward source and the management
// interface below.
SocketAddress loopback(uint16_t port) {
  return SocketAddress::ipV4(INADDR_LOOPBACK, port);
}

bool build(RelayConfiguration* config) {
  // The && chain stops at the first step that fails, so getRelayPort("main") is only called after
  // addRelayPort("main") has succeeded.
  return config->setHostName("example-relay") &&
         config->setMaxHopsForThruConnection(3) &&
         config->addRelayPort("main", loopback(0)) &&
         config->addTcpTarget(
             "db",
             SocketAddress::ip("10.0.0.5:5432", SocketAddress::kLogError)) &&
         config->addUdpTarget("media", loopback(5004), Duration::seconds(30)) &&
         config->addThruTarget(false, "room[0-9]+", "lobby", {loopback(7000)},
                               config->getRelayPort("main")) &&
         config->addTcpForward(config->getRelayPort("main"), loopback(0),
                               loopback(8081), "web", 20) &&
         config->addManagementInterface(loopback(0));
}

}  // namespace

int main() {
  auto config =
      std::make_shared<RelayConfiguration>(ConnectionManager::create());
  // build gets a raw pointer, while the shared_ptr keeps owning the configuration.
  if (!build(config.get())) {
    std::cerr << "Could not build the example configuration; the log above "
                 "says why.\n";
    return 1;
  }
  std::string status;
  // Exits with 1 when the status document cannot be produced, and prints nothing in that case.
  if (!config->yamlStatus(&status)) return 1;
  std::cout << status << "\n";
  return 0;
}
