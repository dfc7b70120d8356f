// The reader's report: where each kind of rejection is placed in the text,
// what it offers for a hint, and the keys a map repeats.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/log_capture.h"
#include "platform/common/logging.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {
namespace {

using Fault = ReadReport::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A rejected document, its fault and where the report places it (1-based;
// 0 and 0: nowhere), the key the report names and the hint for it.
struct RejectionCase {
  const char* name;
  std::string document;
  Fault fault;
  int line;
  int column;
  const char* key;
  const char* hint;
};

const std::string kPorts =
    "relay_ports:\n  main: 127.0.0.1:0\n  backup: 127.0.0.1:0\n";

const std::vector<RejectionCase>& rejectionCases() {
  static const std::vector<RejectionCase> cases = {
      // The document as a whole.
      {"syntax error: an unclosed bracket, at the bracket",
       "host_name: a\ntcp_targets: [db\n", Fault::kSyntax, 2, 14, "",
       "this '[' is not closed"},
      {"syntax error read by yaml-cpp after libyaml",
       "# caf\xe9\nhost_name: 'a\n", Fault::kSyntax, 2, 12, "",
       "this quote is not closed"},
      {"syntax error at its own place", "a: b: c\n", Fault::kSyntax, 1, 5, "",
       ""},
      {"no document", "# only a comment\n", Fault::kDocument, 0, 0, "", ""},
      {"second document", "host_name: a\n---\nhost_name: b\n", Fault::kDocument,
       2, 1, "", ""},
      {"implicit second document", "host_name: a\n...\nhost_name: b\n",
       Fault::kDocument, 3, 1, "", ""},
      {"root not a map", "\n- a\n", Fault::kDocument, 2, 1, "", ""},
      {"empty root map", "\n  {}\n", Fault::kDocument, 2, 3, "", ""},
      // Sections.
      {"unknown section, close",
       "host_name: a\ntcp_target:\n  db: 127.0.0.1:1\n", Fault::kUnknownKey, 2,
       1, "tcp_target", "did you mean 'tcp_targets'?"},
      {"unknown section, nothing close", "host_name: a\nfrobnicate: 1\n",
       Fault::kUnknownKey, 2, 1, "frobnicate",
       "valid keys: 'host_name', 'management_interfaces', "
       "'max_hops_for_thru_connection', 'max_incoming_path_to_target', "
       "'relay_ports', 'tcp_forwards', 'tcp_targets', 'thru_targets', "
       "'udp_forwards', 'udp_targets'"},
      {"section of the wrong shape", "relay_ports:\n  - 127.0.0.1:1\n",
       Fault::kWrongType, 2, 3, "relay_ports", ""},
      {"empty section", "host_name: a\nrelay_ports:\n", Fault::kWrongType, 2, 1,
       "relay_ports", ""},
      {"bad number", "max_hops_for_thru_connection: -1\n", Fault::kBadValue, 1,
       31, "max_hops_for_thru_connection", ""},
      {"empty host name", "host_name: ''\n", Fault::kBadValue, 1, 12,
       "host_name", ""},
      {"host name the engine refuses",
       "host_name: " + std::string(300, 'h') + "\n", Fault::kRefused, 1, 12, "",
       ""},
      {"container where text is required", "tcp_targets:\n  db: [1]\n",
       Fault::kWrongType, 2, 7, "", ""},
      {"map used as a key", "tcp_targets:\n  ? [a]\n  : 127.0.0.1:1\n",
       Fault::kWrongType, 2, 5, "", ""},
      // Address maps and interfaces.
      {"relay port address", "relay_ports:\n  main: 127.0.0.1\n",
       Fault::kBadValue, 2, 9, "relay_ports", ""},
      {"tcp target address", "tcp_targets:\n  db: localhost:5432\n",
       Fault::kBadValue, 2, 7, "tcp_targets", ""},
      {"management interface address",
       "management_interfaces:\n  - 127.0.0.1:0\n  - 127.0.0.1\n",
       Fault::kBadValue, 3, 5, "management_interfaces", ""},
      // UDP targets.
      {"udp target not a map", "udp_targets:\n  media: 127.0.0.1:1\n",
       Fault::kWrongType, 2, 10, "media", ""},
      {"udp target field not text",
       "udp_targets:\n  media: {target: [a], timeout: 1s}\n", Fault::kWrongType,
       2, 19, "target", ""},
      {"udp target unknown key",
       "udp_targets:\n  media:\n    target: 127.0.0.1:1\n    timout: 1s\n",
       Fault::kUnknownKey, 4, 5, "timout", "did you mean 'timeout'?"},
      {"udp target timeout unparsable",
       "udp_targets:\n  media: {target: 127.0.0.1:1, timeout: 5 s}\n",
       Fault::kBadValue, 2, 41, "timeout", ""},
      {"udp target timeout out of range",
       "udp_targets:\n  media: {target: 127.0.0.1:1, timeout: 25h}\n",
       Fault::kBadValue, 2, 41, "timeout", ""},
      {"udp target without timeout",
       "udp_targets:\n  media:\n    target: 127.0.0.1:1\n", Fault::kMissingKey,
       2, 3, "timeout", ""},
      {"udp target with an empty target",
       "udp_targets:\n  media: {target: '', timeout: 1s}\n", Fault::kMissingKey,
       2, 19, "target", ""},
      {"udp target address",
       "udp_targets:\n  media: {timeout: 1s, target: 127.0.0.1}\n",
       Fault::kBadValue, 2, 32, "target", ""},
      // Forwards.
      {"forward not a map", "tcp_forwards:\n  - 127.0.0.1:1\n",
       Fault::kWrongType, 2, 5, "", ""},
      {"forward 'to' without '@'",
       "tcp_forwards:\n  - from: 127.0.0.1:1\n    to: web\n", Fault::kBadValue,
       3, 9, "to", ""},
      {"forward via a port close to a defined one",
       kPorts +
           "tcp_forwards:\n  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: "
           "mian}\n",
       Fault::kUnknownRelayPort, 5, 49, "mian", "did you mean 'main'?"},
      {"forward via a port far from every defined one",
       kPorts + "udp_forwards:\n  - via: elsewhere\n    to: w@127.0.0.1:2\n",
       Fault::kUnknownRelayPort, 5, 10, "elsewhere",
       "defined relay ports: 'backup', 'main'"},
      {"forward via a port of a file without any",
       "tcp_forwards:\n  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: main}\n",
       Fault::kUnknownRelayPort, 2, 49, "main",
       "the file defines no relay port"},
      {"forward accept_backlog unparsable",
       "tcp_forwards:\n  - {accept_backlog: ten, from: 127.0.0.1:1}\n",
       Fault::kBadValue, 2, 22, "accept_backlog", ""},
      {"tcp forward unknown key",
       "tcp_forwards:\n  - from: 127.0.0.1:1\n    acept_backlog: 5\n",
       Fault::kUnknownKey, 3, 5, "acept_backlog",
       "did you mean 'accept_backlog'?"},
      {"udp forward takes no accept_backlog",
       "udp_forwards:\n  - accept_backlog: 5\n", Fault::kUnknownKey, 2, 5,
       "accept_backlog", "valid keys: 'from', 'to', 'via'"},
      {"forward without 'to'", "tcp_forwards:\n  - from: 127.0.0.1:1\n",
       Fault::kMissingKey, 2, 5, "to", ""},
      {"forward without 'from'", "udp_forwards:\n  - to: w@127.0.0.1:1\n",
       Fault::kMissingKey, 2, 5, "from", ""},
      {"forward from address",
       "tcp_forwards:\n  - from: 127.0.0.1\n    to: w@127.0.0.1:2\n",
       Fault::kBadValue, 2, 11, "from", ""},
      {"forward to address",
       "tcp_forwards:\n  - from: 127.0.0.1:1\n    to: w@127.0.0.1\n",
       Fault::kBadValue, 3, 9, "to", ""},
      {"forward without a target name",
       "tcp_forwards:\n  - from: 127.0.0.1:1\n    to: '@127.0.0.1:2'\n",
       Fault::kBadValue, 3, 9, "to", ""},
      // Thru targets.
      {"thru target not a map", "thru_targets:\n  - tcp\n", Fault::kWrongType,
       2, 5, "", ""},
      {"thru target unknown key",
       "thru_targets:\n  - local_target: a\n    remote_targt: b\n",
       Fault::kUnknownKey, 3, 5, "remote_targt",
       "did you mean 'remote_target'?"},
      {"thru target field of the wrong shape",
       "thru_targets:\n  - {type: tcp, path_to_target: 127.0.0.1:1}\n",
       Fault::kWrongType, 2, 33, "path_to_target", ""},
      {"thru target hop not text",
       "thru_targets:\n  - type: tcp\n    path_to_target:\n      - [a]\n",
       Fault::kWrongType, 4, 9, "path_to_target", ""},
      {"thru target without type", "thru_targets:\n  - local_target: a\n",
       Fault::kMissingKey, 2, 5, "type", ""},
      {"thru target without local_target",
       "thru_targets:\n  - type: tcp\n    local_target: ''\n",
       Fault::kMissingKey, 3, 19, "local_target", ""},
      {"thru target type", "thru_targets:\n  - {local_target: a, type: TCP}\n",
       Fault::kBadValue, 2, 29, "type", ""},
      {"thru target via",
       kPorts + "thru_targets:\n  - {local_target: a, type: tcp, via: bakup}\n",
       Fault::kUnknownRelayPort, 5, 39, "bakup", "did you mean 'backup'?"},
      {"thru target hop address",
       "thru_targets:\n  - local_target: a\n    type: udp\n    path_to_target: "
       "[127.0.0.1:1, 10.0.0.1]\n",
       Fault::kBadValue, 4, 35, "path_to_target", ""},
      {"thru target pattern the engine refuses",
       "thru_targets:\n  - {local_target: 'room(', type: tcp}\n",
       Fault::kRefused, 2, 20, "local_target", ""},
      {"thru target the engine already holds",
       "thru_targets:\n  - {local_target: a, type: tcp}\n"
       "  - {local_target: a, type: tcp}\n",
       Fault::kRefused, 3, 20, "local_target", ""},
  };
  return cases;
}

// Each case gets a fresh dry-run manager. LogCapture holds the lines the read logs. Comparing
// faultName strings makes a mismatch show names rather than numbers.
TEST(ReadReportTest, EveryRejectionIsPlaced) {
  for (const RejectionCase& c : rejectionCases()) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ReadReport report;
    EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                         c.document, &report));
    EXPECT_STREQ(faultName(c.fault), faultName(report.fault));
    EXPECT_EQ(c.line, report.position.line);
    EXPECT_EQ(c.column, report.position.column);
    EXPECT_EQ(c.key, report.key);
    // hintFor derives the hint from the report's fault, key and candidates, so the hint is checked
    // as the report presents it.
    EXPECT_EQ(c.hint, hintFor(report));
  }
}

