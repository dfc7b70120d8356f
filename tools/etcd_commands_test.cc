// relay-config's etcd commands end to end: the tool run as a program
// against a real etcd.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fleet/etcd_client.h"
#include "fleet/node_record.h"
#include "fleet/testing/etcd_fixture.h"
#include "platform/common/socket_address.h"
#include "platform/common/testing/busy_port.h"
#include "platform/http/testing/http_client.h"

namespace oxbow::relay::tool {
namespace {

using oxbow::testing::ChildProcess;
using oxbow::testing::EtcdServer;
using oxbow::testing::readWholeFile;
using oxbow::testing::TemporaryDirectory;
using oxbow::testing::waitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The key every test publishes to and every node follows; node records live under
// nodeRecordPrefix(kKey). The size test relies on its 13 characters.
const char kKey[] = "/relay/config";

// One finished run of the tool: its exit status and what it wrote to standard output and standard
// error.
struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs relay-config as a child process against the fixture's etcd, using the fixture's server,
// client, read and write. Its inputs and outputs go in a temporary directory of its own.
class EtcdToolTest : public oxbow::testing::EtcdTest {
 protected:
  // The store options that node() and fleet() append: the fixture's endpoint and kKey.
  std::vector<std::string> etcdArgs() const {
    return {"--etcd", server.endpoint(), "--key", kKey};
  }
  // Runs the tool to its end (at most 60 s).
  ToolRun tool(std::vector<std::string> args) {
    // The program's path goes first, as argv[0], ahead of the caller's arguments.
    args.insert(args.begin(), RELAY_CONFIG_PATH);
    const std::string out = dir.path() + "/run.out";
    const std::string err = dir.path() + "/run.err";
    // Drops the previous run's files, so the output read below is this run's alone.
    std::remove(out.c_str());
    std::remove(err.c_str());
    std::string error;
    auto child = ChildProcess::start(args, out, err, &error);
    ToolRun run;
    // When the child cannot start, status stays -1 and err carries the reason, so a failing
    // expectation prints it.
    if (!child) {
      run.err = error;
      return run;
    }
    // A timeout (no status) or a death by signal (WIFEXITED false) both leave status at -1.
    std::optional<int> status = child->wait(seconds(60));
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    run.out = readWholeFile(out);
    run.err = readWholeFile(err);
    return run;
  }
  // Written in binary mode so bytes such as "\r\n" reach the tool unchanged; the blank password
  // case depends on that.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Reads a key from the store; nullopt while it does not exist, which is how the tests check that
  // nothing was written.
  std::optional<EtcdKeyValue> key(const std::string& name = kKey) {
    return read(name);
  }

