// The status document of a RelayConfiguration built through its API on a
// real connection manager: content (parsed back), layout (exact text), the
// forms for targets the engine no longer knows, and emitter failures.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/log_capture.h"
#include "platform/common/strings.h"
#include "platform/common/testing/addresses.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {
namespace {

using ::oxbow::testing::address;
using ::oxbow::testing::loopback;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char kEmitterErrorHint[] =
    "To debug set breakpoint on SetError in emitterstate.h:85";

// The keys of a YAML map, in document order.
std::vector<std::string> keysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first.as<std::string>());
  return keys;
}

class RelayStatusTest : public ::testing::Test {
 protected:
  RelayStatusTest()
      : manager(ConnectionManager::create()),
        configuration(std::make_shared<RelayConfiguration>(manager)) {}

  // The document as text; it must come out of a good emitter.
  std::string status() {
    std::string text;
    EXPECT_TRUE(configuration->yamlStatus(&text));
    return text;
  }

  ConnectionManagerPtr manager;
  RelayConfigurationPtr configuration;
};

TEST_F(RelayStatusTest, EmptyConfigurationHasEverySectionInOrder) {
  std::string text = status();
  YAML::Node root = YAML::Load(text);
  EXPECT_THAT(
      keysOf(root),
      ElementsAre("max_hops_for_thru_connection", "max_incoming_path_to_target",
                  "tcp_target_count", "udp_target_count", "thru_target_count",
                  "tcp_targets", "tcp_forwards", "udp_targets", "udp_forwards",
                  "thru_targets", "relay_ports", "management_interfaces",
                  "query_time", "query_seconds"));
  // Empty collections are written, as empty block-context flow nodes.
  const char* kEmptySections[] = {
      "\"tcp_targets\":\n  {}\n",          "\"tcp_forwards\":\n  []\n",
      "\"udp_targets\":\n  {}\n",          "\"udp_forwards\":\n  []\n",
      "\"thru_targets\":\n  []\n",         "\"relay_ports\":\n  {}\n",
      "\"management_interfaces\":\n  []\n"};
  for (const char* section : kEmptySections) {
    EXPECT_THAT(text, HasSubstr(section));
  }
}

TEST_F(RelayStatusTest, QueryTimeCarriesItsLongFormAndTheTimeTaken) {
  Time before = Time::wallNow();
  std::string text = status();
  // "query_time": "2026-12-13T00:18:06.123456Z"  # Sunday, 13 December ...
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      text, match,
      std::regex("\n\"query_time\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                 "\\d\\d\\.\\d{6}Z)\"  # ([A-Z][a-z]+day, .* UTC)\n"
                 "\"query_seconds\": \"([^\"]+)\"\n?$")))
      << text;
  Duration elapsed;
  ASSERT_TRUE(Duration::parse(match[3], &elapsed)) << match[3];
  EXPECT_GE(elapsed, Duration());
  EXPECT_LE(elapsed, Time::wallNow() - before);
  // Both forms name the same moment: "2026-12-13T00:18:06.123456Z" and
  // "Sunday, 13 December 2026, 00:18:06.123456 UTC".
  std::string shortForm = match[1];
  std::string longForm = match[2];
  EXPECT_THAT(longForm, HasSubstr(", " + shortForm.substr(11, 15) + " UTC"));
  EXPECT_THAT(longForm, HasSubstr(" " + shortForm.substr(0, 4) + ", "));
}

