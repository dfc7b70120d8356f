// Fuzz target: the reader's two parsers against each other.
//
// Each input is read by libyaml alone and by yaml-cpp alone into the
// reader's tree, and by the reader as it runs (libyaml, then yaml-cpp for
// what libyaml rejects): the first document, then whether another follows.
// It aborts when
//   - libyaml accepts the input and yaml-cpp rejects it, or finds another
//     number of documents, or the two first trees differ (kinds, texts,
//     order, marks of every node but an empty one, the repeated keys they
//     drop), unless the input holds one of the differences docs/design.md
//     lists;
//   - the reader's own result is not libyaml's where libyaml accepts, or not
//     yaml-cpp's (the same tree or the same message) where it rejects.

#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/document/yaml_document.h"
#include "relay/document/yaml_text.h"

namespace {

using oxbow::relay::NodeType;
using oxbow::relay::YamlDocument;
using oxbow::relay::YamlDocumentReader;
using oxbow::relay::YamlNode;

// Nodes compared per input at most: aliases may expand a small input to
// millions.
constexpr size_t kMaxVisits = 200000;

// What one reader made of an input: the first document, then the rest.
struct Reading {
  bool firstRead = false;  // the first document (or none) was read
  bool found = false;      // there was a first document
  std::string error;       // why the first document was not read
  YamlDocument document;
  bool restRead = false;  // the question "another document?" was answered
  bool more = false;      // the answer
  std::string restError;

  bool accepted() const { return firstRead && restRead; }
};

void read(const std::string& text, YamlDocumentReader::Parsers parsers,
          Reading* reading) {
  std::istringstream in(text);
  YamlDocumentReader reader(in, parsers);
  try {
    reading->found = reader.readDocument(&reading->document);
    reading->firstRead = true;
  } catch (const YAML::ParserException& e) {
    reading->error = e.what();
    return;
  }
  if (!reading->found) {  // and so none after it
    reading->restRead = true;
    return;
  }
  try {
    reading->more = reader.skipDocument();
    reading->restRead = true;
  } catch (const YAML::ParserException& e) {
    reading->restError = e.what();
  }
}

std::string describe(const YamlNode& node) {
  std::string text;
  node.getScalar(&text);
  const YAML::Mark mark = node.mark();
  return std::string(oxbow::relay::nodeTypeName(node.type())) + " '" + text +
         "' at " + std::to_string(mark.pos) + " (" + std::to_string(mark.line) +
         ":" + std::to_string(mark.column) + ") size " +
         std::to_string(node.size());
}

bool sameNode(const YamlNode& a, const YamlNode& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  std::string textA, textB;
  if (a.getScalar(&textA) != b.getScalar(&textB) || textA != textB) {
    return false;
  }
  if (a.type() == NodeType::Null) return true;  // placed differently
  const YAML::Mark ma = a.mark(), mb = b.mark();
  return ma.pos == mb.pos && ma.line == mb.line && ma.column == mb.column;
}

// "" when the trees are equal, else where they first differ.
std::string compareTrees(const YamlDocument& a, const YamlDocument& b) {
  if (a.hasRoot() != b.hasRoot()) return "one tree is empty";
  if (!a.hasRoot()) return "";
  std::vector<std::pair<YamlNode, YamlNode>> stack{{a.root(), b.root()}};
  for (size_t visits = 0; !stack.empty() && visits < kMaxVisits; ++visits) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (!sameNode(x, y)) return describe(x) + " against " + describe(y);
    for (size_t i = x.size(); i-- > 0;) {
      if (x.type() == NodeType::Sequence) {
        stack.push_back({x.element(i), y.element(i)});
      } else {
        stack.push_back({x.value(i), y.value(i)});
        stack.push_back({x.key(i), y.key(i)});
      }
    }
  }
  // The repeated keys that each tree dropped.
  const auto overridesA = a.overriddenKeys(), overridesB = b.overriddenKeys();
  if (overridesA.size() != overridesB.size()) {
    return "the trees drop " + std::to_string(overridesA.size()) + " and " +
           std::to_string(overridesB.size()) + " repeated keys";
  }
  for (size_t i = 0; i < overridesA.size(); ++i) {
    const auto& x = overridesA[i];
    const auto& y = overridesB[i];
    if (!sameNode(x.overridden, y.overridden) || !sameNode(x.by, y.by)) {
      return "repeated key " + describe(x.overridden) + " against " +
             describe(y.overridden);
    }
  }
  return "";
}

