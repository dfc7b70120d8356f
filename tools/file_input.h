// How relay-config reads a configuration file or standard input.
//
// A file is read only as it really stands once written: it is opened
// without blocking and must be a regular file (after links are followed:
// a FIFO would block, a device may never end; standard input is "-"); it is
// refused beyond a size bound; a file modified within the settle time is read
// once it has been quiet that long; and its identity (device, inode), size and
// modification time are taken before and after the read, which is repeated (a
// bounded number of times) when they differ.  So a file caught while it is
// being written is waited for, not taken as it stands.
//
// Thread-safety: the functions may run on any thread; an Interrupt may be
// raised from any thread.
#ifndef RELAY_TOOLS_FILE_INPUT_H_
#define RELAY_TOOLS_FILE_INPUT_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/common/mutex.h"
#include "tools/diagnostics.h"

namespace oxbow::relay::tool {

// Closes a file descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

// Lets one thread cut short another's waits and reads: the signal loop
// raises it to abandon a reload under way.
class Interrupt {
 public:
  void raise();
  bool raised() const;
  // Sleeps for `duration` unless raised meanwhile; false when raised.
  bool sleepFor(std::chrono::milliseconds duration) const;

 private:
  mutable Mutex mutex_;
  mutable CondVar changed_;
  bool raised_ GUARDED_BY(mutex_) = false;
};

struct FileReadOptions {
  // Larger files (and longer input) are refused.
  uint64_t maxBytes = uint64_t{256} << 20;
  // A file modified less than this long ago is read once it has been quiet
  // for this long; 0 reads it at once (its identity is still compared).
  std::chrono::milliseconds settle{200};
};

// How many times a file is looked at before it is given up as still being
// written.
constexpr int kMaxFileReadTries = 10;

// Reads all of `path` ("-": standard input) into *text as the options say;
// false with the reason in *error ("it is a FIFO, not a regular file", an
// errno text, ...), also when `interrupt` (if given) was raised.
bool readInput(const std::string& path, const FileReadOptions& options,
               const Interrupt* interrupt, std::string* text,
               std::string* error);

// Reads `path` for a read into result->text and names it in result->file;
// false after the tool's line when it cannot (no line when `interrupt`, if
// given, was raised).
bool readFile(const std::string& path, const FileReadOptions& options,
              ReadResult* result, const Interrupt* interrupt = nullptr);

// The tool's text for a size: "256 MiB", "1.5 KiB", "12 bytes".
std::string sizeText(uint64_t bytes);

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_FILE_INPUT_H_
