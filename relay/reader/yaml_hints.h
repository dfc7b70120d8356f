// What the reader can tell the operator about the common mistakes in a
// configuration file, from the text around a syntax error or from the tree
// (internal to the reader): an IPv6 address left unquoted, a key without
// its ':' or the space after it, a tab used for indentation, and a bracket
// or quote that is not closed (placed at its opening).  Heuristics: a hint
// is offered only where the text plainly shows the mistake.  Functions
// only; thread-safe.

#ifndef RELAY_YAML_HINTS_H_
#define RELAY_YAML_HINTS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "relay/document/yaml_document.h"

namespace oxbow {
namespace relay {

// Advice on a syntax error: where the operator should look, and what to
// change.
struct SyntaxAdvice {
  size_t offset = std::string_view::npos;  // a better place, or npos
  std::string hint;                        // "" for none
};

// The advice on the syntax error `message` at byte `errorOffset` of `text`.
SyntaxAdvice adviseOnSyntaxError(std::string_view text, size_t errorOffset,
                                 std::string_view message);

// For a node that should be text but is a map of one entry `[v6]: port`
// (or a list of one such map): an IPv6 address with its port read as YAML;
// else "".
std::string unquotedIpv6Hint(const YamlNode& node);

// For a key that has no value but holds one ("redis 10.0.0.1:80", or
// "redis:10.0.0.1:80"): how to write it; else "".
std::string missingColonHint(const std::string& key);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_YAML_HINTS_H_
