/*
 * Tests the text and JSON forms of check's diagnostics, both on rejections built by hand and on
 * text read through checkText on a dry-run manager. Hand-built results fix each field of a problem
 * (place, definition, note, hint, log lines), so a test can compare the exact output. Read results
 * show that the reader's own places and hints reach that output. JSON is compared as compact dumps
 * of ordered_json, so the order of keys and every null matter.
 */
#include "tools/diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace oxbow::relay::tool {
namespace {

using Fault = ReadReport::Fault;

// A record at severity 2 with a fixed source place; problemsText prints it as "W CHANNEL
// reader.cc:7] TEXT", as the text test expects.
oxbow::LogRecord record(const char* channel, const std::string& text) {
  return oxbow::LogRecord{2, channel, "reader.cc", "read", 7, text};
}

// `text` read as check reads it, on a dry-run manager.
ReadResult checked(const std::string& text) {
  ReadResult result;
  result.file = "relay.yaml";
  result.text = text;
  // Not strict, so warnings alone leave status at kAccepted; config is set only when the reader
  // accepts the text.
  checkText(&result, /*strict=*/false);
  return result;
}

// A rejection by hand: one fault at 2:4, reached through an alias defined
// at 1:4, with two lines, a note and a hint.
ReadResult aliasFault() {
  ReadResult result;
  result.file = "f.yaml";
  result.text = "a: &x 1\nb: *x\n";
  // Status, fault and problems are set by hand with no read, so config stays null as it would for
  // a rejection.
  result.status = kRejected;
  result.report.fault = Fault::kBadValue;
  ReadReport::Problem problem;
  problem.fault = Fault::kBadValue;
  problem.position = {2, 4};
  problem.definedAt = {1, 4};
  problem.note = "n";
  problem.hint = "h";
  problem.lines = {record("socket_address", "first"),
                   record("relay_engine", "second")};
  result.report.problems = {problem};
  return result;
}

TEST(DiagnosticsTest, JsonListsEachLineOfAFaultAtItsPlace) {
  ReadResult noLines = aliasFault();
  // With no log lines and no definition, JSON still gives the problem one entry at 2:4, with an
  // empty message, the hint and the note.
  noLines.report.problems[0].lines.clear();
  noLines.report.problems[0].definedAt = {};
  ReadResult parserPlace = aliasFault();
  // The parser's text repeats the place 2:4; the JSON message drops that prefix, as
  // withoutParserPlace does, and keeps "end of map not found".
  parserPlace.report.problems[0].lines = {
      record("relay_yaml",
             "yaml-cpp: error at line 2, column 4: end of map not found")};
  ReadResult more = noLines;
  // moreProblems reaches JSON as more_faults while the problems array stays as in noLines.
  more.report.moreProblems = 3;
  // A rejection outside the file (a reload that could not run): its log
  // lines, at the report's place.
  ReadResult outside;
  // No problems and no text: the read's records become the lines, under the file name but with
  // null line and column.
  outside.file = "<stdin>";
  outside.status = kRejected;
  outside.report.fault = Fault::kInternal;
  outside.records = {record("relay_yaml", "cannot reload")};

  // The expected array shared by noLines and more, whose listed problems are the same.
  const char* const kNoLinesProblems =
      R"([{"severity":"error","channel":"relay_yaml","message":"",)"
      R"("file":"f.yaml","line":2,"column":4,"hint":"h","note":"n",)"
      R"("defined_at":null}])";
  struct Case {
    const char* what;
    ReadResult result;
    const char* problems;  // the "problems" array, compact
    const char* rest;      // fault and more_faults
  } cases[] = {
      {"two lines: the last has the hint, the note and the definition",
       aliasFault(),
       R"([{"severity":"error","channel":"socket_address","message":"first",)"
       R"("file":"f.yaml","line":2,"column":4,"hint":null,"note":null,)"
       R"("defined_at":null},)"
       R"({"severity":"error","channel":"relay_engine","message":"second",)"
       R"("file":"f.yaml","line":2,"column":4,"hint":"h","note":"n",)"
       R"("defined_at":{"line":1,"column":4}}])",
       R"(["bad_value",0])"},
      {"a fault that logged nothing still has its place", noLines,
       kNoLinesProblems, R"(["bad_value",0])"},
      {"the parser's own place is not said twice", parserPlace,
       R"([{"severity":"error","channel":"relay_yaml",)"
       R"("message":"end of map not found","file":"f.yaml","line":2,)"
       R"("column":4,"hint":"h","note":"n","defined_at":{"line":1,"column":4}}])",
       R"(["bad_value",0])"},
      {"faults not listed are counted", more, kNoLinesProblems,
       R"(["bad_value",3])"},
      {"a rejection outside the file", outside,
       R"([{"severity":"error","channel":"relay_yaml",)"
       R"("message":"cannot reload","file":"<stdin>","line":null,)"
       R"("column":null,"hint":null,"note":null,"defined_at":null}])",
       R"(["internal",0])"},
  };
  // Every case is rejected, so each checks the verdict, exit status 1, null counts, the problems
  // array and the fault pair.
  for (const Case& c : cases) {
    const auto json = nlohmann::ordered_json::parse(checkJson(c.result));
    EXPECT_EQ(json["verdict"], "rejected") << c.what;
    EXPECT_EQ(json["exit_status"], kRejected) << c.what;
    EXPECT_EQ(json["counts"], nullptr) << c.what;
    EXPECT_EQ(json["problems"].dump(), c.problems) << c.what;
    // The fault and more_faults are packed into one array, so each case states both in one string
    // such as ["bad_value",3].
    EXPECT_EQ(
        nlohmann::ordered_json::array({json["fault"], json["more_faults"]})
            .dump(),
        c.rest)
        << c.what;
  }
}

TEST(DiagnosticsTest, JsonOfAnAcceptedFileCountsWhatItSetsUp) {
  ReadResult result = checked(
      "tcp_targets:\n  db: 127.0.0.1:1\nrelay_ports:\n  main: 127.0.0.1:0\n"
      "tcp_targets:\n  db: 127.0.0.1:2\n  web: 127.0.0.1:3\n");
  ASSERT_TRUE(result.config);
  // Two unlisted overridden keys add the placeless "and 2 more overridden keys" entry after the
  // listed warning.
  result.report.moreOverriddenKeys = 2;
  const auto json = nlohmann::ordered_json::parse(checkJson(result));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The top-level keys come in a fixed order, and an accepted file still carries a null fault and
  // a more_faults count.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "verdict", "exit_status", "fault",
                                      "counts", "problems", "more_faults"}));
  EXPECT_EQ(json["verdict"], "accepted");
  EXPECT_EQ(json["fault"], nullptr);
  EXPECT_EQ(json["counts"].dump(),
            R"({"relay_ports":1,"tcp_targets":2,"udp_targets":0,)"
            R"("thru_targets":0,"tcp_forwards":0,"udp_forwards":0,)"
            R"("management_interfaces":0})");
  EXPECT_EQ(
      json["problems"].dump(),
      R"([{"severity":"warning","channel":"relay_yaml",)"
      R"("message":"'tcp_targets' at line 1 is overridden by line 5",)"
      R"("file":"relay.yaml","line":1,"column":1,"hint":null,"note":null,)"
      R"("defined_at":null},)"
      R"({"severity":"warning","channel":"relay_yaml",)"
      R"("message":"and 2 more overridden keys","file":"relay.yaml",)"
      R"("line":null,"column":null,"hint":null,"note":null,)"
      R"("defined_at":null}])");
}

