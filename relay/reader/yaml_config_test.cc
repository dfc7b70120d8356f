// The configuration file reader: every message it logs, the order in which
// it applies sections, and what a rejected document leaves behind.

#include "relay/yaml_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/testing/busy_port.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/thru_target_info.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Fixture with one log capture and one dry-run manager shared by every parse() call in a test.
// Lines pile up in capture until clear() is called. Tests that need a fresh manager assign a new
// one to `manager`. Members are destroyed in reverse order, so manager goes before capture, and
// lines logged while the manager is torn down are still captured.
class YamlConfigTest : public ::testing::Test {
 protected:
  // Parses against the fixture's manager. What an accepted configuration registers stays in
  // `manager` until the returned pointer is released, as AcceptedDocumentIsAppliedInFull shows by
  // resetting it and finding no targets.
  RelayConfigurationConstPtr parse(const std::string& text) {
    return parseRelayConfiguration(manager, text);
  }
  // Keeps only lines logged under the reader's own "relay_yaml" tag. Engine refusals
  // ("relay_engine") and address-parse lines ("socket_address") are left out, so an empty result
  // means the reader itself said nothing even if the document was refused.
  std::vector<std::string> readerLines() const {
    return capture.texts("relay_yaml");
  }
  // All three target tables of the manager must be empty. This is called after a rejection or a
  // release to show that nothing the document registered was left behind.
  void expectNoTargets() const {
    EXPECT_EQ(0u, manager->tcpTargetCount());
    EXPECT_EQ(0u, manager->udpTargetCount());
    EXPECT_EQ(0u, manager->thruTargetCount());
  }

  LogCapture capture;
  // YamlConfigLiveTest replaces this with ConnectionManager::create() in its constructor.
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
};

// A document and the single "relay_yaml" line it yields; "" when it is
// accepted.
struct MessageCase {
  // A std::string rather than a const char*, so a document built with an explicit length (the
  // `nul` case) keeps the bytes after an embedded NUL.
  std::string document;
  // Points at text owned by the caller; it only has to stay valid for the duration of the
  // runMessageCases call.
  const char* line;
};

// Each case gets its own capture and dry-run manager, so neither lines nor registrations carry
// from one case to the next. An accepted document must log nothing under any tag. A refused one
// must log exactly one reader line, while other tags may log more. After the configuration is
// released, all target tables must be empty. For a refused document the pointer is already null,
// so this shows the rejection itself withdrew what was registered.
void runMessageCases(const std::vector<MessageCase>& cases) {
  for (const MessageCase& c : cases) {
    // On a failure, gtest prints the document, which identifies the case inside the list.
    SCOPED_TRACE(c.document);
    LogCapture capture;
    ConnectionManagerPtr manager = ConnectionManager::createDryRun();
    RelayConfigurationConstPtr config =
        parseRelayConfiguration(manager, c.document);
    // An empty expected line means "accepted".
    if (*c.line == '\0') {
      EXPECT_TRUE(config);
      EXPECT_THAT(capture.texts(), IsEmpty());
    } else {
      EXPECT_FALSE(config);
      // ElementsAre demands exactly one reader line, so a second "relay_yaml" line in the same
      // parse fails the case.
      EXPECT_THAT(capture.texts("relay_yaml"), ElementsAre(c.line));
    }
    // Releasing the configuration must withdraw its targets; for a refused case config is already
    // null and this does nothing.
    config.reset();
    EXPECT_EQ(0u, manager->tcpTargetCount());
    EXPECT_EQ(0u, manager->udpTargetCount());
    EXPECT_EQ(0u, manager->thruTargetCount());
  }
}

// Texts of the file in a line are whole and safe for a terminal: a NUL, a
// control character or a byte that is no UTF-8 shows escaped.
TEST(YamlConfigMessagesTest, FileTextsAreWholeAndEscaped) {
  // The offending text appears in each line with ESC shown as \x1b, NUL as \0 and tab as \t. The
  // YAML escape \x85 yields two bytes, and each is logged escaped. The Latin-1 comment does not
  // stop the document being read; it only selects the parser that accepts such bytes.
  runMessageCases({
      {"\"\\e[31mRED\\e[0m\": 1\n",
       "Key '\\x1b[31mRED\\x1b[0m' unknown in top-level."},
      {"\"host_name\\0x\": a\n", "Key 'host_name\\0x' unknown in top-level."},
      {"tcp_forwards: [{from: 127.0.0.1:1, to: w@127.0.0.1:2, via: "
       "\"m\\tain\"}]\n",
       "Unknown relay port m\\tain"},
      {"# caf\xe9\nthru_targets: [{local_target: a, type: \"tcp\\x85\"}]\n",
       "Unexpected type 'tcp\\xc2\\x85' for field 'type' in thru target"},
      {"udp_targets: {\"m\\r\": {target: 127.0.0.1:1, timeout: 1s\\n}}\n",
       "Unable to parse timeout of '1s\\n'."},
  });
  // Compared over all tags, not just the reader's: the address parser logs first, then the engine
  // refuses the target. Neither line is the reader's, and the key's 0x01 byte appears as \x01.
  LogCapture capture;
  EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                       "tcp_targets: {\"d\\x01b\": x}\n"));
  EXPECT_THAT(capture.texts(),
              ElementsAre("Not a socket address: 'x' (expected a.b.c.d:port or "
                          "[v6]:port).",
                          "Refusing tcp target 'd\\x01b': the address is "
                          "unset."));
}