  TemporaryDirectory dir;
};

std::string document(int targets) {
  std::string text = "host_name: node\ntcp_targets:\n";
  for (int i = 0; i < targets; ++i) {
    text += "  target-" + std::to_string(100000 + i) +
            ": 127.0.0.1:" + std::to_string(10000 + i % 50000) + "\n";
  }
  return text;
}

// A file the check rejects fails with exit 1, no standard output and no key. A good file is
// written, and its revision goes to standard output.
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
  // Standard output carries only the revision and a newline, so a script can capture it; the
  // human-readable line goes to standard error.
  EXPECT_EQ(std::to_string(kv->modRevision) + "\n", run.out);
  EXPECT_NE(std::string::npos,
            run.err.find("published to '/relay/config' at revision " +
                         std::to_string(kv->modRevision)))
      << run.err;
}

TEST_F(EtcdToolTest, PublishWithAStaleRevisionWritesNothing) {
  const std::string one = file("one.yaml", document(1));
  const std::string two = file("two.yaml", document(2));
  // Revision 0 asks that the key not exist yet; it does not, so this write succeeds.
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
  // Each stale revision exits 1 and leaves document(1) in place.
  for (const Case& c : cases) {
    run = tool({"publish", two, "--etcd", server.endpoint(), "--key", kKey,
                "--expect-revision", c.expect});
    EXPECT_EQ(1, run.status) << c.expect;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    EXPECT_EQ(document(1), key()->value);
  }
  // With the key's current revision the write goes through.
  run = tool({"publish", two, "--etcd", server.endpoint(), "--key", kKey,
              "--expect-revision", first});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(document(2), key()->value);
}

TEST_F(EtcdToolTest, PublishNamesEtcdsRequestLimit) {
  const std::string big = file("big.yaml", document(50000));
  // Guards the premise: 1536 KiB is 1,572,864 bytes, and the document must exceed it.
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

// What another node wrote reaches the terminal without its control
// characters; a record that is no record is listed as unreadable.
TEST_F(EtcdToolTest, FleetShowsOtherNodesRecordsSafely) {
  // The key gets a value, so fleet has a current revision to compare records against.
  write(kKey, document(1));
  NodeRecord record;
  record.node = "odd";
  record.state = "rejected";
  record.appliedRevision = 1;
  // Shown by fleet as "9 unknown_key 1:1 <message>"; the message carries an escape sequence and a
  // newline.
  record.rejection = NodeRecord::Rejection{
      9, "unknown_key", "Key '\x1b[31mred\x1b[0m\nx' unknown", 1, 1};
  write(nodeRecordPrefix(kKey) + "odd", formatNodeRecord(record));
  write(nodeRecordPrefix(kKey) + "junk", "not json");
  ToolRun run = tool({"fleet", "--etcd", server.endpoint(), "--key", kKey});
  // Exit 1: not every record shows the key's current value running.
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(std::string::npos, run.out.find('\x1b')) << run.out;
  // Each escape byte and the newline reach the terminal as '?'.
  EXPECT_NE(std::string::npos,
            run.out.find("9 unknown_key 1:1 Key '?[31mred?[0m?x' unknown"))
      << run.out;
  // The record that is not JSON is still listed, by its name, as unreadable.
  EXPECT_NE(std::string::npos, run.out.find("junk  unreadable")) << run.out;
}

// Each bad store option makes publish and fleet exit 2 with a message that names it, and the key
// is never written.
TEST_F(EtcdToolTest, UnusableStoreOptionsAreUsageErrors) {
  const std::string good = file("good.yaml", document(1));
  const std::string password = file("password", "secret\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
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
      {{"--etcd", server.endpoint(), "--key", "/a\n\x1b[31mb"},
       "--key '/a\\n\\x1b[31mb' holds control characters; a key is "
       "printable text"},
      {{"--etcd", server.endpoint(), "--key", kKey, "--user", "node",
        "--password-file", file("empty", "")},
       "'" + dir.path() + "/empty' holds no password on its first line"},
      {{"--etcd", server.endpoint(), "--key", kKey, "--user", "node",
        "--password-file", file("blank", "\r\nsecret\n")},
       "'" + dir.path() + "/blank' holds no password on its first line"},
      // Read by all: used, with a warning (this etcd has no users).
      {{"--etcd", server.endpoint(), "--key", kKey, "--user", "node",
        "--password-file", password},
       "may be read by other users than its owner (chmod 600 it)\n"
       "relay-config: " +
           server.endpoint() + ": etcdserver: authentication is not enabled"},
  };
  ::chmod(password.c_str(), 0644);
  // The password file was made 0644 just above, so the last case finds it readable by all.
  for (const Case& c : cases) {
    // Both commands take the same store options, so each case runs against both.
    for (const char* command : {"publish", "fleet"}) {
      std::vector<std::string> args = {command};
      // publish takes FILE before the store options.
      if (std::string(command) == "publish") args.push_back(good);
      args.insert(args.end(), c.args.begin(), c.args.end());
      ToolRun run = tool(args);
      EXPECT_EQ(2, run.status) << command << " " << c.message;
      EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
      // No raw escape byte reaches standard error, not even from the key that holds one.
      EXPECT_EQ(std::string::npos, run.err.find('\x1b')) << run.err;
    }
  }
  // None of the runs above wrote the key.
  EXPECT_FALSE(key());
}

// --expect-revision takes a revision and nothing else: not a negative
// number, nor one past int64 (which CLI11 would clamp), nor words.
TEST_F(EtcdToolTest, ExpectRevisionTakesOnlyARevision) {
  const std::string good = file("good.yaml", document(1));
  // The key holds document(2) at this revision; no case below may change it.
  const int64_t at = write(kKey, document(2));
  struct Case {
    const char* value;
    int status;
    std::string message;
  } cases[] = {
      {"-5", 2,
       "--expect-revision: a revision: 0 or a whole number up to "
       "9223372036854775807"},
      {"99999999999999999999", 2, "a revision: 0 or a whole number"},
      {"9223372036854775808", 2, "a revision: 0 or a whole number"},
      {"12abc", 2, "a revision: 0 or a whole number"},
      {"", 2, "a revision: 0 or a whole number"},
      {"9223372036854775807", 1,
       "'/relay/config' is at revision " + std::to_string(at) +
           ", not 9223372036854775807; nothing was written"},
  };
  // Values that are not a revision are usage errors (exit 2). "-5", values past INT64_MAX, "12abc"
  // and the empty string all fail this way. INT64_MAX itself parses and fails only the comparison
  // (exit 1).
  for (const Case& c : cases) {
    const ToolRun run = tool({"publish", good, "--etcd", server.endpoint(),
                              "--key", kKey, "--expect-revision", c.value});
    EXPECT_EQ(c.status, run.status) << c.value;
    EXPECT_NE(std::string::npos, run.err.find(c.message))
        << c.value << ": " << run.err;
    // No case wrote anything.
    EXPECT_EQ(document(2), key()->value) << c.value;
  }
}

// serve's options that only a file has are refused with --etcd, not
// ignored; those only a key has are refused without it.
TEST_F(EtcdToolTest, ServeRefusesOptionsThatDoNotGoWithItsSource) {
  const std::string good = file("good.yaml", document(1));
  // These options already include --key, so a second --key produces CLI11's "At Most 1" message.
  const std::vector<std::string> etcd = etcdArgs();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--settle-time", "1s"},
       "relay-config: --settle-time is for serve FILE, not with --etcd: a "
       "value from etcd arrives whole\n"},
      {{"--watch"},
       "relay-config: --watch is for serve FILE, not with --etcd: etcd's "
       "watch follows the key already\n"},
      {{"--max-file-size", "1MiB"},
       "relay-config: --max-file-size is for serve FILE, not with --etcd: "
       "etcd bounds a value itself (its --max-request-bytes)\n"},
      {{good}, "FILE excludes --etcd\n"},
      {{"--key", "/other"}, "--key: At Most 1 required but received 2\n"},
      {{"--node", "n\x1b[31m\nx"},
       "relay-config: 'n\\x1b[31m\\nx' is no node name: letters, digits and "
       "\".-_:@\", up to 253\n"},
  };
  // Each case runs serve with the store options plus its own; every one exits 2.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), etcd.begin(), etcd.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = tool(args);
    EXPECT_EQ(2, run.status) << c.message;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
  // serve FILE with an option only a key has; a lone --node without FILE gives the same message.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } withoutEtcd[] = {
      {{good, "--node", "a"}, "--node requires --etcd\n"},
      {{good, "--cache", dir.path() + "/cache"}, "--cache requires --etcd\n"},
      {{good, "--cacert", good}, "--cacert requires --etcd\n"},
      {{"--node", "a"}, "--node requires --etcd\n"},
      {{good, "--key", kKey}, "--key requires --etcd\n"},
  };
  for (const auto& c : withoutEtcd) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = tool(args);
    EXPECT_EQ(2, run.status) << c.message;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
}

