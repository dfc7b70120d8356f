// The digest that relay-config shows for the text of a configuration, so
// that an operator can tell which version of a file a node runs.
#ifndef RELAY_TOOLS_DIGEST_H_
#define RELAY_TOOLS_DIGEST_H_

#include <string>

namespace oxbow::relay::tool {

// The SHA-256 of `text`, in lower-case hex (64 digits); "" when OpenSSL
// cannot make one.
std::string sha256Hex(const std::string& text);

// The first 12 hex digits of the SHA-256, as the tool's lines show it.
std::string shortDigest(const std::string& text);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_DIGEST_H_
