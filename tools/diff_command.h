// relay-config diff: what a reload from one file to another would add,
// change and remove, by kind and name, and what a single reload cannot do.
// Both files are read as check reads them (a dry run: nothing is bound).
// Used on the tool's one thread.
#ifndef RELAY_TOOLS_DIFF_COMMAND_H_
#define RELAY_TOOLS_DIFF_COMMAND_H_

#include <string>

#include "tools/file_input.h"

namespace oxbow::relay::tool {

// Compares `oldPath` with `newPath` (either may be "-", not both; read as
// `options` say) and
// prints the difference, as text or (`json`) as one JSON object on standard
// output; the exit status: 0 no difference, 1 a difference, 2 an error (a
// file unreadable or rejected, shown as check shows it).
int runDiff(const std::string& oldPath, const std::string& newPath,
            const FileReadOptions& options, bool json);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_DIFF_COMMAND_H_
