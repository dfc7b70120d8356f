// How relay-config reads a configuration file or standard input.
#ifndef RELAY_TOOLS_FILE_INPUT_H_
#define RELAY_TOOLS_FILE_INPUT_H_

#include <string>

#include "tools/diagnostics.h"

namespace oxbow::relay::tool {

// Reads all of `path` ("-": standard input) into *text; false with a reason
// in *error.
bool readInput(const std::string& path, std::string* text, std::string* error);

// Reads `path` for a read into result->text and names it in result->file;
// false after the tool's line when it cannot.
bool readFile(const std::string& path, ReadResult* result);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_FILE_INPUT_H_