// A CR not followed by LF: a line break to libyaml (YAML), content to
// yaml-cpp.
bool holdsLoneCr(const std::string& text) {
  for (size_t i = text.find('\r'); i != std::string::npos;
       i = text.find('\r', i + 1)) {
    if (i + 1 == text.size() || text[i + 1] != '\n') return true;
  }
  return false;
}

// What libyaml's own events show, as far as it parses the text.
struct LibyamlFacts {
  bool plainQuestionMark = false;  // a plain scalar holding '?'
  bool multiLineFlowMap = false;   // a flow mapping over several lines
  bool endsInQuestionMark = false;
  // A plain scalar with a tag or anchor at the root, or over several lines
  // in a block sequence.
  bool plainWithProperties = false;
  // An implicit key whose text up to its ':' is over 1024 bytes long (YAML
  // and libyaml allow 1024 characters; yaml-cpp counts bytes).
  bool longImplicitKey = false;
};

// The byte offset of character `index` of the UTF-8 `text`.
size_t byteOffset(const std::string& text, size_t index) {
  size_t bytes = 0;
  for (size_t characters = 0; characters < index && bytes < text.size();
       ++characters) {
    const unsigned char lead = static_cast<unsigned char>(text[bytes]);
    bytes += lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::min(bytes, text.size());
}

// Whether the scalar key of `e` reaches its ':' more than 1024 bytes after
// it starts.
bool isLongImplicitKey(const std::string& text, const yaml_event_t& e) {
  const size_t start = byteOffset(text, e.start_mark.index);
  size_t colon = byteOffset(text, e.end_mark.index);
  while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) {
    ++colon;
  }
  return colon < text.size() && text[colon] == ':' && colon - start > 1024;
}

LibyamlFacts libyamlFacts(const std::string& text) {
  LibyamlFacts facts;
  size_t last = text.find_last_not_of(" \t\r\n");
  facts.endsInQuestionMark = last != std::string::npos && text[last] == '?';
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return facts;
  yaml_parser_set_input_string(
      &parser, reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  const size_t kOther = SIZE_MAX, kBlockSequence = SIZE_MAX - 1;
  std::vector<size_t> open;  // per collection: a flow map's line, or kind
  // Per collection: -1 a sequence, else a map whose key (1) or value (0)
  // comes next.
  std::vector<int> keyNext;
  for (bool done = false; !done;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) break;
    const bool node = e.type == YAML_SCALAR_EVENT ||
                      e.type == YAML_ALIAS_EVENT ||
                      e.type == YAML_MAPPING_START_EVENT ||
                      e.type == YAML_SEQUENCE_START_EVENT;
    const bool isKey = node && !keyNext.empty() && keyNext.back() == 1;
    if (node && !keyNext.empty() && keyNext.back() >= 0) {
      keyNext.back() = 1 - keyNext.back();
    }
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        if (isKey && isLongImplicitKey(text, e)) facts.longImplicitKey = true;
        if (s.style == YAML_PLAIN_SCALAR_STYLE &&
            std::memchr(s.value, '?', s.length)) {
          facts.plainQuestionMark = true;
        }
        if (s.style == YAML_PLAIN_SCALAR_STYLE && (s.tag || s.anchor) &&
            (open.empty() || (open.back() == kBlockSequence &&
                              e.end_mark.line > e.start_mark.line))) {
          facts.plainWithProperties = true;
        }
        break;
      }
      case YAML_MAPPING_START_EVENT:
        open.push_back(e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                           ? e.start_mark.line
                           : kOther);
        keyNext.push_back(1);
        break;
      case YAML_SEQUENCE_START_EVENT:
        open.push_back(e.data.sequence_start.style == YAML_BLOCK_SEQUENCE_STYLE
                           ? kBlockSequence
                           : kOther);
        keyNext.push_back(-1);
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        if (open.back() < kBlockSequence && open.back() != e.end_mark.line) {
          facts.multiLineFlowMap = true;
        }
        open.pop_back();
        keyNext.pop_back();
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&e);
  }
  yaml_parser_delete(&parser);
  return facts;
}