// A node: `relay-config serve --etcd` run as a program, its standard
// output and error in files of its own.
class Node {
 public:
  // Starts serve with --node NAME and a cache file named after the node, plus `args`, which must
  // supply --etcd. Output goes to NAME.out and NAME.err in `directory`.
  Node(const std::string& directory, const std::string& name,
       std::vector<std::string> args)
      : out_(directory + "/" + name + ".out"),
        err_(directory + "/" + name + ".err") {
    // A node restarted under the same name reuses these paths. Removing old output keeps
    // waitForOut from matching the earlier run's lines, while the cache file is kept.
    std::remove(out_.c_str());
    std::remove(err_.c_str());
    std::vector<std::string> argv = {
        RELAY_CONFIG_PATH, "serve",
        "--node",          name,
        "--cache",         directory + "/" + name + ".cache"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    process_ = ChildProcess::start(argv, out_, err_, &error);
    // A failed start is recorded here, with the reason.
    EXPECT_TRUE(process_) << error;
  }

  ChildProcess& process() { return *process_; }
  std::string out() const { return readWholeFile(out_); }
  std::string err() const { return readWholeFile(err_); }
  // Polls by rereading the whole output file until `text` appears or `timeout` (10 s by default)
  // passes.
  bool waitForOut(const std::string& text, seconds timeout = seconds(10)) {
    return waitUntil([&] { return out().find(text) != std::string::npos; },
                     timeout);
  }
  bool waitForErr(const std::string& text, seconds timeout = seconds(10)) {
    return waitUntil([&] { return err().find(text) != std::string::npos; },
                     timeout);
  }
  // The first management interface it printed.
  SocketAddress management() const {
    const std::string text = out();
    const size_t at = text.find("http://");
    if (at == std::string::npos) return SocketAddress();
    const size_t end = text.find('/', at + 7);
    return SocketAddress::ip(text.substr(at + 7, end - at - 7),
                             SocketAddress::kSilent);
  }
  // "/status" without the lines that say when it was made.
  std::string status() const {
    oxbow::testing::HttpClient http(management());
    std::optional<oxbow::testing::HttpReply> reply = http.get("/status");
    if (!reply || reply->status != 200) return "no answer";
    std::istringstream in(reply->body);
    std::string kept, line;
    while (std::getline(in, line)) {
      // rfind at position 0 is a starts-with test.
      if (line.rfind("\"query_", 0) != 0) kept += line + "\n";
    }
    return kept;
  }

 private:
  std::string out_;
  std::string err_;
  std::unique_ptr<ChildProcess> process_;
};

// A node's configuration: a relay port and a management interface on
// ephemeral ports, `targets` TCP targets, and `extra` relay ports.
std::string nodeDocument(int targets, const std::string& extra = "") {
  std::string text = "relay_ports:\n  main: 127.0.0.1:0\n" + extra +
                     "management_interfaces:\n  - 127.0.0.1:0\ntcp_targets:\n";
  for (int i = 0; i < targets; ++i) {
    text += "  t" + std::to_string(i) +
            ": 127.0.0.1:" + std::to_string(2000 + i) + "\n";
  }
  return text;
}

// What the line of a value applied says, first ("serving ...") or later
// ("reloaded ...").
std::string appliedLine(int64_t revision) {
  return " /relay/config@" + std::to_string(revision) + " (sha256 ";
}

class EtcdServeTest : public EtcdToolTest {
 protected:
  // Returns the key's new revision.
  int64_t put(const std::string& value) { return write(kKey, value); }
  // Node adds --node and --cache to the store options and `more`.
  std::unique_ptr<Node> node(const std::string& name,
                             std::vector<std::string> more = {}) {
    std::vector<std::string> args = etcdArgs();
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Node>(dir.path(), name, args);
  }
  ToolRun fleet(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"fleet"};
    const std::vector<std::string> etcd = etcdArgs();
    args.insert(args.end(), etcd.begin(), etcd.end());
    args.insert(args.end(), more.begin(), more.end());
    return tool(args);
  }
  // True while the node's record exists; a clean stop removes it, and a kill leaves it until its
  // lease runs out.
  bool registered(const std::string& name) {
    return key(nodeRecordPrefix(kKey) + name).has_value();
  }
  // Waits until the node's record names a rejection at `revision` (nodes
  // spread their writes over half a second).
  bool recordsRejection(const std::string& name, int64_t revision) {
    return waitUntil(
        [&] {
          std::optional<EtcdKeyValue> kv = key(nodeRecordPrefix(kKey) + name);
          NodeRecord record;
          return kv && parseNodeRecord(kv->value, &record) &&
                 record.rejection && record.rejection->revision == revision;
        },
        seconds(10));
  }
};