// Root shape and top-level keys. No document at all and a comment-only document give "Empty
// configuration.", while an empty map gives the variant ending in "!". Keys match
// case-sensitively, so "Host_name" is unknown.
TEST(YamlConfigMessagesTest, DocumentAndTopLevel) {
  // Bounds of the 32-bit limits: 4294967295 (2^32 - 1) is accepted, while 4294967296 and -1 are
  // refused with the same message as a word. In "udp_targets: bad\nhost_name: ''", host_name sorts
  // first, so its fault is reported even though it is written second.
  runMessageCases({
      {"", "Empty configuration."},
      {"# only a comment\n", "Empty configuration."},
      {"{}", "Empty configuration!"},
      {"[1, 2]", "Relay configuration should be a Map, not a Sequence"},
      {"just text", "Relay configuration should be a Map, not a Scalar"},
      {"---\n", "Relay configuration should be a Map, not a Null"},
      {"relay_port: {}", "Key 'relay_port' unknown in top-level."},
      {"Host_name: x", "Key 'Host_name' unknown in top-level."},
      {"host_name:",
       "Key 'host_name' has type Null instead of Scalar in "
       "top-level."},
      {"relay_ports: [a]",
       "Key 'relay_ports' has type Sequence instead of "
       "Map in top-level."},
      {"thru_targets: {}",
       "Key 'thru_targets' has type Map instead of "
       "Sequence in top-level."},
      {"host_name: ''",
       "Setting an empty host name in the host_name section "
       "has no effect."},
      {"host_name: relay-a", ""},
      // Only an empty value is Null; "~" and "null" are texts.
      {"host_name: ~", ""},
      {"host_name: null", ""},
      {"host_name: \"~\"", ""},
      {"max_hops_for_thru_connection: ~",
       "Error parsing 32-bit unsigned integer for key "
       "max_hops_for_thru_connection"},
      {"max_incoming_path_to_target: NULL",
       "Error parsing 32-bit unsigned integer for key "
       "max_incoming_path_to_target"},
      // What libyaml refuses and yaml-cpp reads: a Latin-1 comment, tabs on
      // blank and comment lines, control characters.
      {"# caf\xe9\nhost_name: relay-a\n", ""},
      {"\t\nhost_name: relay-a\n", ""},
      {"\t# tab\nhost_name: relay-a\n", ""},
      {"host_name: relay\x01"
       "a\n",
       ""},
      {"max_hops_for_thru_connection: many",
       "Error parsing 32-bit unsigned integer for key "
       "max_hops_for_thru_connection"},
      {"max_incoming_path_to_target: -1",
       "Error parsing 32-bit unsigned integer for key "
       "max_incoming_path_to_target"},
      {"max_incoming_path_to_target: 4294967296",
       "Error parsing 32-bit unsigned integer for key "
       "max_incoming_path_to_target"},
      {"max_hops_for_thru_connection: 4294967295", ""},
      {"management_interfaces: []\ntcp_targets: {}\nrelay_ports: {}", ""},
      // Sections are visited by key: the fault that sorts first wins.
      {"udp_targets: bad\nhost_name: ''",
       "Setting an empty host name in the host_name section has no effect."},
      // A repeated section counts once, with its last value.
      {"host_name: ''\nhost_name: relay-b", ""},
      {"host_name: relay-b\nhost_name: ''",
       "Setting an empty host name in the host_name section has no effect."},
  });
}

// Documents that must fail in the YAML layer with a located message, not be accepted or exhaust
// the process.
TEST(YamlConfigMessagesTest, SyntaxErrorsAndHostileDocuments) {
  std::string deep = "tcp_targets: " + std::string(600, '[');
  // The explicit length 15 keeps "b\n" after the NUL: "host_name: " takes 11 bytes, "a" is column
  // 12, and the NUL is column 13, as the expected message says.
  std::string nul("host_name: a\0b\n", 15);
  // l0 is a sequence of eight scalars, and each later li holds eight aliases of the one before, so
  // li expands to 8^(i+1) scalars.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" +
              prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
              ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  // For an unclosed quote the column points at the opening quote, column 12, on whichever line the
  // quote stands.
  runMessageCases({
      {"host_name: a\nrelay_ports: [\n",
       "Error parsing relay config file: yaml-cpp: error at line 3, column "
       "1: end of sequence flow not found"},
      {"host_name: a\n bad: 1\n",
       "Error parsing relay config file: yaml-cpp: error at line 2, column "
       "5: illegal map value"},
      {"host_name: *nowhere\n",
       "Error parsing relay config file: yaml-cpp: error at line 1, column "
       "12: the referenced anchor is not defined"},
      {"host_name: &a [*a]\n",
       "Error parsing relay config file: yaml-cpp: error at line 1, column "
       "16: alias refers to a node that contains it"},
      {deep.c_str(),
       "Error parsing relay config file: yaml-cpp: error at line 1, column "
       "1: bad file"},
      // Once accepted with what followed the quote as the host name.
      {"host_name: \"relay-1\ntcp_targets:\n  web: 10.0.0.1:80\n",
       "Error parsing relay config file: yaml-cpp: error at line 1, column "
       "12: end of quoted scalar not found"},
      {"tcp_targets:\n  web: 10.0.0.1:80\nhost_name: 'relay-1\n",
       "Error parsing relay config file: yaml-cpp: error at line 3, column "
       "12: end of quoted scalar not found"},
      // Once accepted with the NUL in the host name.
      {nul,
       "Error parsing relay config file: yaml-cpp: error at line 1, column "
       "13: a NUL character is not allowed in YAML"},
      {laughs.c_str(),
       "Error parsing relay config file: yaml-cpp: error at line 8, column "
       "10: the document expands to more than 4000000 nodes (aliases "
       "counted as copies)"},
  });
}