// The differences docs/design.md lists, where libyaml's reading stands.
bool holdsKnownDifference(const std::string& input, const Reading& yamlCpp) {
  std::string text;
  try {
    std::istringstream in(input);
    text = oxbow::relay::loadYamlText(in);
  } catch (const YAML::ParserException&) {
    return false;
  }
  // yaml-cpp ends a plain scalar with a tag or anchor at its first line
  // when it is the root (reading what follows as another document) or in a
  // block sequence (refusing the rest).
  const LibyamlFacts facts = libyamlFacts(text);
  if (holdsLoneCr(text) || facts.plainWithProperties) return true;
  // Valid YAML that yaml-cpp refuses: '?' in a plain scalar ("a?b") or
  // ending the input, an entry of a flow mapping over lines ("{a\n}").
  const bool yamlCppRejects = !yamlCpp.firstRead || !yamlCpp.restRead;
  return yamlCppRejects && (facts.plainQuestionMark || facts.multiLineFlowMap ||
                            facts.endsInQuestionMark || facts.longImplicitKey);
}

[[noreturn]] void fail(const std::string& text, const std::string& what) {
  std::fprintf(stderr, "%s\ninput (%zu bytes):\n%s\n", what.c_str(),
               text.size(), text.c_str());
  std::abort();
}

// "" when both readings of the first document agree.
std::string compareFirst(const Reading& a, const Reading& b) {
  if (a.firstRead != b.firstRead) {
    return a.firstRead ? "the second rejects: " + b.error
                       : "the first rejects: " + a.error;
  }
  if (!a.firstRead) {
    return a.error == b.error ? "" : "messages: " + a.error + " / " + b.error;
  }
  return compareTrees(a.document, b.document);
}

// "" when both readings of what follows the first document agree.
std::string compareRest(const Reading& a, const Reading& b) {
  if (a.restRead != b.restRead) {
    return a.restRead ? "the second rejects the rest: " + b.restError
                      : "the first rejects the rest: " + a.restError;
  }
  if (a.more != b.more) return "one more document in one reading";
  return a.restError == b.restError
             ? ""
             : "messages: " + a.restError + " / " + b.restError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Reading libyaml, yamlCpp, reader;
  read(text, YamlDocumentReader::Parsers::kLibyamlOnly, &libyaml);
  read(text, YamlDocumentReader::Parsers::kYamlCppOnly, &yamlCpp);
  read(text, YamlDocumentReader::Parsers::kLibyamlThenYamlCpp, &reader);

  if (libyaml.accepted()) {
    std::string difference = compareFirst(libyaml, yamlCpp);
    if (difference.empty() && libyaml.found) {
      difference = compareRest(libyaml, yamlCpp);
      // Another document to libyaml, an error to yaml-cpp: rejected either
      // way.
      if (libyaml.more && !yamlCpp.restRead) difference.clear();
    }
    if (!difference.empty() && !holdsKnownDifference(text, yamlCpp)) {
      fail(text, "libyaml and yaml-cpp differ: " + difference);
    }
  }
  // The reader: libyaml's reading as far as libyaml goes, then yaml-cpp's.
  const Reading& first = libyaml.firstRead ? libyaml : yamlCpp;
  std::string difference = compareFirst(first, reader);
  if (difference.empty() && reader.found) {
    const Reading* rest = &yamlCpp;
    if (libyaml.firstRead && libyaml.restRead) rest = &libyaml;
    if (rest == &yamlCpp && !yamlCpp.firstRead) {
      // yaml-cpp, taking over, rejects the first document again.
      difference =
          reader.restError == yamlCpp.error
              ? ""
              : "messages: " + reader.restError + " / " + yamlCpp.error;
    } else {
      difference = compareRest(*rest, reader);
    }
  }
  if (!difference.empty()) fail(text, "the reader differs: " + difference);
  return 0;
}