// Every section filled, read back through a YAML parser.
TEST_F(RelayStatusTest, FullConfigurationReadsBack) {
  ASSERT_TRUE(configuration->setHostName("node-1"));
  RelayPortPtr anonymous = configuration->getAnyRelayPort();
  ASSERT_TRUE(anonymous);
  ASSERT_TRUE(configuration->addRelayPort("main", loopback(0)));
  RelayPortPtr main = configuration->getRelayPort("main");
  ASSERT_TRUE(configuration->addTcpTarget("beta", address("10.0.0.2:80")));
  ASSERT_TRUE(configuration->addTcpTarget("alpha", address("[::1]:22")));
  ASSERT_TRUE(configuration->addUdpTarget("dns", address("10.0.0.53:53"),
                                          Duration::milliseconds(1500)));
  ASSERT_TRUE(configuration->addThruTarget(true, "u.*", "remote-u", {}, main));
  ASSERT_TRUE(configuration->addThruTarget(
      false, "t[0-9]+", "remote-t",
      {address("10.1.0.1:1"), address("10.1.0.2:2")}, main));
  ASSERT_TRUE(configuration->addTcpForward(main, loopback(0),
                                           address("10.0.0.2:80"), "beta", 5));
  ASSERT_TRUE(configuration->addUdpForward(main, loopback(0),
                                           address("10.0.0.53:53"), "dns"));

  std::string text = status();
  YAML::Node root = YAML::Load(text);
  EXPECT_EQ("node-1", root["host_name"].as<std::string>());
  EXPECT_EQ(2, root["tcp_target_count"].as<int>());

  EXPECT_THAT(keysOf(root["tcp_targets"]), ElementsAre("alpha", "beta"));
  EXPECT_EQ("[::1]:22", root["tcp_targets"]["alpha"].as<std::string>());
  EXPECT_EQ("10.0.0.2:80", root["tcp_targets"]["beta"].as<std::string>());

  YAML::Node dns = root["udp_targets"]["dns"];
  EXPECT_THAT(keysOf(dns), ElementsAre("target", "timeout"));
  EXPECT_EQ("10.0.0.53:53", dns["target"].as<std::string>());
  EXPECT_EQ("1.5s", dns["timeout"].as<std::string>());
  EXPECT_THAT(
      text,
      HasSubstr(
          "\"dns\": {\"target\": \"10.0.0.53:53\", \"timeout\": \"1.5s\"}\n"));

  // TCP thru targets come before UDP ones, whatever the order of adding.
  YAML::Node thru = root["thru_targets"];
  ASSERT_EQ(2u, thru.size());
  EXPECT_THAT(keysOf(thru[0]), ElementsAre("type", "local_target",
                                           "remote_target", "path_to_target"));
  EXPECT_EQ("tcp", thru[0]["type"].as<std::string>());
  EXPECT_EQ("t[0-9]+", thru[0]["local_target"].as<std::string>());
  EXPECT_EQ("remote-t", thru[0]["remote_target"].as<std::string>());
  EXPECT_EQ((std::vector<std::string>{"10.1.0.1:1", "10.1.0.2:2"}),
            thru[0]["path_to_target"].as<std::vector<std::string>>());
  EXPECT_EQ("udp", thru[1]["type"].as<std::string>());
  EXPECT_THAT(text, HasSubstr("    \"path_to_target\": []\n"));

  ASSERT_EQ(1u, root["tcp_forwards"].size());
  EXPECT_EQ("beta", root["tcp_forwards"][0]["target"].as<std::string>());
  ASSERT_EQ(1u, root["udp_forwards"].size());
  EXPECT_EQ("dns", root["udp_forwards"][0]["target"].as<std::string>());

  // The anonymous port comes first under the plain integer key 0.
  EXPECT_THAT(keysOf(root["relay_ports"]), ElementsAre("0", "main"));
  EXPECT_THAT(text, HasSubstr("\n\"relay_ports\":\n  0:  # Anonymous port\n"));
  EXPECT_EQ(toStringUsingStreamOperator(anonymous->getBoundAddress()),
            root["relay_ports"][0]["address"].as<std::string>());
  EXPECT_EQ(toStringUsingStreamOperator(main->getBoundAddress()),
            root["relay_ports"]["main"]["address"].as<std::string>());
}

TEST_F(RelayStatusTest, NoAnonymousKeyWithoutTheAnonymousPort) {
  ASSERT_TRUE(configuration->addRelayPort("only", loopback(0)));
  ASSERT_TRUE(configuration->getAnyRelayPort());  // the named one
  EXPECT_THAT(keysOf(YAML::Load(status())["relay_ports"]), ElementsAre("only"));
}

