// Status documents for tests: a configuration's status document without the
// lines that say when it was made, so that two documents of one
// configuration compare equal.  For tests only: part of no installed
// library.  Thread-safety: as RelayConfiguration::yamlStatus.

#ifndef RELAY_TESTING_STATUS_H_
#define RELAY_TESTING_STATUS_H_

#include <string>

#include "relay/relay_configuration.h"

namespace oxbow {
namespace testing {

// `document` without its "query_..." lines (the query's start and time).
std::string withoutQueryTimes(const std::string& document);

// The status document of `config`, without its query times.
std::string statusOf(const relay::RelayConfigurationConstPtr& config);

}  // namespace testing
}  // namespace oxbow

#endif  // RELAY_TESTING_STATUS_H_
