/*
 * Removes every line that starts with "\"query_" from a status document; statusOf gets a
 * configuration's document through yamlStatus and strips it the same way.
 */
#include "relay/testing/status.h"

namespace oxbow {
namespace testing {

std::string withoutQueryTimes(const std::string& document) {
  std::string kept;
  size_t begin = 0;
  while (begin < document.size()) {
    size_t end = document.find('\n', begin);
    if (end == std::string::npos) end = document.size();
    if (document.compare(begin, 7, "\"query_") != 0) {
      // Each kept line ends in '\n', so "a\n\"query_x\": 1" gives "a\n", and a last line that had
      // none gains one.
      kept.append(document, begin, end - begin).push_back('\n');
    }
    begin = end + 1;
  }
  return kept;
}

std::string statusOf(const relay::RelayConfigurationConstPtr& config) {
  std::string document;
  config->yamlStatus(&document);
  return withoutQueryTimes(document);
}

}  // namespace testing
}  // namespace oxbow