// yamlStatus quotes every string scalar, keys included; only the engine's
// numbers and the anonymous port's key stay plain.
TEST_F(RelayStatusTest, EveryStringIsDoubleQuoted) {
  ASSERT_TRUE(configuration->setHostName("true"));
  RelayPortPtr port = configuration->getAnyRelayPort();
  ASSERT_TRUE(configuration->addRelayPort("123", loopback(0)));
  ASSERT_TRUE(configuration->addTcpTarget("null", address("10.0.0.1:1")));
  ASSERT_TRUE(configuration->addUdpTarget("~", address("10.0.0.1:2"),
                                          Duration::seconds(2)));
  ASSERT_TRUE(configuration->addThruTarget(false, "x", "y",
                                           {address("10.0.0.3:3")}, port));
  std::string text = status();
  // Without comments and quoted strings, only plain numbers, the null
  // marker and the YAML punctuation may remain.
  std::string rest = std::regex_replace(text, std::regex("  # .*"), "");
  rest = std::regex_replace(rest, std::regex("\"([^\"\\\\]|\\\\.)*\""), "S");
  EXPECT_TRUE(std::regex_match(rest, std::regex("[S0-9~:\\-\\[\\]{}, \n]*")))
      << rest;
  // The tricky names read back as strings, not as booleans, nulls or ints.
  YAML::Node root = YAML::Load(text);
  EXPECT_EQ("true", root["host_name"].as<std::string>());
  EXPECT_TRUE(root["tcp_targets"]["null"].IsScalar());
  EXPECT_TRUE(root["udp_targets"]["~"].IsMap());
  EXPECT_TRUE(root["relay_ports"]["123"].IsMap());
}

