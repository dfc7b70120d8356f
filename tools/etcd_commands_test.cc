// relay-config's etcd commands end to end: the tool run as a program
// against a real etcd.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "fleet/etcd_client.h"
#include "fleet/node_record.h"
#include "fleet/testing/etcd_server.h"

namespace oxbow::relay::tool {
namespace {

using oxbow::testing::ChildProcess;
using oxbow::testing::EtcdServer;
using oxbow::testing::readWholeFile;
using oxbow::testing::TemporaryDirectory;
using oxbow::testing::waitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kKey[] = "/relay/config";

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

class EtcdToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    EtcdOptions options;
    options.endpoints = {server.endpoint()};
    std::string error;
    client = EtcdClient::create(options, &error);
    ASSERT_TRUE(client) << error;
  }

  std::vector<std::string> etcdArgs() const {
    return {"--etcd", server.endpoint(), "--key", kKey};
  }
  // Runs the tool to its end (at most 60 s).
  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), RELAY_CONFIG_PATH);
    const std::string out = dir.path() + "/run.out";
    const std::string err = dir.path() + "/run.err";
    std::remove(out.c_str());
    std::remove(err.c_str());
    std::string error;
    auto child = ChildProcess::start(args, out, err, &error);
    ToolRun run;
    if (!child) {
      run.err = error;
      return run;
    }
    std::optional<int> status = child->wait(seconds(60));
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    run.out = readWholeFile(out);
    run.err = readWholeFile(err);
    return run;
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<EtcdKeyValue> key(const std::string& name = kKey) {
    std::optional<EtcdKeyValue> kv;
    int64_t revision = 0;
    EtcdError error;
    EXPECT_TRUE(client->get(name, &kv, &revision, &error)) << error.message;
    return kv;
  }

  EtcdServer server;
  TemporaryDirectory dir;
  std::unique_ptr<EtcdClient> client;
};

std::string document(int targets) {
  std::string text = "host_name: node\ntcp_targets:\n";
  for (int i = 0; i < targets; ++i) {
    text += "  target-" + std::to_string(100000 + i) +
            ": 127.0.0.1:" + std::to_string(10000 + i % 50000) + "\n";
  }
  return text;
}

TEST_F(EtcdToolTest, PublishChecksTheFileFirstAndPrintsTheRevision) {
  const std::string bad = file("bad.yaml", "host_name: a\nrelay_port: {}\n");
  ToolRun run =
      tool({"publish", bad, "--etcd", server.endpoint(), "--key", kKey});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos,
            run.err.find(bad + ":2:1: W relay_yaml yaml_config.cc:"))
      << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find("relay-config: '" + bad +
                         "' was rejected; nothing was written"))
      << run.err;
  EXPECT_EQ("", run.out);
  EXPECT_FALSE(key());

  const std::string good = file("good.yaml", document(2));
  run = tool({"publish", good, "--etcd", server.endpoint(), "--key", kKey});
  EXPECT_EQ(0, run.status) << run.err;
  std::optional<EtcdKeyValue> kv = key();
  ASSERT_TRUE(kv);
  EXPECT_EQ(document(2), kv->value);
  EXPECT_EQ(std::to_string(kv->modRevision) + "\n", run.out);
  EXPECT_NE(std::string::npos,
            run.err.find("published to '/relay/config' at revision " +
                         std::to_string(kv->modRevision)))
      << run.err;
}

TEST_F(EtcdToolTest, PublishWithAStaleRevisionWritesNothing) {
  const std::string one = file("one.yaml", document(1));
  const std::string two = file("two.yaml", document(2));
  ToolRun run = tool({"publish", one, "--etcd", server.endpoint(), "--key",
                      kKey, "--expect-revision", "0"});
  ASSERT_EQ(0, run.status) << run.err;
  const std::string first = std::to_string(key()->modRevision);
  // 0 means "while it does not exist"; it exists now.
  struct Case {
    const char* expect;
    std::string message;
  } cases[] = {
      {"0", "'/relay/config' is at revision " + first +
                ", not 0; nothing was written"},
      {"1", "'/relay/config' is at revision " + first +
                ", not 1; nothing was written"},
  };
  for (const Case& c : cases) {
    run = tool({"publish", two, "--etcd", server.endpoint(), "--key", kKey,
                "--expect-revision", c.expect});
    EXPECT_EQ(1, run.status) << c.expect;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    EXPECT_EQ(document(1), key()->value);
  }
  run = tool({"publish", two, "--etcd", server.endpoint(), "--key", kKey,
              "--expect-revision", first});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(document(2), key()->value);
}

TEST_F(EtcdToolTest, PublishNamesEtcdsRequestLimit) {
  const std::string big = file("big.yaml", document(50000));
  ASSERT_GT(document(50000).size(), 1536u * 1024);
  ToolRun run =
      tool({"publish", big, "--etcd", server.endpoint(), "--key", kKey});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.err.find("request is too large")) << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find("1.5 MiB unless its --max-request-bytes sets another"))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("nothing was written")) << run.err;
  EXPECT_FALSE(key());
}

TEST_F(EtcdToolTest, UnusableStoreOptionsAreUsageErrors) {
  const std::string good = file("good.yaml", document(1));
  const std::string password = file("password", "secret\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--etcd", "etcd-1:2379", "--key", kKey},
       "'etcd-1:2379' is no etcd endpoint"},
      {{"--etcd", server.endpoint() + ",", "--key", kKey},
       "--etcd takes a comma-separated list of URLs, none empty"},
      {{"--etcd", server.endpoint(), "--key", kKey, "--user", "node"},
       "--user and --password-file go together"},
      {{"--etcd", server.endpoint(), "--key", kKey, "--user", "node",
        "--password-file", dir.path() + "/none"},
       "cannot read"},
      {{"--etcd", server.endpoint(), "--key", kKey, "--cert", password},
       "a client certificate needs its key file"},
      {{"--etcd", "http://127.0.0.1:1", "--key", kKey},
       "http://127.0.0.1:1: connecting: Connection refused"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"publish", "fleet"}) {
      std::vector<std::string> args = {command};
      if (std::string(command) == "publish") args.push_back(good);
      args.insert(args.end(), c.args.begin(), c.args.end());
      ToolRun run = tool(args);
      EXPECT_EQ(2, run.status) << command << " " << c.message;
      EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    }
  }
  EXPECT_FALSE(key());
}

}  // namespace
}  // namespace oxbow::relay::tool