// Timeouts from 1ms to 24h are accepted. 999us, 0, -1s and 86400.000001 (one microsecond over a
// day) fail the bound check, and that message names the entry. Text that cannot be read, such as
// "soon" or "30s x", fails earlier, without the entry name. Trailing blanks, as in '30s \t', are
// tolerated.
TEST(YamlConfigMessagesTest, UdpTargets) {
  runMessageCases({
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 30s}}", ""},
      {"udp_targets: {m: x}",
       "A udp target entry should be a Map, not a "
       "Scalar"},
      {"udp_targets: {m: [x]}",
       "A udp target entry should be a Map, not a "
       "Sequence"},
      {"udp_targets: {m: }",
       "A udp target entry should be a Map, not a "
       "Null"},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: }}",
       "Key 'timeout' in udp target had type Null instead of Scalar."},
      {"udp_targets: {m: {target: [127.0.0.1:5000], timeout: 1s}}",
       "Key 'target' in udp target had type Sequence instead of Scalar."},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: soon}}",
       "Unable to parse timeout of 'soon'."},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 30s x}}",
       "Unable to parse timeout of '30s x'."},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: '30s \t'}}", ""},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 1ms}}", ""},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 24h}}", ""},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 999us}}",
       "Bad timeout: '999us' for 'm'."},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 0}}",
       "Bad timeout: '0' for 'm'."},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: -1s}}",
       "Bad timeout: '-1s' for 'm'."},
      {"udp_targets: {m: {target: 127.0.0.1:5000, timeout: 86400.000001}}",
       "Bad timeout: '86400.000001' for 'm'."},
      // An unknown key is met in key order: before "target", or after
      // "timeout" was read and tested.
      {"udp_targets: {m: {aaa: 1, timeout: soon}}",
       "Unknown key in udp target 'm': 'aaa'."},
      {"udp_targets: {m: {zzz: 1, timeout: soon}}",
       "Unable to parse timeout of 'soon'."},
      {"udp_targets: {m: {zzz: 1, timeout: 1s, target: 127.0.0.1:1}}",
       "Unknown key in udp target 'm': 'zzz'."},
      {"udp_targets: {m: {Target: 127.0.0.1:1, timeout: 1s}}",
       "Unknown key in udp target 'm': 'Target'."},
      {"udp_targets: {m: {timeout: 1s}}",
       "Key 'target' missing or empty for udp target 'm'."},
      {"udp_targets: {m: {target: '', timeout: 1s}}",
       "Key 'target' missing or empty for udp target 'm'."},
      {"udp_targets: {m: {target: 127.0.0.1:1}}",
       "Key 'timeout' missing for udp target 'm'."},
      {"udp_targets: {m: {}}", "Key 'timeout' missing for udp target 'm'."},
      // Entries in name order; the first refused one ends the section.
      {"udp_targets: {b: {}, a: {target: 127.0.0.1:1, timeout: 1s}, c: x}",
       "Key 'timeout' missing for udp target 'b'."},
  });
}