// The relay port's address line of a status document.
std::string relayPortLine(const std::string& status) {
  const size_t at = status.find("\"address\": \"127.0.0.1:");
  return at == std::string::npos
             ? "none"
             : status.substr(at, status.find('\n', at) - at);
}

TEST_F(EtcdServeTest, FollowsTheKeyAndKeepsServingThroughBadValues) {
  // A relay port asking for this address cannot bind it, giving the "refused 3:3" case.
  oxbow::testing::BusyPort busy;  // an address this process holds
  const int64_t first = put(nodeDocument(2));
  auto a = node("node-a");
  ASSERT_TRUE(a->waitForOut(appliedLine(first))) << a->err();
  // status() needs the management address, which is printed after startup.
  ASSERT_TRUE(a->waitForOut("http://127.0.0.1:")) << a->out();
  const std::string before = a->status();
  ASSERT_NE("no answer", before);

  // A live update, applied within 2 s, the relay port the same socket.
  const int64_t second = put(nodeDocument(3));
  ASSERT_TRUE(
      a->waitForOut("relay-config: reloaded" + appliedLine(second), seconds(2)))
      << a->err();
  // Going from 2 to 3 targets adds t2 only.
  EXPECT_NE(std::string::npos, a->out().find(": 1 added, 0 changed, 0 removed"))
      << a->out();
  const std::string running = a->status();
  // A new bind to port 0 would get its port anew. An unchanged address line therefore shows the
  // relay socket was kept through the reload.
  EXPECT_EQ(relayPortLine(before), relayPortLine(running));
  EXPECT_NE(std::string::npos, running.find("\"t2\""));

  struct Case {
    const char* name;
    std::string value;
    const char* place;
    const char* fault;
  } cases[] = {
      {"syntax", "relay_ports:\n  main: 127.0.0.1:0\ntcp_targets: [db: 1\n",
       ":3:14: W relay_yaml", "syntax 3:14"},  // at the unclosed '['
      {"unknown key", "relay_ports:\n  main: 127.0.0.1:0\nrelay_port: {}\n",
       ":3:1: W relay_yaml", "unknown_key 3:1 Key 'relay_port' unknown"},
      {"busy address",
       nodeDocument(3, "  busy: " + busy.address().toString() + "\n"),
       ":3:3: W relay_engine", "refused 3:3"},
  };
  // Each rejected value is reported at KEY@REVISION:LINE:COL and leaves the status unchanged. It
  // also shows up in the node's record and in fleet's output, which then exits 1.
  for (const Case& c : cases) {
    const int64_t revision = put(c.value);
    const std::string at = "/relay/config@" + std::to_string(revision);
    ASSERT_TRUE(a->waitForErr("relay-config: " + at +
                              " was rejected; the running configuration is "
                              "kept"))
        << c.name << ": " << a->err();
    EXPECT_NE(std::string::npos, a->err().find(at + c.place))
        << c.name << ": " << a->err();
    // `running` is the status after the last good reload; rejections must not alter it.
    EXPECT_EQ(running, a->status()) << c.name;
    EXPECT_TRUE(recordsRejection("node-a", revision)) << c.name;
    ToolRun run = fleet();
    EXPECT_EQ(1, run.status) << c.name;
    EXPECT_NE(std::string::npos,
              run.out.find(std::to_string(revision) + " " + c.fault))
        << c.name << ": " << run.out;
    EXPECT_NE(std::string::npos, run.out.find("rejected")) << run.out;
  }
  // A good value after the rejections lets fleet report convergence (exit 0) within its 10 s wait.
  const int64_t good = put(nodeDocument(4));
  ASSERT_TRUE(a->waitForOut(appliedLine(good))) << a->err();
  EXPECT_EQ(0, fleet({"--wait", "10"}).status);

  // A deleted key and an empty value keep it running, with a warning.
  int64_t deleted = 0;
  EtcdError error;
  // Deletes the key and returns the revision of the deletion, which the node's warning names.
  ASSERT_TRUE(client->remove(kKey, &deleted, &error));
  EXPECT_TRUE(
      a->waitForErr("relay-config: warning: the key was deleted at "
                    "revision " +
                    std::to_string(deleted)));
  const int64_t empty = put("");
  EXPECT_TRUE(
      a->waitForErr("relay-config: warning: the key is empty at "
                    "revision " +
                    std::to_string(empty)));
  // With no value under the key, fleet exits 1 and says so.
  ToolRun run = fleet();
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.out.find("'/relay/config' holds no value"))
      << run.out;
  const std::string afterDelete = a->status();
  // nodeDocument(4) added t3; it is still served after the delete and the empty value.
  EXPECT_NE(std::string::npos, afterDelete.find("\"t3\""));

  // SIGHUP reads the key again; SIGTERM takes the node out of the store.
  const int64_t last = put(nodeDocument(1));
  ASSERT_TRUE(a->waitForOut(appliedLine(last))) << a->err();
  a->process().signal(SIGHUP);
  // The reread finds the revision already applied, so nothing is reloaded.
  EXPECT_TRUE(a->waitForOut("relay-config: /relay/config@" +
                            std::to_string(last) + " already runs"));
  ASSERT_TRUE(registered("node-a"));
  // A zero wait only polls; no status means the node is still running after SIGHUP.
  const std::optional<int> status = a->process().wait(milliseconds(0));
  EXPECT_FALSE(status);
  // After a clean stop the record is gone at once, not when its lease expires.
  EXPECT_EQ(0, WEXITSTATUS(a->process().stop()));
  EXPECT_FALSE(registered("node-a"));
}

