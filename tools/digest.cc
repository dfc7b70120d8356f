/*
 * Hashes text with OpenSSL's one-shot EVP_Digest and SHA-256, writing each byte as two lower-case
 * hex digits; shortDigest keeps the first 12 digits and says "unavailable" when no hash was made.
 */
#include "tools/digest.h"

#include <openssl/evp.h>

namespace oxbow::relay::tool {

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string shortDigest(const std::string& text) {
  const std::string hex = sha256Hex(text);
  return hex.empty() ? "unavailable" : hex.substr(0, 12);
}

}  // namespace oxbow::relay::tool