// accept_backlog is read before 'via' is looked up, so "many" is reported while the port "nowhere"
// is still unresolved. An empty value is Null, whose text is "~", and that text is what the line
// shows. A negative backlog passes the reader. An empty `{}` reports the missing 'to' before
// 'from'.
TEST(YamlConfigMessagesTest, Forwards) {
  runMessageCases({
      {"tcp_forwards: []\nudp_forwards: []", ""},
      {"tcp_forwards: [{from: 127.0.0.1:0, to: web@127.0.0.1:80}]", ""},
      {"udp_forwards: [{from: 127.0.0.1:0, to: dns@127.0.0.1:53}]", ""},
      {"tcp_forwards: [[x]]",
       "A tcp forward entry should be a Map, not a "
       "Sequence"},
      {"udp_forwards: [x]",
       "A udp forward entry should be a Map, not a "
       "Scalar"},
      {"udp_forwards:\n  -\n",
       "A udp forward entry should be a Map, not a "
       "Null"},
      {"udp_forwards: [~]",
       "A udp forward entry should be a Map, not a "
       "Scalar"},
      {"tcp_forwards: [{from: 127.0.0.1:0}]",
       "Missing 'to' key in tcp forward block."},
      {"tcp_forwards: [{to: web@127.0.0.1:80}]",
       "Missing 'from' key in tcp forward block."},
      {"udp_forwards: [{}]", "Missing 'to' key in udp forward block."},
      {"tcp_forwards: [{from: 127.0.0.1:0, to: web}]",
       "'to' field of tcp forward block should be of the form "
       "'target@address', not: web"},
      {"udp_forwards: [{from: 127.0.0.1:0, to: a@b@127.0.0.1:1}]",
       "'to' field of udp forward block should be of the form "
       "'target@address', not: a@b@127.0.0.1:1"},
      {"udp_forwards: [{from: 127.0.0.1:0, to: d@127.0.0.1:1, "
       "accept_backlog: 5}]",
       "Unknown key in udp forward block: accept_backlog"},
      {"tcp_forwards: [{from: 127.0.0.1:0, to: w@127.0.0.1:1, From: x}]",
       "Unknown key in tcp forward block: From"},
      {"tcp_forwards: [{accept_backlog: many, via: nowhere}]",
       "Unable to parse accept_backlog of 'many'."},
      {"tcp_forwards: [{accept_backlog: }]",
       "Unable to parse accept_backlog of '~'."},
      {"tcp_forwards: [{from: 127.0.0.1:0, to: w@127.0.0.1:1, "
       "accept_backlog: -3}]",
       ""},
      {"relay_ports: {main: 127.0.0.1:17001}\n"
       "tcp_forwards: [{from: 127.0.0.1:0, to: w@127.0.0.1:1, via: nowhere}]",
       "Unknown relay port nowhere"},
      {"tcp_forwards: [{via: , from: 127.0.0.1:0, to: w@127.0.0.1:1}]",
       "Unknown relay port ~"},
      // A relay port may be named "null", and found by that name.
      {"relay_ports: {null: 127.0.0.1:17001}\n"
       "tcp_forwards: [{from: 127.0.0.1:0, to: w@127.0.0.1:1, via: \"null\"}]",
       ""},
      {"relay_ports: {null: 127.0.0.1:17001}\n"
       "tcp_forwards: [{from: 127.0.0.1:0, to: w@127.0.0.1:1, via: null}]",
       ""},
      // Forwards are read after relay_ports wherever either stands.
      {"tcp_forwards: [{from: 127.0.0.1:0, to: w@127.0.0.1:1, via: main}]\n"
       "relay_ports: {main: 127.0.0.1:17001}",
       ""},
      // The first refused entry stops the section.
      {"tcp_forwards: [{}, [x]]", "Missing 'to' key in tcp forward block."},
  });
}

// type must be exactly "tcp" or "udp". An empty text counts as missing, while a Null is a type
// error. Unknown keys are reported before missing fields, and path_to_target's shape is checked
// before type or local_target. local_target "null" and "~" are texts and are accepted.
TEST(YamlConfigMessagesTest, ThruTargets) {
  runMessageCases({
      {"thru_targets: [{type: tcp, local_target: room1}]", ""},
      {"thru_targets: [{type: udp, local_target: 'room.*', remote_target: r, "
       "path_to_target: [127.0.0.1:1, 127.0.0.1:2]}]",
       ""},
      {"thru_targets: [{type: tcp, local_target: a, path_to_target: []}]", ""},
      {"thru_targets: [x]",
       "A thru target entry should be a Map, not a "
       "Scalar"},
      {"thru_targets: [{}]", "Key 'type' missing for thru target"},
      {"thru_targets: [{local_target: a}]",
       "Key 'type' missing for thru target"},
      {"thru_targets: [{type: '', local_target: a}]",
       "Key 'type' missing for thru target"},
      {"thru_targets: [{type: tcp}]",
       "Key 'local_target' missing for thru target"},
      {"thru_targets: [{type: tcp, local_target: ''}]",
       "Key 'local_target' missing for thru target"},
      {"thru_targets: [{type: UDP, local_target: a}]",
       "Unexpected type 'UDP' for field 'type' in thru target"},
      {"thru_targets: [{type: Tcp, local_target: a}]",
       "Unexpected type 'Tcp' for field 'type' in thru target"},
      {"thru_targets: [{type: tcp, local_target: a, path_to_target: "
       "127.0.0.1:1}]",
       "Key 'path_to_target' has type Scalar instead of Sequence in "
       "thru_target."},
      {"thru_targets: [{type: tcp, local_target: a, path_to_target: "
       "[{b: 1}]}]",
       "Address in thru target path_to_target should be a Scalar, not a "
       "Map"},
      {"thru_targets:\n  - type: tcp\n    local_target: a\n"
       "    path_to_target:\n      -\n",
       "Address in thru target path_to_target should be a Scalar, not a "
       "Null"},
      {"thru_targets: [{type: tcp, local_target: null}]", ""},
      {"thru_targets: [{type: tcp, local_target: ~}]", ""},
      {"thru_targets: [{via: nowhere, path_to_target: [[x]]}]",
       "Address in thru target path_to_target should be a Scalar, not a "
       "Sequence"},
      {"thru_targets: [{type: tcp, local_target: a, via: nowhere}]",
       "Unknown relay port nowhere"},
      {"thru_targets: [{type: , local_target: a}]",
       "Key 'type' has type Null instead of Scalar in thru_target."},
      {"thru_targets: [{bogus: {a: 1}, type: tcp}]",
       "Key 'bogus' unknown in thru_target."},
      {"thru_targets: [{type: tcp, local_target: a, zz: [1]}]",
       "Key 'zz' unknown in thru_target."},
  });
}

