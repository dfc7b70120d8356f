// A dry run refuses a second use of an address where a live run's bind
// fails: every case is read once against a dry-run manager and once against
// a live one, which really binds, and both must log the same lines, but
// that the dry run, which binds nothing, never says "bind failed".

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/logging.h"
#include "platform/common/socket_address.h"
#include "platform/http/http_server.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {
namespace {

// `text` with every "{P}", "{Q}" and "{R}" replaced by the port of that
// index in `ports`.
std::string withPorts(std::string text, const std::vector<uint16_t>& ports) {
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string mark = std::string("{") + "PQR"[i] + "}";
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at)) {
      text.replace(at, mark.size(), std::to_string(ports[i]));
    }
  }
  return text;
}

// A socket of `type` bound to `address`, or -1.
int bindTo(int type, const SocketAddress& address) {
  const int fd = ::socket(address.family(), type | SOCK_CLOEXEC, 0);
  if (fd >= 0 &&
      ::bind(fd, address.sockaddrPtr(), address.sockaddrLength()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Three different ports that are free for TCP and UDP on 127.0.0.1 now.
std::vector<uint16_t> freePorts() {
  std::vector<uint16_t> ports;
  std::vector<int> held;
  for (int attempt = 0; attempt < 50 && ports.size() < 3; ++attempt) {
    const SocketAddress any =
        SocketAddress::ip("127.0.0.1:0", SocketAddress::kSilent);
    const int tcp = bindTo(SOCK_STREAM, any);
    if (tcp < 0) continue;
    held.push_back(tcp);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = ntohs(bound.sin_port);
    const int udp = bindTo(SOCK_DGRAM, any.withPort(port));
    if (udp < 0) continue;
    held.push_back(udp);
    ports.push_back(port);
  }
  for (int fd : held) ::close(fd);
  EXPECT_EQ(3u, ports.size()) << "no free ports";
  return ports;
}

bool haveIpv6Loopback() {
  const int fd =
      bindTo(SOCK_STREAM, SocketAddress::ip("[::1]:0", SocketAddress::kSilent));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One document, read on its own or as the reload of `before`.
struct Case {
  const char* name;
  std::string before;      // the running configuration, or "" for none
  std::string document;    // {P}, {Q} and {R} stand for free ports
  const char* channel;     // of the one refusal line; nullptr: accepted
  std::string line;        // its text, with the same marks
  bool ipv6 = false;       // needs an IPv6 loopback address
  bool dualStack = false;  // needs management servers that also take IPv4
  // A reload's second line, on relay_yaml: what still holds the address.
  std::string held = "";
};

// What reading a case gave: accepted or not, and every log line from
// warnings up (level, channel and text).
struct Outcome {
  bool accepted = false;
  std::vector<std::string> refusals;
};

Outcome readCase(const ConnectionManagerPtr& manager, const Case& c,
                 const std::vector<uint16_t>& ports) {
  LogCapture capture;
  RelayConfigurationConstPtr before;
  if (!c.before.empty()) {
    before = parseRelayConfiguration(manager, withPorts(c.before, ports));
    EXPECT_TRUE(before) << "the running configuration was refused";
    if (!before) return Outcome();
    capture.clear();
  }
  const std::string document = withPorts(c.document, ports);
  RelayConfigurationConstPtr config =
      before ? reloadRelayConfiguration(before, document)
             : parseRelayConfiguration(manager, document);
  Outcome outcome;
  outcome.accepted = config != nullptr;
  for (const LogRecord& record : capture.records()) {
    if (record.level < 2) continue;
    outcome.refusals.push_back(std::string(1, levelLetter(record.level)) + " " +
                               record.channel + " " + record.text);
  }
  return outcome;
}

// Stands for the reason of a refused address, which differs.
constexpr char kInUse[] = "{in use}";
const char kLiveInUse[] = ": bind failed: Address already in use.";
const char kDryInUse[] = ": claimed already by another entry (dry run).";

// `lines` with kInUse as `reason`.
std::vector<std::string> withReason(std::vector<std::string> lines,
                                    const std::string& reason) {
  for (std::string& line : lines) {
    const size_t at = line.find(kInUse);
    if (at != std::string::npos) line.replace(at, strlen(kInUse), reason);
  }
  return lines;
}

// Every kind of address in one file, on three ports; a reload of it keeps
// each address.
const std::string kEverything =
    "management_interfaces: [127.0.0.1:{R}]\n"
    "relay_ports: {main: 127.0.0.1:{P}, spare: 127.0.0.1:0}\n"
    "tcp_forwards:\n"
    "  - {from: 127.0.0.1:{Q}, to: web@10.0.0.8:80, via: main}\n"
    "  - {from: 127.0.0.1:0, to: web@10.0.0.8:80}\n"
    "udp_forwards:\n"
    "  - {from: 127.0.0.1:{P}, to: dns@10.0.0.9:53}\n";

TEST(DryRunAddressTest, RefusesWhatALiveRunRefusesWithItsLine) {
  const std::vector<Case> cases = {
      {"relay port, then a tcp forward's from", "",
       "relay_ports: {main: 127.0.0.1:{P}}\n"
       "tcp_forwards: [{from: 127.0.0.1:{P}, to: web@10.0.0.8:80}]\n",
       "relay_engine",
       std::string("Refusing tcp forward from 127.0.0.1:{P} to 'web'") +
           kInUse},
      {"management interface, then a relay port", "",
       "management_interfaces: [127.0.0.1:{P}]\n"
       "relay_ports: {main: 127.0.0.1:{P}}\n",
       "relay_engine",
       std::string("Refusing relay port on 127.0.0.1:{P}") + kInUse},
      {"management interface, then a tcp forward's from", "",
       "management_interfaces: [127.0.0.1:{P}]\n"
       "tcp_forwards: [{from: 127.0.0.1:{P}, to: web@10.0.0.8:80}]\n",
       "relay_engine",
       std::string("Refusing tcp forward from 127.0.0.1:{P} to 'web'") +
           kInUse},
      {"two udp forwards", "",
       "udp_forwards:\n"
       "  - {from: 127.0.0.1:{P}, to: dns@10.0.0.9:53}\n"
       "  - {from: 127.0.0.1:{P}, to: ntp@10.0.0.9:123}\n",
       "relay_engine",
       std::string("Refusing udp forward from 127.0.0.1:{P} to 'ntp'") +
           kInUse},
      {"wildcard relay port, then a specific from", "",
       "relay_ports: {main: 0.0.0.0:{P}}\n"
       "tcp_forwards: [{from: 127.0.0.1:{P}, to: web@10.0.0.8:80}]\n",
       "relay_engine",
       std::string("Refusing tcp forward from 127.0.0.1:{P} to 'web'") +
           kInUse},
      {"specific udp from, then a wildcard one", "",
       "udp_forwards:\n"
       "  - {from: 127.0.0.1:{P}, to: dns@10.0.0.9:53}\n"
       "  - {from: 0.0.0.0:{P}, to: ntp@10.0.0.9:123}\n",
       "relay_engine",
       std::string("Refusing udp forward from 0.0.0.0:{P} to 'ntp'") + kInUse},
      {"two specific addresses on one port", "",
       "relay_ports: {main: 127.0.0.1:{P}}\n"
       "tcp_forwards: [{from: 127.0.0.2:{P}, to: web@10.0.0.8:80}]\n",
       nullptr, ""},
      {"one port, tcp and udp", "",
       "management_interfaces: [127.0.0.1:{Q}]\n"
       "relay_ports: {main: 127.0.0.1:{P}}\n"
       "udp_forwards:\n"
       "  - {from: 127.0.0.1:{P}, to: dns@10.0.0.9:53}\n"
       "  - {from: 127.0.0.1:{Q}, to: ntp@10.0.0.9:123}\n",
       nullptr, ""},
      {"port 0 everywhere", "",
       "management_interfaces: [127.0.0.1:0, 127.0.0.1:0]\n"
       "relay_ports: {main: 127.0.0.1:0, spare: 127.0.0.1:0}\n"
       "tcp_forwards: [{from: 127.0.0.1:0, to: web@10.0.0.8:80}]\n"
       "udp_forwards: [{from: 127.0.0.1:0, to: dns@10.0.0.9:53}]\n",
       nullptr, ""},
      {"different ports", "",
       "management_interfaces: [127.0.0.1:{R}]\n"
       "relay_ports: {main: 127.0.0.1:{P}}\n"
       "tcp_forwards: [{from: 127.0.0.1:{Q}, to: web@10.0.0.8:80}]\n",
       nullptr, ""},
      {"ipv6 wildcard, then the ipv6 loopback", "",
       "relay_ports: {main: '[::]:{P}'}\n"
       "tcp_forwards: [{from: '[::1]:{P}', to: web@10.0.0.8:80}]\n",
       "relay_engine",
       std::string("Refusing tcp forward from [::1]:{P} to 'web'") + kInUse,
       true},
      {"ipv6-only wildcard beside ipv4", "",
       "relay_ports: {main: '[::]:{P}'}\n"
       "tcp_forwards: [{from: 127.0.0.1:{P}, to: web@10.0.0.8:80}]\n",
       nullptr, "", true},
      {"a management interface on a v4-mapped address takes ipv4", "",
       "management_interfaces: ['[::ffff:127.0.0.1]:{P}']\n"
       "relay_ports: {main: 127.0.0.1:{P}}\n",
       "relay_engine",
       std::string("Refusing relay port on 127.0.0.1:{P}") + kInUse, true,
       true},
      // Reloads: the running configuration still holds its addresses while
      // the new file is read, except what the new file takes over.
      {"reload of the same file", kEverything, kEverything, nullptr, ""},
      {"reload that changes the forwards' targets", kEverything,
       "management_interfaces: [127.0.0.1:{R}]\n"
       "relay_ports: {main: 127.0.0.1:{P}}\n"
       "tcp_forwards: [{from: 127.0.0.1:{Q}, to: db@10.0.0.5:5432}]\n"
       "udp_forwards: [{from: 127.0.0.1:{P}, to: ntp@10.0.0.9:123}]\n",
       nullptr, ""},
      {"reload that moves a relay port's address to an interface",
       "relay_ports: {main: 127.0.0.1:{P}}\n",
       "management_interfaces: [127.0.0.1:{P}]\n", "http_server",
       std::string("Cannot serve HTTP on 127.0.0.1:{P}") + kInUse, false, false,
       "127.0.0.1:{P} is held by relay port 'main', removed in this reload: "
       "move it in two reloads."},
      {"reload that moves a forward's from to a relay port",
       "tcp_forwards: [{from: 127.0.0.1:{P}, to: web@10.0.0.8:80}]\n",
       "relay_ports: {main: 127.0.0.1:{P}}\n", "relay_engine",
       std::string("Refusing relay port on 127.0.0.1:{P}") + kInUse, false,
       false,
       "127.0.0.1:{P} is held by tcp forward from 127.0.0.1:{P}, removed in "
       "this reload: move it in two reloads."},
  };
  const bool ipv6 = haveIpv6Loopback();
  const bool dualStack = !HttpServer::listensIpv6Only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.ipv6 && !ipv6) || (c.dualStack && !dualStack)) continue;
    const std::vector<uint16_t> ports = freePorts();
    const Outcome dry = readCase(ConnectionManager::createDryRun(), c, ports);
    std::vector<std::string> expected;
    if (c.channel != nullptr) {
      expected.push_back(std::string("W ") + c.channel + " " +
                         withPorts(c.line, ports));
    }
    if (!c.held.empty()) {
      expected.push_back("W relay_yaml " + withPorts(c.held, ports));
    }
    EXPECT_EQ(expected.empty(), dry.accepted);
    EXPECT_EQ(withReason(expected, kDryInUse), dry.refusals);
    const Outcome live = readCase(ConnectionManager::create(), c, ports);
    EXPECT_EQ(dry.accepted, live.accepted);
    EXPECT_EQ(withReason(expected, kLiveInUse), live.refusals)
        << "a live run logged otherwise";
  }
}

TEST(DryRunAddressTest, AddressesGoWithWhatHeldThem) {
  // The same steps on a dry-run manager and on a live one.
  const std::vector<uint16_t> ports = freePorts();
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "live run");
    ConnectionManagerPtr manager = dryRun ? ConnectionManager::createDryRun()
                                          : ConnectionManager::create();
    const std::string everything = withPorts(kEverything, ports);
    RelayConfigurationConstPtr first =
        parseRelayConfiguration(manager, everything);
    ASSERT_TRUE(first);
    EXPECT_FALSE(parseRelayConfiguration(manager, everything))
        << "a second configuration took the same addresses";
    // A reload moves the forward on Q to another target: the new forward
    // holds its address on, also once the old configuration is gone.
    std::string moved = everything;
    moved.replace(moved.find("web@10.0.0.8:80"), 15, "db@10.0.0.5:5432");
    RelayConfigurationConstPtr second = reloadRelayConfiguration(first, moved);
    ASSERT_TRUE(second);
    first.reset();
    const std::string onQ =
        withPorts("relay_ports: {main: 127.0.0.1:{Q}}\n", ports);
    EXPECT_FALSE(parseRelayConfiguration(manager, onQ));
    // With the configuration, every address goes.
    second.reset();
    EXPECT_TRUE(parseRelayConfiguration(manager, onQ));
    EXPECT_TRUE(parseRelayConfiguration(manager, everything));
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