// Three nodes on one machine converge; one stopped cleanly leaves the
// fleet at once, one killed within the lease's 10 s.
TEST_F(EtcdServeTest, ThreeNodesConvergeAndLeaveTheFleet) {
  put(nodeDocument(1));
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* name : {"node-1", "node-2", "node-3"}) {
    nodes.push_back(node(name));
  }
  // fleet knows the nodes that have registered: all three, first.
  ASSERT_TRUE(waitUntil(
      [&] {
        return registered("node-1") && registered("node-2") &&
               registered("node-3");
      },
      seconds(30)));
  // fleet waits up to 30 s for every registered node to run the key's revision.
  ToolRun run = fleet({"--wait", "30"});
  EXPECT_EQ(0, run.status) << run.out << run.err;
  EXPECT_NE(std::string::npos,
            run.out.find("relay-config: 3 of 3 nodes run revision"))
      << run.out;

  const int64_t next = put(nodeDocument(2));
  run = fleet({"--wait", "30", "--format", "json"});
  EXPECT_EQ(0, run.status) << run.out << run.err;
  // Parsing without exceptions yields a discarded value on bad output, which is_object then
  // rejects.
  const nlohmann::json view = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(view.is_object()) << run.out;
  EXPECT_EQ(next, view["revision"]);
  EXPECT_EQ(true, view["converged"]);
  ASSERT_EQ(3u, view["nodes"].size());
  for (const auto& n : view["nodes"]) {
    EXPECT_EQ("applied", n["state"]);
    EXPECT_EQ(next, n["applied_revision"]);
    EXPECT_EQ(true, n["runs_current"]);
  }

  // A clean stop removes node-1's record at once.
  EXPECT_EQ(0, WEXITSTATUS(nodes[0]->process().stop()));
  EXPECT_FALSE(registered("node-1"));
  // A killed node cannot remove its record; only its lease can.
  nodes[1]->process().signal(SIGKILL);
  nodes[1]->process().wait(seconds(10));
  const auto killed = std::chrono::steady_clock::now();
  // Just after the kill the record is still there, so its later removal is the lease's doing,
  // checked within 12 s of the kill.
  EXPECT_TRUE(registered("node-2"));
  EXPECT_TRUE(waitUntil([&] { return !registered("node-2"); }, seconds(15)));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, seconds(12));
  // Only node-3 is left: node-1 stopped and node-2's lease has run out.
  run = fleet();
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("relay-config: 1 of 1 node runs revision"))
      << run.out;
}

// A node stopped while the key changes many times and its history is
// compacted reaches the latest value once it runs again.
TEST_F(EtcdServeTest, ReachesTheLatestValueAfterACompaction) {
  put(nodeDocument(1));
  auto a = node("node-a");
  ASSERT_TRUE(a->waitForOut("http://127.0.0.1:")) << a->err();
  // Frozen, the node sees none of the 200 writes while they happen.
  a->process().signal(SIGSTOP);
  // Each value is about 16 KiB and differs in host name and target count (1 + i % 5), so the
  // history adds up to about 3.2 MiB.
  const std::string padding = "# " + std::string(16 * 1024, 'x') + "\n";
  int64_t latest = 0;
  for (int i = 0; i < 200; ++i) {
    latest = put(padding + nodeDocument(1 + i % 5) + "host_name: n" +
                 std::to_string(i) + "\n");
  }
  // Compacting at the latest revision drops every earlier one, so the node cannot replay the
  // writes it missed.
  ASSERT_EQ(0, server.etcdctl({"compaction", std::to_string(latest)}));
  a->process().signal(SIGCONT);
  EXPECT_TRUE(a->waitForOut(appliedLine(latest), seconds(20))) << a->err();
  // The last write has i = 199, so its host name is n199.
  EXPECT_NE(std::string::npos, a->status().find("\"host_name\": \"n199\""));
  // Records whether the node reported a compacted watch; only noted, not asserted.
  RecordProperty("watch_canceled_by_compaction",
                 a->err().find("is compacted") != std::string::npos);
}

