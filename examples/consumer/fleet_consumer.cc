// Uses the installed etcd source library without a store: its headers
// compile, it links, and it refuses an endpoint that is no URL and writes a
// node record as documented.

#include <iostream>
#include <string>

#include "fleet/etcd_client.h"
#include "fleet/etcd_source.h"
#include "fleet/node_record.h"

int main() {
  oxbow::relay::EtcdOptions options;
  options.endpoints = {"etcd-1:2379"};
  std::string error;
  if (oxbow::relay::EtcdClient::create(options, &error)) return 1;
  std::cout << error << "\n";
  oxbow::relay::NodeRecord record;
  record.node = "consumer";
  record.state = "applied";
  record.version = oxbow::relay::etcdSourceVersion();
  const std::string json = oxbow::relay::formatNodeRecord(record);
  std::cout << json << "\n";
  return json.find("\"node\":\"consumer\"") == std::string::npos;
}