// Places that misled the operator: each row where the fault must be
// placed, and the lines it must carry (the first, when given).
struct PlaceCase {
  const char* name;
  std::string document;
  Fault fault;
  int line;
  int column;
  int definedLine;  // 0: not reached through an alias
  int definedColumn;
  const char* firstLine;  // "": not checked
  const char* hint;
  const char* note;
};

const std::vector<PlaceCase>& placeCases() {
  static const std::vector<PlaceCase> cases = {
      {"an empty value, read by yaml-cpp: at its key, not the next one",
       "# caf\xe9\nrelay_ports:\n  main:\n  backup: 127.0.0.1:0\n",
       Fault::kBadValue, 3, 3, 0, 0, "Not a socket address: '~'", "", ""},
      {"an empty list item, read by yaml-cpp: at its '-', not the next section",
       "# caf\xe9\nmanagement_interfaces:\n  -\ntcp_targets: {}\n",
       Fault::kBadValue, 3, 3, 0, 0, "", "", ""},
      {"the same read by libyaml",
       "management_interfaces:\n  -  # none\n\ntcp_targets: {}\n",
       Fault::kBadValue, 2, 3, 0, 0, "", "", ""},
      {"a fault through an alias: where the alias stands",
       "relay_ports:\n  main: &a 127.0.0.1:0\ntcp_forwards:\n"
       "  - {from: 127.0.0.1:9, to: w@127.0.0.1:1, via: *a}\n",
       Fault::kUnknownRelayPort, 4, 49, 2, 9, "Unknown relay port 127.0.0.1:0",
       "defined relay ports: 'main'", ""},
      {"a fault within an aliased map: at the alias, defined in the map",
       "udp_targets:\n  z: &t {target: 127.0.0.1:1, timeout: 5 s}\n  a: *t\n",
       Fault::kBadValue, 3, 6, 2, 40, "Unable to parse timeout of '5 s'.", "",
       ""},
      {"a CR alone ends a line in the place as in the excerpt",
       "host_name: a\rtcp_targets:\r  db: x\r", Fault::kBadValue, 3, 7, 0, 0,
       "", "", ""},
      {"a CR alone, read by yaml-cpp",
       "# caf\xe9\rhost_name: a\ntcp_targets:\n  db: x\n", Fault::kBadValue, 4,
       7, 0, 0, "", "", ""},
      {"the engine says what it refused: the target name before 'from'",
       "tcp_forwards: [{from: 1.2.3.4, to: '@127.0.0.1:2'}]\n",
       Fault::kBadValue, 1, 36, 0, 0, "Not a socket address: '1.2.3.4'", "",
       ""},
      {"the engine says what it refused: the pattern before the path",
       "thru_targets:\n  - {local_target: 'a(', type: tcp, path_to_target: "
       "[10.0.0.1]}\n",
       Fault::kRefused, 2, 20, 0, 0, "Not a socket address: '10.0.0.1'", "",
       ""},
      {"an unclosed '{': at the brace, not where yaml-cpp gave up",
       "tcp_targets: {db: 127.0.0.1:1,\n  web: 127.0.0.1:2\nhost_name: a\n",
       Fault::kSyntax, 1, 14, 0, 0, "Error parsing relay config file",
       "this '{' is not closed", ""},
      {"a line without ':': at that line, not the next",
       "tcp_targets:\n  db: 127.0.0.1:1\n  redis 127.0.0.1:30002\n"
       "  web: 127.0.0.1:2\n",
       Fault::kSyntax, 3, 3, 0, 0, "Error parsing relay config file",
       "a key ends in ': ' (a colon, then a space): write 'redis: "
       "127.0.0.1:30002'",
       ""},
      {"two entries on one address: at the later one, which was applied first",
       "relay_ports:\n  main: 127.0.0.1:27100\n  backup: 127.0.0.1:27100\n",
       Fault::kRefused, 3, 11, 0, 0,
       "Refusing relay port on 127.0.0.1:27100: claimed already by another "
       "entry (dry run).",
       "", "127.0.0.1:27100 is also used by relay port 'main' at 2:9"},
      {"an interface, then a port on its address: at the port, refused",
       "management_interfaces: [127.0.0.1:27101]\nrelay_ports:\n"
       "  main: 0.0.0.0:27101\n",
       Fault::kRefused, 3, 9, 0, 0, "", "",
       "0.0.0.0:27101 is also used by management interface (on "
       "127.0.0.1:27101) at 1:25"},
      {"no earlier key's line at a later key's fault",
       "tcp_forwards: [{from: 1.2.3.4, to: w@1.2.3.4:5, via: nope}]\n",
       Fault::kUnknownRelayPort, 1, 54, 0, 0, "Unknown relay port nope",
       "the file defines no relay port", ""},
  };
  return cases;
}