TEST(YamlConfigMessagesTest, ContainerWhereTextIsRequired) {
  // The required read throws; the entry point logs it and drops the
  // configuration, withdrawing what it had registered.
  const char* prefix =
      "Caught exception while parsing yaml configuration. Please report.\n"
      "yaml-cpp: error at ";
  struct Case {
    const char* document;
    const char* where;
  } cases[] = {
      {"tcp_targets: {a: 127.0.0.1:1, db: [1, 2]}",
       "line 1, column 35: invalid scalar"},
      {"relay_ports: {[a]: 127.0.0.1:1}", "line 1, column 15: invalid scalar"},
      {"management_interfaces: [[127.0.0.1:0]]",
       "line 1, column 25: invalid scalar"},
      {"udp_targets: {a: {target: 127.0.0.1:1, timeout: 1s}, b: {[k]: 1}}",
       "line 1, column 58: invalid scalar"},
      {"tcp_forwards: [{zz: {a: 1}}]", "line 1, column 21: invalid scalar"},
      {"thru_targets: [{[a]: 1, bogus: 2}]",
       "line 1, column 17: invalid scalar"},
      {"host_name: a\nxx: 1\n{k: v}: 1\n", "line 3, column 1: invalid scalar"},
      // Through an alias, the place is where the alias stands.
      {"tcp_targets: {x: &l [1]}\nrelay_ports: {p: *l}\n",
       "line 2, column 18: invalid scalar"},
  };
  // The temporary std::string lives until the end of the full expression, which includes the whole
  // runMessageCases call, so the c_str() pointer stays valid for it.
  for (const Case& c : cases) {
    runMessageCases({{c.document, (std::string(prefix) + c.where).c_str()}});
  }
}

TEST_F(YamlConfigTest, EngineRefusalsHaveNoReaderLine) {
  // Each document passes the reader's checks and is refused by the engine: an unresolvable
  // address, a port-less address, an out-of-range octet, or a local_target the engine will not
  // take.
  const char* documents[] = {
      "tcp_targets: {db: nowhere}",
      "tcp_targets: {db: }",
      "relay_ports: {main: 127.0.0.1}",
      "udp_targets: {m: {target: 300.0.0.1:1, timeout: 1s}}",
      "thru_targets: [{type: tcp, local_target: '(unclosed'}]",
      // "~" and "NULL" are texts, and no addresses.
      "udp_targets: {m: {target: ~, timeout: 1s}}",
      "thru_targets: [{type: tcp, local_target: a, path_to_target: [NULL]}]",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    // The fixture's capture and manager are shared across the loop, so lines are cleared per
    // document. expectNoTargets also shows that no rejection left anything in the manager for the
    // next document.
    capture.clear();
    EXPECT_FALSE(parse(document));
    EXPECT_THAT(readerLines(), IsEmpty());
    // Exactly one engine line per document, alongside no reader line.
    EXPECT_THAT(capture.texts("relay_engine"), ::testing::SizeIs(1));
    expectNoTargets();
  }
  // The address text of a Null is "~", which is no address.
  capture.clear();
  EXPECT_FALSE(parse("tcp_targets: {db: }"));
  EXPECT_THAT(capture.texts("socket_address"),
              ElementsAre(StartsWith("Not a socket address: '~'")));
}

// Compared over all tags, so a line from the address parser for "not-an-address" would show up
// here. Its absence shows tcp_targets was never reached.
TEST_F(YamlConfigTest, NothingAfterTheFaultIsRead) {
  // The misspelt key sorts after host_name, management_interfaces and the
  // limits, before tcp_targets (whose bad address would log a line).
  EXPECT_FALSE(
      parse("tcp_targets: {db: not-an-address}\n"
            "relay_portz: {}\n"
            "max_incoming_path_to_target: 4\n"
            "host_name: relay-a\n"
            "max_hops_for_thru_connection: 3\n"));
  EXPECT_THAT(capture.texts(),
              ElementsAre("Key 'relay_portz' unknown in top-level."));
}

