// EtcdTest: a test fixture with a real etcd of its own (EtcdServer) and a
// client of it.  For tests only: header-only, never installed.
// Thread-safety: the test's thread.

#ifndef FLEET_TESTING_ETCD_FIXTURE_H_
#define FLEET_TESTING_ETCD_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fleet/etcd_client.h"
#include "fleet/testing/etcd_server.h"

namespace oxbow {
namespace testing {

class EtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    relay::EtcdOptions options;
    options.endpoints = {server.endpoint()};
    std::string error;
    client = relay::EtcdClient::create(options, &error);
    ASSERT_TRUE(client) << error;
  }

  // Writes `value` under `key`: the revision written.
  int64_t write(const std::string& key, const std::string& value) {
    int64_t revision = 0;
    relay::EtcdError error;
    EXPECT_TRUE(client->put(key, value, 0, &revision, &error)) << error.message;
    return revision;
  }
  // The key's value, when it has one.
  std::optional<relay::EtcdKeyValue> read(const std::string& key) {
    std::optional<relay::EtcdKeyValue> kv;
    int64_t revision = 0;
    relay::EtcdError error;
    EXPECT_TRUE(client->get(key, &kv, &revision, &error)) << error.message;
    return kv;
  }

  EtcdServer server;
  std::unique_ptr<relay::EtcdClient> client;
};

}  // namespace testing
}  // namespace oxbow

#endif  // FLEET_TESTING_ETCD_FIXTURE_H_