// definedAt is checked on every case, and 0:0 means the node was not reached through an alias.
TEST(ReadReportTest, PlacesWhereTheOperatorEdits) {
  for (const PlaceCase& c : placeCases()) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ReadReport report;
    EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                         c.document, &report));
    EXPECT_STREQ(faultName(c.fault), faultName(report.fault));
    EXPECT_EQ(c.line, report.position.line);
    EXPECT_EQ(c.column, report.position.column);
    EXPECT_EQ(c.definedLine, report.definedAt.line);
    EXPECT_EQ(c.definedColumn, report.definedAt.column);
    if (*c.firstLine != '\0') {
      // An ASSERT inside the loop returns from the whole test on failure, so the cases after it
      // are not run.
      ASSERT_FALSE(report.lines.empty());
      EXPECT_THAT(report.lines[0].text, ::testing::StartsWith(c.firstLine));
    }
    EXPECT_EQ(c.hint, hintFor(report));
    EXPECT_EQ(c.note, report.note);
  }
}

// The common syntax mistakes, each with its hint at the place to edit.
TEST(ReadReportTest, HintsForCommonSyntaxMistakes) {
  struct Case {
    const char* name;
    std::string document;
    int line;
    int column;
    const char* hint;
  };
  // Every IPv6 hint starts with this text. The table lists only the quoted address that follows
  // it.
  const std::string kQuote =
      "quote an IPv6 address, or YAML reads its brackets: ";
  // The two tab cases put the hint on the tab's own line at column 1, including when an earlier
  // line is indented correctly.
  const Case cases[] = {
      {"IPv6 as a map value", "relay_ports:\n  v6: [::1]:27102\n", 2, 7,
       "\"[::1]:27102\""},
      {"IPv6 as a list item",
       "management_interfaces:\n  - [::1]:28081\n  - 127.0.0.1:1\n", 2, 5,
       "\"[::1]:28081\""},
      {"IPv6 in a flow list, read as a map",
       "thru_targets:\n  - {type: tcp, local_target: a, path_to_target: "
       "[[::1]:27200]}\n",
       2, 51, "\"[::1]:27200\""},
      {"IPv6 where text is required", "management_interfaces: [[::1]:8080]\n",
       1, 25, "\"[::1]:8080\""},
      {"a key without ':', the last of its map",
       "tcp_targets:\n  db: 127.0.0.1:1\n  redis 127.0.0.1:30002\n", 3, 3,
       "a key ends in ': ' (a colon, then a space): write 'redis: "
       "127.0.0.1:30002'"},
      {"a key without the space after ':'",
       "tcp_targets:\n  db: 127.0.0.1:1\n  redis:127.0.0.1:30002\n"
       "  web: 127.0.0.1:2\n",
       3, 3,
       "a key ends in ': ' (a colon, then a space): write 'redis: "
       "127.0.0.1:30002'"},
      {"a tab that indents", "tcp_targets:\n\tdb: 127.0.0.1:1\n", 2, 1,
       "YAML indents with spaces only: replace this tab"},
      {"a tab that indents the line before",
       "tcp_targets:\n  db: 127.0.0.1:1\n\tweb: 127.0.0.1:2\n", 3, 1,
       "YAML indents with spaces only: replace this tab"},
      {"an unclosed quote", "host_name: \"abc\nrelay_ports: {}\n", 1, 12,
       "this quote is not closed"},
      {"an unclosed '[' under a closed one",
       "relay_ports: {a: 127.0.0.1:1}\ntcp_forwards: [{from: 127.0.0.1:2,\n"
       "  to: w@127.0.0.1:3}\n",
       2, 15, "this '[' is not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ReadReport report;
    EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                         c.document, &report));
    EXPECT_EQ(c.line, report.position.line);
    EXPECT_EQ(c.column, report.position.column);
    const std::string hint = c.hint;
    // A table hint that starts with '"' is an IPv6 hint and is expected with kQuote in front of
    // it. For example, "\"[::1]:27102\"" becomes "quote an IPv6 address, or YAML reads its
    // brackets: \"[::1]:27102\"".
    EXPECT_EQ(hint[0] == '"' ? kQuote + hint : hint, hintFor(report));
  }
}