TEST_F(EtcdServeTest, NoCacheAndNoStoreIsAnErrorAfterABoundedWait) {
  // With the store down and a new test directory, the node has neither a store nor a cache file.
  ASSERT_TRUE(server.stop());
  auto a = node("node-a");
  const std::optional<int> status = a->process().wait(seconds(30));
  ASSERT_TRUE(status);
  // Exit 2 comes after a 10 s wait; the 30 s bound leaves room for it.
  EXPECT_EQ(2, WEXITSTATUS(*status));
  EXPECT_NE(std::string::npos, a->err().find("Connection refused")) << a->err();
  EXPECT_NE(std::string::npos,
            a->err().find("; gave up after 10.0 s with no cache to run"))
      << a->err();
}

TEST_F(EtcdServeTest, StartsFromTheCacheWhileTheStoreIsDown) {
  const int64_t first = put(nodeDocument(2));
  auto a = node("node-a");
  ASSERT_TRUE(a->waitForOut(appliedLine(first))) << a->err();
  // The clean stop leaves node-a.cache holding the applied value.
  EXPECT_EQ(0, WEXITSTATUS(a->process().stop()));
  ASSERT_TRUE(server.stop());

  // Same name, same cache path: the node can start from it while the store is down.
  a = node("node-a");
  EXPECT_TRUE(a->waitForOut("relay-config: serving /relay/config@" +
                            std::to_string(first) + " from the cache '" +
                            dir.path() + "/node-a.cache' (sha256 "))
      << a->out() << a->err();
  EXPECT_TRUE(a->waitForOut("http://127.0.0.1:"));
  // nodeDocument(2) has t1, so the cached value is what runs.
  EXPECT_NE(std::string::npos, a->status().find("\"t1\""));
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(a->waitForErr("relay-config: etcd answers again at", seconds(15)))
      << a->err();
  // Once the store answers again, the node follows the key as before.
  const int64_t next = put(nodeDocument(3));
  EXPECT_TRUE(a->waitForOut(appliedLine(next))) << a->err();
}

// The largest value etcd takes (its 1.5 MiB request limit less the
// request's own bytes, found by trying) is published and applied; one byte
// more is refused with a line naming the limit, and the node keeps what runs.
TEST_F(EtcdServeTest, AppliesAValueOneByteUnderEtcdsLimitAndRefusesOneOver) {
  // A probe key of the same length gives a request of the same size, so a value that fits under
  // the probe fits under kKey.
  const std::string probe = "/relay/scratc";  // as long as kKey
  ASSERT_EQ(probe.size(), std::string(kKey).size());
  // Bounds for the search: fits starts at 1 MiB, assumed accepted, and refused at 2 MiB, assumed
  // refused. The loop ends when they are adjacent; the first try is 1,572,864 bytes.
  size_t fits = 1u << 20;
  size_t refused = 2u << 20;
  while (fits + 1 < refused) {
    const size_t size = (fits + refused) / 2;
    int64_t revision = 0;
    EtcdError error;
    (client->put(probe, std::string(size, '#'), 0, &revision, &error)
         ? fits
         : refused) = size;
  }
  // Pads nodeDocument(1) with one comment line to exactly `size` bytes. "# " and "\n" take 3 of
  // them, hence the minus 3.
  const auto sized = [](size_t size) {
    std::string text = nodeDocument(1);
    text += "# " + std::string(size - text.size() - 3, 'x') + "\n";
    return text;
  };
  const int64_t first = put(nodeDocument(1));
  auto a = node("node-a");
  ASSERT_TRUE(a->waitForOut(appliedLine(first))) << a->err();

  // Published through the tool, the largest accepted value is written and then applied by the
  // node.
  ToolRun run = tool({"publish", file("fits.yaml", sized(fits)), "--etcd",
                      server.endpoint(), "--key", kKey});
  ASSERT_EQ(0, run.status) << run.err;
  const int64_t largest = key()->modRevision;
  EXPECT_EQ(fits, key()->value.size());
  EXPECT_TRUE(a->waitForOut(appliedLine(largest), seconds(15))) << a->err();

  // One byte more exceeds the request limit; publish exits 1, and the key keeps its revision.
  run = tool({"publish", file("over.yaml", sized(fits + 1)), "--etcd",
              server.endpoint(), "--key", kKey});
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos,
            run.err.find("request is too large (etcd refuses a request over "
                         "its limit, 1.5 MiB unless its --max-request-bytes "
                         "sets another); nothing was written"))
      << run.err;
  EXPECT_EQ(largest, key()->modRevision);
  RecordProperty("largest_value_bytes", static_cast<int>(fits));
}

// True once process `pid` blocks SIGINT and SIGTERM (/proc's SigBlk).
bool blocksStops(pid_t pid) {
  // Reads the blocked-signal mask, in hex, from /proc. Signal n is bit n-1: SIGINT gives 0x2 and
  // SIGTERM 0x4000, so both together are 0x4002. A missing file or line gives false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // substr(7) skips "SigBlk:"; stoull skips the whitespace after it.
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    const uint64_t stops =
        (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    return (mask & stops) == stops;
  }
  return false;
}