TEST(DiagnosticsTest, JsonReplacesBytesThatAreNotUtf8) {
  ReadResult result = aliasFault();
  // A lone byte that is not UTF-8 is replaced in the dump instead of making it fail.
  result.report.problems[0].lines = {record("relay_yaml", "caf\xe9")};
  const auto json = nlohmann::ordered_json::parse(checkJson(result));
  EXPECT_EQ(json["problems"][0]["message"], "caf\xef\xbf\xbd");
}

TEST(DiagnosticsTest, TextShowsEachFaultWithItsSourceLineNoteAndHint) {
  // Each log line gets the place in front, then the source line and caret follow once, after the
  // last line, then the definition note, the problem's note and its hint.
  EXPECT_EQ(problemsText(aliasFault()),
            "f.yaml:2:4: W socket_address reader.cc:7] first\n"
            "f.yaml:2:4: W relay_engine reader.cc:7] second\n"
            "    2 | b: *x\n"
            "      |    ^\n"
            "      = note: defined at 1:4\n"
            "      = note: n\n"
            "      = hint: h\n");
}

TEST(DiagnosticsTest, TextOfARealReadPlacesTheFault) {
  // "via: mian" names no relay port; the reader rejects it at the value and hints at the port that
  // does exist.
  const ReadResult result = checked(
      "relay_ports:\n  main: 127.0.0.1:0\ntcp_forwards:\n"
      "  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: mian}\n");
  ASSERT_FALSE(result.config);
  EXPECT_EQ(result.status, kRejected);
  const std::string text = problemsText(result);
  EXPECT_EQ(text.rfind("relay.yaml:4:49: ", 0), 0u) << text;
  // The caret line is the gutter plus 48 spaces, so the caret sits under column 49.
  const std::string excerptAndHint =
      "] Unknown relay port mian\n"
      "    4 |   - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: mian}\n"
      "      | " +
      std::string(48, ' ') +
      "^\n"
      "      = hint: did you mean 'main'?\n";
  EXPECT_NE(text.find(excerptAndHint), std::string::npos) << text;
}

}  // namespace
}  // namespace oxbow::relay::tool