TEST_F(RelayStatusTest, YamlStatusReplacesTheString) {
  std::string text = "left over from before\n";
  ASSERT_TRUE(configuration->yamlStatus(&text));
  EXPECT_EQ(0u, text.find("\"max_hops_for_thru_connection\": 8\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("left over"));
}

// emitStatus follows the caller's emitter: its string format and its
// position (here, items of a sequence the caller opened).
TEST_F(RelayStatusTest, EmitStatusWritesOneMapWhereTheCallerIs) {
  ASSERT_TRUE(configuration->addTcpTarget("t", address("10.0.0.1:1")));
  YAML::Emitter out;
  out << YAML::BeginSeq;
  configuration->emitStatus(&out);
  configuration->emitStatus(&out);
  out << YAML::EndSeq;
  ASSERT_TRUE(out.good()) << out.GetLastError();
  std::string text = out.c_str();
  EXPECT_THAT(text, HasSubstr("  tcp_targets:\n    t: 10.0.0.1:1\n"));
  YAML::Node root = YAML::Load(text);
  ASSERT_EQ(2u, root.size());
  EXPECT_EQ("10.0.0.1:1", root[1]["tcp_targets"]["t"].as<std::string>());
}

// Targets withdrawn from the engine behind the configuration's back are
// written as nulls with a comment; the entries around them are unchanged.
// They are registered again before the configuration goes, so that its
// destructor finds every key it withdraws.
TEST_F(RelayStatusTest, TargetsTheEngineNoLongerKnows) {
  RelayPortPtr port = configuration->getAnyRelayPort();
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(configuration->addTcpTarget(name, address("10.0.0.1:1")));
    ASSERT_TRUE(configuration->addUdpTarget(name, address("10.0.0.2:2"),
                                            Duration::seconds(3)));
  }
  ASSERT_TRUE(configuration->addThruTarget(false, "tt.*", "r", {}, port));
  ASSERT_TRUE(configuration->addThruTarget(true, "uu.*", "r", {}, port));
  ASSERT_TRUE(manager->removeTcpTarget("b"));
  ASSERT_TRUE(manager->removeUdpTarget("b"));
  ASSERT_TRUE(
      manager->removeThruTarget(RelayMessage_ConnectionType_TCP, "tt.*"));
  ASSERT_TRUE(
      manager->removeThruTarget(RelayMessage_ConnectionType_UDP, "uu.*"));

  std::string text = status();
  EXPECT_THAT(
      text,
      HasSubstr(
          "\"tcp_targets\":\n"
          "  \"a\": \"10.0.0.1:1\"\n"
          "  \"b\": ~  # Error getting address. This should never happen.\n"
          "  \"c\": \"10.0.0.1:1\"\n"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "\"udp_targets\":\n"
          "  \"a\": {\"target\": \"10.0.0.2:2\", \"timeout\": \"3s\"}\n"
          "  \"b\": ~  # Error looking up target.\n"
          "  \"c\": {\"target\": \"10.0.0.2:2\", \"timeout\": \"3s\"}\n"));
  EXPECT_THAT(text, HasSubstr("\"thru_targets\":\n"
                              "  - ~  # error looking up target TCP:tt.*\n"
                              "  - ~  # error looking up target UDP:uu.*\n"));
  YAML::Node root = YAML::Load(text);
  EXPECT_TRUE(root["tcp_targets"]["b"].IsNull());
  EXPECT_TRUE(root["udp_targets"]["b"].IsNull());
  EXPECT_TRUE(root["thru_targets"][1].IsNull());

  ASSERT_TRUE(manager->addTcpTarget("b", address("10.0.0.1:1")));
  ASSERT_TRUE(
      manager->addUdpTarget("b", address("10.0.0.2:2"), Duration::seconds(3)));
  ASSERT_TRUE(manager->addThruTarget(RelayMessage_ConnectionType_TCP,
                                     ThruTargetInfo("tt.*", "r", {}, port)));
  ASSERT_TRUE(manager->addThruTarget(RelayMessage_ConnectionType_UDP,
                                     ThruTargetInfo("uu.*", "r", {}, port)));
}

// An emitter that has already failed is left alone: nothing is written,
// nothing aborts (yaml-cpp would on a closer with no open group), and the
// failure is reported in the two lines.
TEST_F(RelayStatusTest, EmitterAlreadyInError) {
  YAML::Emitter out;
  out << YAML::BeginSeq << YAML::EndMap;
  ASSERT_FALSE(out.good());
  std::string before = out.c_str();
  LogCapture capture;
  configuration->emitStatus(&out);
  EXPECT_FALSE(out.good());
  EXPECT_EQ(before, out.c_str());
  EXPECT_THAT(capture.texts("relay_configuration"),
              ElementsAre("Yaml generation error: unmatched group tag",
                          kEmitterErrorHint));
  for (const LogRecord& record : capture.records()) {
    EXPECT_EQ(2, record.level);
  }
}

// yamlStatus writes the usual document with its own fast writer and falls
// back to yaml-cpp's emitter for strings that writer does not cover; either
// way the text is the emitter's, as emitStatus writes it into an emitter set
// to double-quoted strings.  Compared without the two query lines.
TEST_F(RelayStatusTest, YamlStatusIsTheEmittersText) {
  auto withoutQueryLines = [](const std::string& text) {
    return text.substr(0, text.find("\n\"query_time\""));
  };
  RelayPortPtr anonymous = configuration->getAnyRelayPort();
  ASSERT_TRUE(configuration->addRelayPort("main", loopback(0)));
  RelayPortPtr main = configuration->getRelayPort("main");
  ASSERT_TRUE(configuration->addTcpForward(anonymous, loopback(0),
                                           address("10.0.0.2:80"), "b", 5));
  ASSERT_TRUE(configuration->addUdpForward(main, loopback(0),
                                           address("10.0.0.53:53"), "u"));
  ASSERT_TRUE(configuration->addManagementInterface(loopback(0)));
  ASSERT_TRUE(configuration->addTcpTarget("gone", address("10.0.0.9:9")));
  ASSERT_TRUE(manager->removeTcpTarget("gone"));
  // Names with quotes and backslashes, then ones only the emitter writes.
  const char* kNames[] = {"plain", "q\"uo\\te", "caf\xc3\xa9", "tab\there",
                          "bad\xff"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(configuration->setHostName(name));
    ASSERT_TRUE(configuration->addTcpTarget(name, address("10.0.0.1:1")));
    ASSERT_TRUE(configuration->addUdpTarget(name, address("10.0.0.2:2"),
                                            Duration::seconds(2)));
    ASSERT_TRUE(configuration->addThruTarget(
        false, name, name, {address("10.1.0.1:1"), address("[::1]:2")}, main));
    ASSERT_TRUE(configuration->addThruTarget(true, name, "r", {}, main));

    YAML::Emitter reference;
    reference.SetStringFormat(YAML::DoubleQuoted);
    configuration->emitStatus(&reference);
    ASSERT_TRUE(reference.good());
    EXPECT_EQ(withoutQueryLines(reference.c_str()),
              withoutQueryLines(status()));
  }
  ASSERT_TRUE(manager->addTcpTarget("gone", address("10.0.0.9:9")));
}

TEST_F(RelayStatusTest, GoodDocumentLogsNothing) {
  LogCapture capture;
  std::string text;
  EXPECT_TRUE(configuration->yamlStatus(&text));
  YAML::Emitter out;
  configuration->emitStatus(&out);
  EXPECT_TRUE(out.good());
  EXPECT_THAT(capture.texts("relay_configuration"), ElementsAre());
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