// The report changes nothing about the lines logged, and an accepted
// document leaves it empty.
TEST(ReadReportTest, LinesAreTheSameWithAndWithoutReport) {
  // For each rejection, the log lines written with a report must equal those written without one,
  // so collecting lines changes nothing that is logged.
  for (const RejectionCase& c : rejectionCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> without;
    {
      LogCapture capture;
      parseRelayConfiguration(ConnectionManager::createDryRun(), c.document);
      without = capture.texts();
    }
    LogCapture capture;
    ReadReport report;
    parseRelayConfiguration(ConnectionManager::createDryRun(), c.document,
                            &report);
    EXPECT_EQ(without, capture.texts());
  }
  // The report is filled with stale values first. The accepted read must reset every field,
  // including the key and the candidates.
  ReadReport report;
  report.fault = Fault::kSyntax;
  report.key = "left over";
  ASSERT_TRUE(parseRelayConfiguration(ConnectionManager::createDryRun(), kPorts,
                                      &report));
  EXPECT_EQ(Fault::kNone, report.fault);
  EXPECT_EQ(0, report.position.line);
  EXPECT_EQ("", report.key);
  EXPECT_THAT(report.candidates, IsEmpty());
  EXPECT_EQ("", hintFor(report));
}

// hintFor is called on a hand-built report. Judging from the rows, a close name may be up to two
// edits away for a six-letter name ("xxckup" matches, "xxxkup" does not), case counts ("MAIN"
// matches nothing), and every name within reach is offered ("b" gives 'a' or 'ab').
TEST(ReadReportTest, HintsForNamesOfEveryLength) {
  ReadReport report;
  report.fault = Fault::kUnknownRelayPort;
  report.candidates = {"a", "ab", "main", "backup", "main2"};
  struct Row {
    const char* key;
    const char* hint;
  };
  const Row rows[] = {
      {"b", "did you mean 'a' or 'ab'?"},  // one edit each
      {"xyz", "defined relay ports: 'a', 'ab', 'main', 'backup', 'main2'"},
      {"mian", "did you mean 'main'?"},  // main2 is two edits away
      {"MAIN", "defined relay ports: 'a', 'ab', 'main', 'backup', 'main2'"},
      {"bckup", "did you mean 'backup'?"},
      {"xxckup", "did you mean 'backup'?"},  // two edits: the most for 6
      {"xxxkup", "defined relay ports: 'a', 'ab', 'main', 'backup', 'main2'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    report.key = row.key;
    EXPECT_EQ(row.hint, hintFor(report));
  }
  // A long list is cut.
  report.key = "zzzzzzzzzzzz";
  report.candidates.clear();
  // 25 candidates are listed as 20 names, then "and 5 more", as the EndsWith shows.
  for (int i = 0; i < 25; ++i) {
    report.candidates.push_back("port" + std::to_string(i));
  }
  EXPECT_THAT(hintFor(report),
              ::testing::EndsWith("'port18', 'port19' and 5 more"));
  // Not a fault that takes a hint.
  report.fault = Fault::kBadValue;
  // kBadValue faults get no name hint, even with candidates and a key set.
  EXPECT_EQ("", hintFor(report));
}

// Adds the columns of the overridden key and of the key that overrides it, because
// describeOverride alone may leave out a column.
std::vector<std::string> describedOverrides(const ReadReport& report) {
  std::vector<std::string> out;
  for (const ReadReport::OverriddenKey& key : report.overriddenKeys) {
    out.push_back(describeOverride(key) + " (" +
                  std::to_string(key.overridden.column) + ", " +
                  std::to_string(key.by.column) + ")");
  }
  return out;
}

TEST(ReadReportTest, RepeatedKeysAreListedInDocumentOrder) {
  const std::string document =
      "tcp_targets:\n"                            // 1
      "  db: 127.0.0.1:1\n"                       // 2
      "  web: 127.0.0.1:2\n"                      // 3
      "host_name: a\n"                            // 4
      "udp_targets: {m: {target: 127.0.0.1:3,\n"  // 5
      "  timeout: 1s, timeout: 2s}}\n"            // 6
      "tcp_targets:\n"                            // 7
      "  db: 127.0.0.1:4\n"                       // 8
      "  db: 127.0.0.1:5\n"                       // 9
      "host_name: b\n"                            // 10
      "host_name: c\n";                           // 11
  const std::vector<std::string> expected = {
      "'tcp_targets' at line 1 is overridden by line 7 (1, 1)",
      "'host_name' at line 4 is overridden by line 11 (1, 1)",
      "'timeout' at line 6 is overridden by line 6, column 16 (3, 16)",
      "'db' at line 8 is overridden by line 9 (3, 3)",
      "'host_name' at line 10 is overridden by line 11 (1, 1)",
  };
  LogCapture capture;
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  ReadReport report;
  RelayConfigurationConstPtr config =
      parseRelayConfiguration(manager, document, &report);
  ASSERT_TRUE(config);
  EXPECT_EQ(expected, describedOverrides(report));
  // The last value still wins, and the first block is gone.
  SocketAddress address;
  ASSERT_TRUE(manager->getTcpTarget("db", &address));
  EXPECT_EQ("127.0.0.1:5", address.toString());
  EXPECT_FALSE(manager->getTcpTarget("web", &address));
  EXPECT_EQ("c", manager->getHostName());

  // The same when yaml-cpp reads it (libyaml refuses the Latin-1 comment),
  // and when the document is rejected after it was read.
  config.reset();
  ReadReport yamlCpp;
  // The appended comment line makes yaml-cpp read the document, as the comment above says, and the
  // overrides it finds must be the same.
  ASSERT_TRUE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                      document + "# caf\xe9\n", &yamlCpp));
  EXPECT_EQ(expected, describedOverrides(yamlCpp));
  ReadReport rejected;
  // A document rejected after it was read still lists its overrides; a syntax error leaves none.
  EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                       document + "bogus: 1\n", &rejected));
  EXPECT_EQ(Fault::kUnknownKey, rejected.fault);
  EXPECT_EQ(expected, describedOverrides(rejected));
  // A syntax error leaves no tree to report on.
  ReadReport broken;
  EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                       document + "[\n", &broken));
  EXPECT_THAT(broken.overriddenKeys, IsEmpty());
}

