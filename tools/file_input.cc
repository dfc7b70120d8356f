#include "tools/file_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace oxbow::relay::tool {

bool readInput(const std::string& path, std::string* text, std::string* error) {
  FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text->append(buffer, n);
  }
  bool failed = std::ferror(file) != 0;
  int readErrno = errno;
  if (file != stdin) std::fclose(file);
  if (failed) *error = std::strerror(readErrno);
  return !failed;
}

bool readFile(const std::string& path, ReadResult* result) {
  result->file = placeName(path);
  std::string error;
  if (readInput(path, &result->text, &error)) return true;
  std::cerr << "relay-config: cannot read " << nameOf(path) << ": " << error
            << std::endl;
  return false;
}

}  // namespace oxbow::relay::tool
