// Reads a small configuration from a string on a dry-run connection manager
// and prints its status document: proves the installed headers and libraries
// are complete.

#include <iostream>
#include <string>

#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

int main() {
  using oxbow::relay::ConnectionManager;
  auto config = oxbow::relay::parseRelayConfiguration(
      ConnectionManager::createDryRun(),
      std::string("host_name: consumer\ntcp_targets:\n  db: 10.0.0.5:5432\n"));
  if (!config) return 1;
  std::string status;
  if (!config->yamlStatus(&status)) return 1;
  std::cout << status << "\n";
  return status.find("\"db\": \"10.0.0.5:5432\"") == std::string::npos;
}