// Eight documents are each refused. Either nothing is applied (syntax errors), or the host name
// and limits are applied and then restored.
TEST_F(YamlConfigTest, RejectedDocumentLeavesHostNameAndLimitsAsTheyWere) {
  const char* cases[] = {
      // A syntax error right after a flow root: nothing is applied.
      "{host_name: changed, max_hops_for_thru_connection: 7}}",
      "{host_name: changed}]\n",
      "[a]]\n",
      "host_name: changed\n}\n",
      // Applied, then rejected: the settings go back.
      "relay_portz: {}\nmax_incoming_path_to_target: 4\n"
      "host_name: changed\nmax_hops_for_thru_connection: 3\n",
      "host_name: changed\nmax_hops_for_thru_connection: 7\n"
      "tcp_targets: {db: not-an-address}\n",
      "host_name: changed\n---\nhost_name: other\n",
      "host_name: changed\nmax_hops_for_thru_connection: 7\n...\n]\n",
  };
  // Two passes: one against a fresh manager's defaults, one against previously set values. Each
  // pass reuses its manager for all eight documents, so a leak from one document also fails the
  // ones after it.
  for (bool named : {false, true}) {
    // A fresh manager per pass keeps the first pass's values out of the second.
    manager = ConnectionManager::createDryRun();
    if (named) {
      // If the host name were refused, the later comparisons against "before" would be
      // meaningless, so the test stops here.
      ASSERT_TRUE(manager->setHostName("before"));
      manager->setMaxHopsForThruConnection(5);
      manager->setMaxIncomingPathToTarget(6);
    }
    for (const char* document : cases) {
      SCOPED_TRACE(document);
      EXPECT_FALSE(parse(document));
      EXPECT_EQ(named ? "before" : "", manager->getHostName());
      EXPECT_EQ(
          named ? 5u : ConnectionManager::kDefaultMaxHopsForThruConnection,
          manager->getMaxHopsForThruConnection());
      EXPECT_EQ(named ? 6u : ConnectionManager::kDefaultMaxIncomingPathToTarget,
                manager->getMaxIncomingPathToTarget());
      expectNoTargets();
    }
  }
}

// Sections are written in an order where the thru target and the forward name relay ports that
// appear later. Both still resolve, and no line is logged.
TEST_F(YamlConfigTest, AcceptedDocumentIsAppliedInFull) {
  RelayConfigurationConstPtr config = parse(
      "udp_targets:\n"
      "  media: {target: 127.0.0.1:5004, timeout: 30s}\n"
      "thru_targets:\n"
      "  - {local_target: room1, type: tcp, via: backup}\n"
      "tcp_targets:\n"
      "  db: 127.0.0.1:5432\n"
      "  web: 127.0.0.1:80\n"
      "tcp_forwards:\n"
      "  - {from: 127.0.0.1:0, to: web@127.0.0.1:80, via: main}\n"
      "relay_ports:\n"
      "  main: 127.0.0.1:17001\n"
      "  backup: 127.0.0.1:17002\n"
      "host_name: relay-a\n");
  ASSERT_TRUE(config);
  EXPECT_THAT(capture.texts(), IsEmpty());
  // Counts held by the configuration: two relay ports, two tcp targets, and one each of udp
  // target, thru target and tcp forward.
  RelayConfiguration::Counts counts = config->getCounts();
  EXPECT_EQ(2u, counts.relayPorts);
  EXPECT_EQ(2u, counts.tcpTargets);
  EXPECT_EQ(1u, counts.udpTargets);
  EXPECT_EQ(1u, counts.thruTargets);
  EXPECT_EQ(1u, counts.tcpForwards);
  SocketAddress address;
  Duration timeout;
  // "30s" reaches the engine as a 30-second Duration.
  ASSERT_TRUE(manager->getUdpTarget("media", &address, &timeout));
  EXPECT_EQ(Duration::seconds(30), timeout);
  const ThruTargetInfo* thru =
      manager->getThruTarget(RelayMessage_ConnectionType_TCP, "room1");
  ASSERT_TRUE(thru);
  EXPECT_EQ("\\0", thru->remoteTarget);  // the default remote target
  // The thru target's "via: backup" resolved to the second relay port, 17002, not to "main".
  EXPECT_EQ("127.0.0.1:17002", thru->relayPort->getBoundAddress().toString());
  // Releasing the configuration withdraws every target it registered.
  config.reset();
  expectNoTargets();
}

// A program holds what the reader returns as const, and learns from it the
// ports that its ephemeral relay ports and interfaces got.
TEST(YamlConfigProgramTest, ReadsBoundAddressesOfAParsedConfiguration) {
  LogCapture capture;
  const RelayConfigurationConstPtr config = parseRelayConfiguration(
      ConnectionManager::create(),
      "relay_ports: {main: 127.0.0.1:0, spare: 127.0.0.1:0}\n"
      "management_interfaces: [127.0.0.1:0]\n");
  ASSERT_TRUE(config);
  // Keyed by relay port name, so the loop visits "main" and then "spare".
  const std::map<std::string, SocketAddress> ports =
      config->getRelayPortAddresses();
  ASSERT_EQ(2u, ports.size());
  for (const auto& [name, address] : ports) {
    SCOPED_TRACE(name);
    EXPECT_NE(0, address.port());
    // The address map and the per-name lookup agree on each port's bound address.
    EXPECT_EQ(config->getRelayPort(name)->getBoundAddress(), address);
  }
  // Two binds to port 0 on the same host get two distinct ports.
  EXPECT_NE(ports.at("main"), ports.at("spare"));
  // A name not in the document yields a null port.
  EXPECT_FALSE(config->getRelayPort("other"));
  const std::vector<SocketAddress> interfaces =
      config->getManagementInterfaceAddresses();
  ASSERT_EQ(1u, interfaces.size());
  EXPECT_NE(0, interfaces[0].port());
  // The status document shows the same.
  std::string status;
  // yamlStatus fills `status` and reports success; the bound numbers, not 0, appear in it.
  ASSERT_TRUE(config->yamlStatus(&status));
  EXPECT_THAT(status, ::testing::HasSubstr(ports.at("main").toString()));
  EXPECT_THAT(status, ::testing::HasSubstr(interfaces[0].toString()));
}