// SIGTERM and SIGINT end a node within about a second whatever it is
// doing: waiting at start for a store that is down or does not answer,
// applying a large value, running while the store does not answer (its
// record then runs out with its lease).
TEST_F(EtcdServeTest, ASignalEndsTheNodeAtOnceWhateverItIsDoing) {
  put(nodeDocument(1));
  struct Case {
    const char* name;
    int signal;
    std::function<void()> before;  // the situation, the node started
    std::function<void()> after;   // back to a store that answers
    const char* says;              // on standard error
  } cases[] = {
      {"start, store down", SIGTERM, [&] { ASSERT_TRUE(server.stop()); },
       [&] { ASSERT_TRUE(server.start()); },
       "relay-config: stopped before a configuration came up"},
      {"start, store paused", SIGINT, [&] { server.pause(); },
       [&] { server.resume(); },
       "relay-config: stopped before a configuration came up"},
      {"applying a large value", SIGTERM, [&] { put(nodeDocument(20000)); },
       [] {}, ""},
      {"running, store paused", SIGINT, [&] { server.pause(); },
       [&] { server.resume(); }, ""},
  };
  for (const Case& c : cases) {
    // Cases named "start…" set up the store before the node starts; the others do it while the
    // node runs.
    const bool atStart = std::string(c.name).rfind("start", 0) == 0;
    if (atStart) c.before();
    auto a = node("node-a");
    if (atStart) {
      // Once it takes signals as a node does (a loaded machine, or a
      // sanitizer's runtime, may take a while to get there).
      ASSERT_TRUE(waitUntil([&] { return blocksStops(a->process().pid()); },
                            seconds(20)))
          << c.name;
      std::this_thread::sleep_for(milliseconds(300));
    } else {
      ASSERT_TRUE(a->waitForOut("http://127.0.0.1:")) << a->err();
      // Here the node is already up; the signal comes 20 ms after the change.
      c.before();
      std::this_thread::sleep_for(milliseconds(20));
    }
    const auto signaled = std::chrono::steady_clock::now();
    a->process().signal(c.signal);
    const std::optional<int> status = a->process().wait(seconds(10));
    const auto took = std::chrono::steady_clock::now() - signaled;
    // The store is restored before any assertion, so a failed case does not leave it stopped or
    // paused for the next one.
    c.after();
    ASSERT_TRUE(status) << c.name;
    // Each stop, whatever the node was doing, is a normal exit with status 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << c.name << ": " << *status;
    // A second on an idle machine; this one is shared.
    EXPECT_LT(took, seconds(3)) << c.name;
    // An empty `says` matches any standard error.
    EXPECT_NE(std::string::npos, a->err().find(c.says)) << a->err();
    // Named by signal and case index; &c - cases is the index within the array.
    RecordProperty(std::string("stop_ms_") + std::to_string(c.signal) + "_" +
                       std::to_string(&c - cases),
                   static_cast<int>(
                       std::chrono::duration_cast<milliseconds>(took).count()));
  }
}