// Formats a line as "level channel text", for example "2 relay_yaml Unknown relay port nope".
std::vector<std::string> lineTexts(const std::vector<ReadReport::Line>& lines) {
  std::vector<std::string> texts;
  for (const ReadReport::Line& line : lines) {
    texts.push_back(std::to_string(line.level) + " " + line.channel + " " +
                    line.text);
  }
  return texts;
}

// The report carries the lines of its own rejection: logged by this call,
// on this thread, for this fault, whatever the log shows.
TEST(ReadReportTest, LinesOfTheRejectionAreTheCallsOwn) {
  // With thresholds at 3, none of these level-2 lines reach the log. The report must still carry
  // them, and the other thread's lines must never appear in it.
  setLogThreshold("relay_yaml", 3);  // none of these reach the log
  setLogThreshold("relay_engine", 3);
  setLogThreshold("socket_address", 3);
  std::atomic<bool> done{false};
  std::thread other([&done] {
    while (!done) OXBOW_LOG(2, "relay_yaml", "another thread's line");
  });
  // The second and third cases check that a line logged while reading 'from' or 'path_to_target'
  // is not carried to the later 'via' fault.
  struct Case {
    const char* document;
    std::vector<std::string> lines;
  } cases[] = {
      {"tcp_targets: {db: 127.0.0.1}\n",
       {"2 socket_address Not a socket address: '127.0.0.1' (expected "
        "a.b.c.d:port or [v6]:port).",
        "2 relay_engine Refusing tcp target 'db': the address is unset."}},
      // The line that 'from' logged belongs to no fault of 'via'.
      {"tcp_forwards: [{from: 1.2.3.4, to: w@1.2.3.4:5, via: nope}]\n",
       {"2 relay_yaml Unknown relay port nope"}},
      {"thru_targets:\n  - {path_to_target: [10.0.0.1], type: tcp, via: x}\n",
       {"2 relay_yaml Unknown relay port x"}},
      // An earlier entry's line is not carried to a later entry's fault.
      {"relay_ports: {a: 127.0.0.1:0}\nmanagement_interfaces: [bad]\n",
       {"2 socket_address Not a socket address: 'bad' (expected a.b.c.d:port "
        "or [v6]:port).",
        "2 http_server Cannot serve HTTP on <unset>: no address."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    ReadReport report;
    EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                         c.document, &report));
    EXPECT_EQ(c.lines, lineTexts(report.lines));
    ASSERT_EQ(1u, report.problems.size());
    // Exactly one problem is noted, and it carries the same lines as the report's top fields.
    EXPECT_EQ(c.lines, lineTexts(report.problems[0].lines));
  }
  // The logging thread is stopped and joined before the thresholds are reset, so its lines cannot
  // reach later tests.
  done = true;
  other.join();
  resetLogThresholds();
}

