// The two parsers that turn the reader's input text into tree events
// (internal to the reader; YamlDocumentReader drives them).
//
// LibyamlParser and YamlCppParser each read the text (yaml_text.h) one
// document at a time into a YamlDocumentBuilder and apply the tree's rules
// (yaml_document.h) the same way, so that both give the same tree for a
// document both accept.  Nodes are placed by their byte offset in the text.
//
// Ownership: a parser refers to the caller's text, which must outlive it,
// and writes into the caller's builder.  Single-threaded.

#ifndef RELAY_YAML_PARSERS_H_
#define RELAY_YAML_PARSERS_H_

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/document/yaml_tree_builder.h"

namespace oxbow {
namespace relay {

// libyaml's event parser.
class LibyamlParser {
 public:
  explicit LibyamlParser(std::string_view text);
  ~LibyamlParser();
  LibyamlParser(const LibyamlParser&) = delete;
  LibyamlParser& operator=(const LibyamlParser&) = delete;

  // Parses the next document into *builder, or throws it away when builder
  // is null (the depth limit still holds); false when there is none.  The
  // token after the document's root belongs to it: an error there is its
  // own, one past a "..." the next document's.
  // Throws YAML::ParserException for what libyaml rejects (its own words),
  // a node deeper than YamlDocument::kMaxDepth, an undefined alias and the
  // builder's refusals; and for what the two parsers read differently
  // (docs/design.md), which is left to yaml-cpp, the reader before libyaml
  // came.
  bool next(YamlDocumentBuilder* builder);
  // True once the input is known to hold no further document (nor error):
  // the text is no longer read.
  bool atEnd() const { return ended_ && !lookAheadError_; }
  // Where the document that next() last found starts: its "---", or its
  // first token.
  const YAML::Mark& documentStart() const { return documentStart_; }

 private:
  class Marks;
  class Event;

  void pull(Event* event);
  void lookAhead();
  void noteNextStart(const yaml_event_t& event);
  [[noreturn]] void throwError();
  [[noreturn]] void leaveToYamlCpp(const yaml_mark_t& mark, const char* what);
  bool handle(const yaml_event_t& event, YamlDocumentBuilder* builder);
  void checkNode(const yaml_event_t& event, const unsigned char* anchor,
                 const unsigned char* tag);
  void checkProperties(const yaml_mark_t& start, size_t pos,
                       const unsigned char* anchor);
  void checkScalar(const yaml_event_t& event, std::string_view value,
                   bool isNull);
  uint32_t defineAnchor(const unsigned char* name);

  struct Open {
    bool flow;
    size_t blockSequenceColumn;  // in bytes; SIZE_MAX unless a block sequence
  };

  std::string_view text_;
  yaml_parser_t parser_;
  std::unique_ptr<Marks> marks_;
  size_t leftToYamlCpp_;  // where the text holds NEL, LS, PS or BOM, or npos
  bool ended_ = false;    // the stream's end was read
  bool nextStarted_ = false;  // the next document's start was read
  bool explicitEnd_ = false;  // the last document ended in "..."
  YAML::Mark nextStart_ = YAML::Mark::null_mark();  // where it starts
  YAML::Mark documentStart_ = YAML::Mark::null_mark();
  std::unique_ptr<YAML::ParserException> lookAheadError_;
  std::unordered_map<std::string, uint32_t> anchors_;  // of this document
  uint32_t anchorCount_ = 0;
  std::vector<Open> open_;  // the open containers, innermost last
  size_t flowDepth_ = 0;    // open flow containers
};

// yaml-cpp's event parser, with the tree's rules where yaml-cpp's own
// differ: its Null words and empty tagged nodes, its unterminated quoted
// scalars and its \N and \_ escapes.
class YamlCppParser {
 public:
  explicit YamlCppParser(std::string_view text);
  ~YamlCppParser();
  YamlCppParser(const YamlCppParser&) = delete;
  YamlCppParser& operator=(const YamlCppParser&) = delete;

  // As LibyamlParser::next, with yaml-cpp's errors.  yaml-cpp reads the
  // token after the root, and may read past a "..." there and fail on what
  // follows it; with `holdLateError` such an error belongs to the next
  // document and is thrown when that one is asked for.
  bool next(YamlDocumentBuilder* builder, bool holdLateError);
  // As LibyamlParser::documentStart.
  const YAML::Mark& documentStart() const { return documentStart_; }

 private:
  class TextBuffer : public std::streambuf {
   public:
    explicit TextBuffer(std::string_view text);
  };

  std::string_view text_;
  TextBuffer buffer_;
  std::istream stream_;
  YAML::Parser parser_;
  std::unique_ptr<YAML::ParserException> pending_;
  YAML::Mark documentStart_ = YAML::Mark::null_mark();
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_PARSERS_H_
