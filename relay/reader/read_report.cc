// The read report's words: the names of the faults, the override lines and
// the hints that go with a fault, and the overridden keys a document holds.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/common/strings.h"
#include "relay/document/yaml_document.h"
#include "relay/reader/yaml_reading.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {

namespace {

using Fault = ReadReport::Fault;

// A text of the file as a line shows it: whole, and safe for a terminal.
std::string shown(const std::string& text) { return printableText(text); }

}  // namespace

// The first keys that the document's maps repeat, in document order, and
// how many more there are: a document of many repeats costs little more
// than one without.
void noteOverriddenKeys(const YamlDocument& document, ReadReport* report) {
  std::vector<YamlDocument::Override> all = document.overriddenKeys();
  const size_t listed = std::min(all.size(), ReadReport::kMaxOverriddenKeys);
  std::partial_sort(
      all.begin(), all.begin() + listed, all.end(),
      [](const YamlDocument::Override& a, const YamlDocument::Override& b) {
        return a.overridden.offset() < b.overridden.offset();
      });
  for (size_t i = 0; i < listed; ++i) {
    std::string key;
    all[i].overridden.getScalar(&key);
    report->overriddenKeys.push_back({key, positionOf(all[i].overridden.mark()),
                                      positionOf(all[i].by.mark())});
  }
  report->moreOverriddenKeys = all.size() - listed;
}

const char* faultName(ReadReport::Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kSyntax:
      return "syntax";
    case Fault::kDocument:
      return "document";
    case Fault::kUnknownKey:
      return "unknown_key";
    case Fault::kUnknownRelayPort:
      return "unknown_relay_port";
    case Fault::kMissingKey:
      return "missing_key";
    case Fault::kWrongType:
      return "wrong_type";
    case Fault::kBadValue:
      return "bad_value";
    case Fault::kRefused:
      return "refused";
    case Fault::kInternal:
      return "internal";
  }
  return "internal";
}

std::string describeOverride(const ReadReport::OverriddenKey& key) {
  std::string text = "'" + shown(key.key) + "' at line " +
                     std::to_string(key.overridden.line) +
                     " is overridden by line " + std::to_string(key.by.line);
  // On one line, the line alone does not tell which key wins.
  if (key.by.line == key.overridden.line) {
    text += ", column " + std::to_string(key.by.column);
  }
  return text;
}

namespace {

// A list of candidates shows this many, then how many more there are.
constexpr size_t kMaxListedCandidates = 20;

// "'a', 'b' or 'c'" (joiner " or ") / "'a', 'b', 'c'" (joiner ", ").
std::string quotedList(const std::vector<std::string>& words,
                       const char* lastJoiner) {
  std::string out;
  const size_t listed = std::min(words.size(), kMaxListedCandidates);
  for (size_t i = 0; i < listed; ++i) {
    if (i > 0)
      out += i + 1 == listed && listed == words.size() ? lastJoiner : ", ";
    out += "'" + shown(words[i]) + "'";
  }
  if (listed < words.size()) {
    out += " and " + std::to_string(words.size() - listed) + " more";
  }
  return out;
}

// The hint for a fault of `key` among `candidates`.
std::string hintFor(Fault fault, const std::string& key,
                    const std::vector<std::string>& candidates) {
  const bool port = fault == Fault::kUnknownRelayPort;
  if (!port && fault != Fault::kUnknownKey) return "";
  const std::vector<std::string> closest = oxbow::closestWords(key, candidates);
  if (!closest.empty()) {
    return "did you mean " + quotedList(closest, " or ") + "?";
  }
  if (candidates.empty()) {
    return port ? "the file defines no relay port" : "";
  }
  return (port ? "defined relay ports: " : "valid keys: ") +
         quotedList(candidates, ", ");
}

}  // namespace

std::string hintFor(const ReadReport& report) {
  if (!report.hint.empty()) return report.hint;
  return hintFor(report.fault, report.key, report.candidates);
}

std::string hintFor(const ReadReport::Problem& problem) {
  if (!problem.hint.empty()) return problem.hint;
  return hintFor(problem.fault, problem.key, problem.candidates);
}

}  // namespace relay
}  // namespace oxbow