TEST(ReadReportTest, RepeatedKeysListTheFirstTwentyThenCount) {
  // 30 repeats of 'db' in one map, 4 of 'host_name' after them: the first
  // 20 of the 32 overrides, in document order, are listed, the other 12
  // counted.
  std::string document = "host_name: a\ntcp_targets:\n";
  for (int i = 0; i < 30; ++i) document += "  db: 127.0.0.1:1\n";
  document += "host_name: b\nhost_name: c\nhost_name: d\n";
  ReadReport report;
  ASSERT_TRUE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                      document, &report));
  ASSERT_EQ(ReadReport::kMaxOverriddenKeys, report.overriddenKeys.size());
  EXPECT_EQ(12u, report.moreOverriddenKeys);
  EXPECT_EQ("'host_name' at line 1 is overridden by line 35",
            describeOverride(report.overriddenKeys[0]));
  for (size_t i = 1; i < report.overriddenKeys.size(); ++i) {
    EXPECT_EQ(
        "'db' at line " + std::to_string(i + 2) + " is overridden by line 32",
        describeOverride(report.overriddenKeys[i]));
  }
}

// Five faults in five sections, and a forward that fails only because the
// relay port it names was refused.
const char kFiveFaults[] =
    "host_name: ''\n"                                          // 1
    "relay_ports:\n"                                           // 2
    "  main: 127.0.0.1\n"                                      // 3
    "tcp_targets:\n"                                           // 4
    "  db: 10.0.0.5\n"                                         // 5
    "udp_targets:\n"                                           // 6
    "  media: {target: 127.0.0.1:1, timout: 1s}\n"             // 7
    "tcp_forwards:\n"                                          // 8
    "  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: main}\n"  // 9
    "  - {from: 127.0.0.1:3, to: web}\n";                      // 10