// Stands in for systemd's notification socket: a datagram socket whose
// messages the test reads.
class NotifySocket {
 public:
  // A Unix datagram socket bound at `path`; a path too long for sun_path is cut short by snprintf.
  explicit NotifySocket(const std::string& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                  path.c_str());
    EXPECT_EQ(
        0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // Waits up to 10 s for a message holding every one of `parts`; the
  // messages before it are taken too.
  std::optional<std::string> waitFor(const std::vector<std::string>& parts) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      // A timeout or an error just loops back to the deadline check.
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[4096];
      // One recv takes one datagram; anything past 4096 bytes is cut off.
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      const std::string message(buffer, static_cast<size_t>(n));
      bool all = true;
      for (const std::string& part : parts) {
        all = all && message.find(part) != std::string::npos;
      }
      if (all) return message;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_;
};

// A document whose tcp_targets repeat a key: accepted, with a warning.
std::string repeatedKeyDocument() {
  // Adds a second t0 under tcp_targets.
  return nodeDocument(1) + "  t0: 127.0.0.1:2999\n";
}

// serve --etcd tells the service manager what serve FILE does: ready once
// up, reloading and ready around each value (applied, or refused for its
// warnings with --strict), stopping at the end.
TEST_F(EtcdServeTest, TellsTheServiceManagerAndRefusesWarningsWhenStrict) {
  NotifySocket notify(dir.path() + "/notify.sock");
  const int64_t first = put(nodeDocument(1));
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  // NOTIFY_SOCKET is set only while node-a starts, so node-b and the fleet runs below start
  // without it.
  auto a = node("node-a", {"--strict"});
  ::unsetenv("NOTIFY_SOCKET");
  // The first message reports readiness together with a one-line summary.
  EXPECT_TRUE(notify.waitFor({"READY=1",
                              "STATUS=serving '/relay/config': "
                              "1 relay port, 1 target"}));
  ASSERT_TRUE(a->waitForOut(appliedLine(first))) << a->err();

  const int64_t second = put(nodeDocument(2));
  // A reload is announced as RELOADING=1 with a timestamp and then READY=1 with what was applied,
  // in that order.
  EXPECT_TRUE(notify.waitFor({"RELOADING=1", "MONOTONIC_USEC="}));
  EXPECT_TRUE(notify.waitFor({"READY=1", "applied: 1 added"}));
  ASSERT_TRUE(a->waitForOut(appliedLine(second))) << a->err();

  const std::string running = a->status();
  // With --strict this value is refused for its warning, and the configuration already running is
  // kept.
  const int64_t warned = put(repeatedKeyDocument());
  const std::string at = "/relay/config@" + std::to_string(warned);
  EXPECT_TRUE(a->waitForErr("relay-config: " + at +
                            " has 1 warning; --strict fails it; the "
                            "running configuration is kept"))
      << a->err();
  EXPECT_NE(std::string::npos, a->err().find(at + ":6:3: warning: 't0'"))
      << a->err();
  EXPECT_TRUE(notify.waitFor({"READY=1", "rejected", "--strict fails it"}));
  EXPECT_EQ(running, a->status());
  // Polled because nodes spread their record writes over time.
  EXPECT_TRUE(waitUntil(
      [&] {
        return fleet().out.find(std::to_string(warned) + " warnings 6:3") !=
               std::string::npos;
      },
      seconds(10)));

  a->process().signal(SIGTERM);
  // SIGTERM is announced with STOPPING=1 before the node exits.
  EXPECT_TRUE(notify.waitFor({"STOPPING=1"}));
  EXPECT_EQ(0, WEXITSTATUS(a->process().stop()));

  // At start, a value with a warning is refused: exit 1.
  auto b = node("node-b", {"--strict"});
  // node-b has no cache, so it reads the warned value from the key and exits 1 at start.
  const std::optional<int> status = b->process().wait(seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(1, WEXITSTATUS(*status));
  EXPECT_NE(std::string::npos,
            b->err().find(at + " has 1 warning; --strict fails it"))
      << b->err();
}

// TLS with client certificates and etcd's users, as a deployment has them.
TEST(EtcdSecureServeTest, RunsOverTlsWithAUserAndPassword) {
  TemporaryDirectory dir;
  oxbow::testing::TlsEtcdServer tls("");  // no common name: see the end
  ASSERT_TRUE(tls.ok()) << tls.error();
  EtcdServer& server = tls.server();
  const oxbow::testing::TestCertificates& certificates = tls.certificates();
  std::string problem;
  // Turns on authentication with user "node" and password "nodepw".
  ASSERT_TRUE(oxbow::testing::enableAuthentication(&server, "node", "nodepw",
                                                   "/relay/", &problem))
      << problem;
  const std::string password = dir.path() + "/password";
  std::ofstream(password) << "nodepw\n";
  // The last four entries are --user and --password-file with their values; dropping them below
  // leaves the TLS options alone.
  const std::vector<std::string> secure = {
      "--etcd",          server.endpoint(),
      "--key",           kKey,
      "--cacert",        certificates.caFile,
      "--cert",          certificates.clientCert,
      "--key-file",      certificates.clientKey,
      "--user",          "node",
      "--password-file", password};
  const std::string file = dir.path() + "/relay.yaml";
  std::ofstream(file) << nodeDocument(2);
  std::vector<std::string> args = {RELAY_CONFIG_PATH, "publish", file};
  args.insert(args.end(), secure.begin(), secure.end());
  std::string output;
  // runProgram returns the exit status and collects the output.
  ASSERT_EQ(0, oxbow::testing::runProgram(args, &output)) << output;

  args = secure;
  // The Node gets every secure option, --etcd included.
  Node a(dir.path(), "node-a", args);
  EXPECT_TRUE(a.waitForOut("relay-config: serving /relay/config@")) << a.err();
  args = {RELAY_CONFIG_PATH, "fleet", "--wait", "10"};
  args.insert(args.end(), secure.begin(), secure.end());
  EXPECT_EQ(0, oxbow::testing::runProgram(args, &output)) << output;
  EXPECT_NE(std::string::npos, output.find("node-a")) << output;

  // Without the password, nothing is read.
  args = {RELAY_CONFIG_PATH, "fleet"};
  // With authentication on and no user or password, the run exits 2.
  args.insert(args.end(), secure.begin(), secure.end() - 4);
  EXPECT_EQ(2, oxbow::testing::runProgram(args, &output)) << output;
  // A certificate with a common name is refused by etcd's gateway while
  // its authentication is on; the line says what to change.
  args = {RELAY_CONFIG_PATH, "fleet"};
  args.insert(args.end(), secure.begin(), secure.end());
  // Puts the server's certificate and key in place of the client's; i + 1 < size keeps the value
  // index in range.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--cert") args[i + 1] = certificates.serverCert;
    if (args[i] == "--key-file") args[i + 1] = certificates.serverKey;
  }
  EXPECT_EQ(2, oxbow::testing::runProgram(args, &output)) << output;
  EXPECT_NE(std::string::npos,
            output.find("its JSON gateway takes only client certificates "
                        "without a common name"))
      << output;
}

}  // namespace
}  // namespace oxbow::relay::tool
