// The section readers (internal to the reader; defined in yaml_config.cc):
// a parsed document's root applied to the Reading's configuration, section
// by section.
//
// Functions only; a call works on one Reading, on its thread.

#ifndef RELAY_READER_SECTION_READERS_H_
#define RELAY_READER_SECTION_READERS_H_

#include "relay/document/yaml_document.h"
#include "relay/reader/yaml_reading.h"

namespace oxbow {
namespace relay {

// Applies a parsed root: a map, every section in key order.  False after
// the first fault (or, when every fault is wanted, when any was noted).
bool applyDocument(Reading& reading, const YamlNode& root);

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_READER_SECTION_READERS_H_