std::vector<std::string> placesOf(const ReadReport& report) {
  std::vector<std::string> places;
  for (const ReadReport::Problem& problem : report.problems) {
    places.push_back(std::to_string(problem.position.line) + ":" +
                     std::to_string(problem.position.column) + " " +
                     faultName(problem.fault));
  }
  return places;
}

TEST(ReadReportTest, CheckFindsEveryIndependentFaultInFileOrder) {
  LogCapture capture;
  ReadReport report;
  EXPECT_FALSE(checkRelayConfiguration(ConnectionManager::createDryRun(),
                                       kFiveFaults, &report));
  EXPECT_EQ((std::vector<std::string>{"1:12 bad_value", "3:9 bad_value",
                                      "5:7 bad_value", "7:32 unknown_key",
                                      "10:29 bad_value"}),
            placesOf(report));
  ASSERT_EQ(5u, report.problems.size());
  EXPECT_EQ("did you mean 'timeout'?", report.problems[3].hint);
  EXPECT_EQ(
      "'to' field of tcp forward block should be of the form "
      "'target@address', not: web",
      report.problems[4].lines.back().text);
  // Each fault has its own lines: the relay port's, not the target's.
  ASSERT_EQ(2u, report.problems[1].lines.size());
  EXPECT_EQ("Refusing relay port: the address is unset.",
            report.problems[1].lines[1].text);
  // The fault that a read stops at is the first one met (host_name sorts
  // first), as parseRelayConfiguration reports it alone.
  EXPECT_EQ(Fault::kBadValue, report.fault);
  EXPECT_EQ(1, report.position.line);
  ReadReport first;
  EXPECT_FALSE(parseRelayConfiguration(ConnectionManager::createDryRun(),
                                       kFiveFaults, &first));
  // A stop-at-first read of the same text notes only 1:12 and counts nothing more.
  EXPECT_EQ(std::vector<std::string>{"1:12 bad_value"}, placesOf(first));
  EXPECT_EQ(0u, first.moreProblems);
}