// Both a repeated map key inside a section and a repeated top-level key keep their last value.
// Only one "db" is registered.
TEST_F(YamlConfigTest, RepeatedKeysKeepTheLastValue) {
  RelayConfigurationConstPtr config = parse(
      "tcp_targets: {db: 127.0.0.1:1, db: 127.0.0.1:2}\n"
      "host_name: first\nhost_name: second\n");
  ASSERT_TRUE(config);
  EXPECT_EQ("second", manager->getHostName());
  SocketAddress address;
  ASSERT_TRUE(manager->getTcpTarget("db", &address));
  EXPECT_EQ("127.0.0.1:2", address.toString());
  EXPECT_EQ(1u, manager->tcpTargetCount());
}

// Scalar texts pass to the manager unchanged. "~", "null" and "NULL" stay texts, and the
// double-quoted escapes \N and \_ arrive as the multi-byte characters YAML defines for them, the
// same whichever parser reads the document.
TEST_F(YamlConfigTest, TextsReachTheEngineAsWritten) {
  struct Case {
    const char* document;
    const char* hostName;
  } cases[] = {
      {"host_name: ~", "~"},
      {"host_name: null", "null"},
      {"host_name: 'NULL'", "NULL"},
      {"host_name: \"a\\Nb\\_c\"",
       "a\xc2\x85"
       "b\xc2\xa0"
       "c"},
      // The same through yaml-cpp, which reads the Latin-1 comment.
      {"# caf\xe9\nhost_name: \"a\\Nb\\_c\"\n",
       "a\xc2\x85"
       "b\xc2\xa0"
       "c"},
      {"# caf\xe9\nhost_name: NULL\n", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    capture.clear();
    EXPECT_TRUE(parse(c.document));
    EXPECT_THAT(capture.texts(), IsEmpty());
    EXPECT_EQ(c.hostName, manager->getHostName());
  }
  // A key is its text: "Null" and "~" register under those names.
  RelayConfigurationConstPtr config =
      parse("tcp_targets: {Null: 127.0.0.1:5, ~: 127.0.0.1:6}");
  ASSERT_TRUE(config);
  SocketAddress address;
  ASSERT_TRUE(manager->getTcpTarget("Null", &address));
  EXPECT_EQ("127.0.0.1:5", address.toString());
  ASSERT_TRUE(manager->getTcpTarget("~", &address));
  EXPECT_EQ("127.0.0.1:6", address.toString());
}

// Addresses come back in the order written (3, 1, 2), not sorted.
TEST_F(YamlConfigTest, ThruPathKeepsDocumentOrder) {
  RelayConfigurationConstPtr config = parse(
      "thru_targets: [{type: udp, local_target: a, path_to_target: "
      "[127.0.0.1:3, 127.0.0.1:1, 127.0.0.1:2]}]");
  ASSERT_TRUE(config);
  const ThruTargetInfo* thru =
      manager->getThruTarget(RelayMessage_ConnectionType_UDP, "a");
  ASSERT_TRUE(thru);
  std::vector<std::string> path;
  for (const SocketAddress& a : thru->pathToTarget)
    path.push_back(a.toString());
  EXPECT_THAT(path, ElementsAre("127.0.0.1:3", "127.0.0.1:1", "127.0.0.1:2"));
}

TEST_F(YamlConfigTest, SecondDocumentIsMetAfterTheFirstWasApplied) {
  struct Case {
    const char* document;
    const char* line;
  } cases[] = {
      {"host_name: relay-a\ntcp_targets: {db: 127.0.0.1:1}\n---\n"
       "host_name: relay-b\n",
       "Multiple documents in configuration!"},
      {"host_name: relay-a\ntcp_targets: {db: 127.0.0.1:1}\n---\n[\n",
       "Error parsing relay config file: yaml-cpp: error at line 5, column 1: "
       "end of sequence flow not found"},
      {"host_name: relay-a\ntcp_targets: {db: 127.0.0.1:1}\n...\n]\n",
       "Error parsing relay config file: yaml-cpp: error at line 4, column 1: "
       "illegal flow end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    capture.clear();
    // A fresh manager per case, so its host name starts empty and any leftover from the previous
    // case cannot hide a failure.
    manager = ConnectionManager::createDryRun();
    EXPECT_FALSE(parse(c.document));
    EXPECT_THAT(capture.texts(), ElementsAre(c.line));
    // The first document was applied, and withdrawn whole: its target and
    // its host name.
    EXPECT_EQ("", manager->getHostName());
    expectNoTargets();
  }
  // A syntax error in the first document applies nothing.
  capture.clear();
  manager = ConnectionManager::createDryRun();
  // The error comes within the first document, so its host name is never applied.
  EXPECT_FALSE(parse("host_name: relay-a\n[\n"));
  EXPECT_EQ("", manager->getHostName());
}

// The first configuration stays alive and keeps "zz". The second registers a thru target, a udp
// target and "a" and "b", then collides on "zz". Only the engine logs, and afterwards only the
// first configuration's target is left.
TEST_F(YamlConfigTest, RejectionWithdrawsRegisteredTargets) {
  // Another configuration holds "zz"; the document registers a few targets,
  // then collides with it.
  RelayConfigurationConstPtr other = parse("tcp_targets: {zz: 127.0.0.1:9}");
  ASSERT_TRUE(other);
  capture.clear();
  EXPECT_FALSE(parse(
      "thru_targets: [{type: tcp, local_target: t}]\n"
      "udp_targets: {u: {target: 127.0.0.1:5, timeout: 1s}}\n"
      "tcp_targets: {a: 127.0.0.1:1, b: 127.0.0.1:2, zz: 127.0.0.1:3}\n"));
  EXPECT_THAT(readerLines(), IsEmpty());
  EXPECT_THAT(capture.texts("relay_engine"),
              ElementsAre("Refusing tcp target 'zz': the name is already "
                          "registered."));
  EXPECT_EQ(1u, manager->tcpTargetCount());
  SocketAddress address;
  EXPECT_FALSE(manager->getTcpTarget("a", &address));
  EXPECT_TRUE(manager->getTcpTarget("zz", &address));

  // The same after the exception path, which used to hand back the half
  // applied configuration.
  capture.clear();
  // A thrown error after "a" was registered leaves the same single target.
  EXPECT_FALSE(parse("tcp_targets: {a: 127.0.0.1:1, b: [x]}\n"));
  EXPECT_EQ(1u, manager->tcpTargetCount());
  // With the first configuration released as well, the manager holds nothing.
  other.reset();
  expectNoTargets();
}

// The same document through the string and the stream entry points must give the same accept or
// reject result and the same lines, across all tags.
TEST_F(YamlConfigTest, StringAndStreamEntryPointsAgree) {
  const char* documents[] = {
      "host_name: relay-a\ntcp_targets: {db: 127.0.0.1:1}\n",
      "",
      "{}",
      "relay_port: {}",
      "a: [",
      "tcp_targets: {db: [1]}",
      "host_name: a\n---\nhost_name: b\n",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    capture.clear();
    // The returned pointer is a temporary destroyed at the end of this statement. An accepted
    // document's targets are withdrawn before the stream parse, so "db" does not collide on the
    // shared manager.
    bool fromString = static_cast<bool>(parse(document));
    std::vector<std::string> stringLines = capture.texts();
    capture.clear();
    std::istringstream in(document);
    bool fromStream = static_cast<bool>(parseRelayConfiguration(manager, in));
    EXPECT_EQ(fromString, fromStream);
    EXPECT_EQ(stringLines, capture.texts());
  }
}

// A live manager: ports really bound.
class YamlConfigLiveTest : public YamlConfigTest {
 protected:
  // Runs after the base members are initialised, replacing the dry-run manager with one that
  // binds.
  YamlConfigLiveTest() { manager = ConnectionManager::create(); }

  // Listens on 127.0.0.1 with an ephemeral port until the test ends;
  // returns its number.
  int occupyPort() {
    // Assigning again releases the previous busy port. The current one stays occupied until the
    // fixture is destroyed.
    busy_ = std::make_unique<::oxbow::testing::BusyPort>();
    return busy_->address().port();
  }

  std::unique_ptr<::oxbow::testing::BusyPort> busy_;
};

TEST_F(YamlConfigLiveTest, PortInUseIsTheEnginesRefusal) {
  // The occupied port is passed to relay_ports, so the bind fails in the engine.
  const std::string port = std::to_string(occupyPort());
  EXPECT_FALSE(
      parse("host_name: relay-a\ntcp_targets: {db: 127.0.0.1:1}\n"
            "relay_ports: {main: 127.0.0.1:" +
            port + "}\n"));
  // The refusal comes only from the engine, and the host name and target that were applied do not
  // remain.
  EXPECT_THAT(readerLines(), IsEmpty());
  EXPECT_THAT(capture.texts("relay_engine"),
              ElementsAre(StartsWith(
                  "Refusing relay port on 127.0.0.1:" + port + ": ")));
  expectNoTargets();
}

TEST_F(YamlConfigLiveTest, ManagementInterfaces) {
  // Two ":0" interfaces bind two ephemeral ports, and the configuration stays alive while the
  // second document is parsed.
  RelayConfigurationConstPtr config =
      parse("management_interfaces: ['127.0.0.1:0', '127.0.0.1:0']\n");
  ASSERT_TRUE(config);
  std::vector<SocketAddress> bound = config->getManagementInterfaceAddresses();
  ASSERT_EQ(2u, bound.size());
  EXPECT_NE(0, bound[0].port());

  // An address in use rejects the document without a line of ours.
  const std::string port = std::to_string(occupyPort());
  capture.clear();
  // The second interface uses the occupied port. The HTTP server logs one line, the reader none,
  // and the tcp target is not left registered.
  EXPECT_FALSE(parse("management_interfaces: ['127.0.0.1:0', '127.0.0.1:" +
                     port + "']\ntcp_targets: {db: 127.0.0.1:1}\n"));
  EXPECT_THAT(readerLines(), IsEmpty());
  EXPECT_THAT(capture.texts("http_server"), ::testing::SizeIs(1));
  EXPECT_EQ(0u, manager->tcpTargetCount());
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