TEST(ReadReportTest, CheckListsFiftyFaultsThenCounts) {
  std::string document = "tcp_targets:\n";
  for (int i = 0; i < 60; ++i) {
    document += "  t" + std::to_string(100 + i) + ": 10.0.0.1\n";
  }
  document += "[\n";  // a syntax error ends the read before anything
  LogCapture capture;
  ReadReport report;
  EXPECT_FALSE(checkRelayConfiguration(ConnectionManager::createDryRun(),
                                       document, &report));
  EXPECT_EQ(std::vector<std::string>{"62:1 syntax"}, placesOf(report));
  document.resize(document.size() - 2);
  EXPECT_FALSE(checkRelayConfiguration(ConnectionManager::createDryRun(),
                                       document, &report));
  ASSERT_EQ(ReadReport::kMaxProblems, report.problems.size());
  EXPECT_EQ(10u, report.moreProblems);
  EXPECT_EQ(2, report.problems.front().position.line);
  EXPECT_EQ(51, report.problems.back().position.line);
}

TEST(ReadReportTest, ReloadPlacesItsRejection) {
  LogCapture capture;
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  RelayConfigurationConstPtr live = parseRelayConfiguration(
      manager,
      "relay_ports: {main: 127.0.0.1:0}\ntcp_targets: {db: "
      "127.0.0.1:1}\n");
  ASSERT_TRUE(live);
  ReadReport report;
  ReloadSummary summary;
  EXPECT_FALSE(reloadRelayConfiguration(
      live,
      "relay_ports: {main: 127.0.0.1:0}\n"
      "tcp_forwards:\n  - {from: 127.0.0.1:1, to: db@127.0.0.1:1, via: man}\n",
      &summary, &report));
  // The 'db@' target is one character longer than 'w@', so "man" starts at column 50.
  EXPECT_EQ(Fault::kUnknownRelayPort, report.fault);
  EXPECT_EQ(3, report.position.line);
  EXPECT_EQ(50, report.position.column);
  EXPECT_EQ("did you mean 'main'?", hintFor(report));
  // A reload that cannot run at all has no place.
  EXPECT_FALSE(
      reloadRelayConfiguration(nullptr, "host_name: a\n", &summary, &report));
  EXPECT_EQ(Fault::kInternal, report.fault);
  EXPECT_EQ(0, report.position.line);
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
