#include "tools/file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace oxbow::relay::tool {

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

void Interrupt::raise() {
  {
    MutexLock lock(&mutex_);
    raised_ = true;
  }
  changed_.notifyAll();
}

bool Interrupt::raised() const {
  MutexLock lock(&mutex_);
  return raised_;
}

bool Interrupt::sleepFor(std::chrono::milliseconds duration) const {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  MutexLock lock(&mutex_);
  while (!raised_) {
    if (!changed_.waitUntil(&mutex_, deadline)) return !raised_;
  }
  return false;
}

std::string sizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f %s",
                value == static_cast<uint64_t>(value) ? 0 : 1, value,
                kUnits[unit]);
  return text;
}

namespace {

// Between two looks at a file that changed while it was read, at least this
// long.
constexpr std::chrono::milliseconds kMinRetryPause{50};
// Reads are this large; an interrupt is looked at after each.
constexpr size_t kChunkBytes = 1 << 20;

// What is compared before and after a read: the file's identity, size and
// modification time.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What a file that is not regular is, for the line that refuses it.
std::string notRegular(mode_t mode) {
  const char* kind = "a special file";
  if (S_ISDIR(mode)) kind = "a directory";
  if (S_ISFIFO(mode)) kind = "a FIFO";
  if (S_ISCHR(mode)) kind = "a character device";
  if (S_ISBLK(mode)) kind = "a block device";
  if (S_ISSOCK(mode)) kind = "a socket";
  return std::string("it is ") + kind + ", not a regular file";
}

std::string tooLarge(uint64_t maxBytes) {
  return "it is larger than " + sizeText(maxBytes) +
         ", the limit that --max-file-size sets";
}

// How long ago the file was last modified (negative for a time ahead of
// the clock).
std::chrono::milliseconds ageOf(const struct stat& state) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nanos =
      (static_cast<int64_t>(now.tv_sec) - state.st_mtim.tv_sec) * 1000000000 +
      (now.tv_nsec - state.st_mtim.tv_nsec);
  return std::chrono::milliseconds(nanos / 1000000);
}

// Reads `fd` to its end into *text, refusing more than maxBytes; false with
// *error on a read error, an interrupt or too much.
bool readAll(int fd, uint64_t maxBytes, const Interrupt* interrupt,
             std::string* text, std::string* error) {
  for (;;) {
    if (interrupt && interrupt->raised()) {
      *error = "interrupted";
      return false;
    }
    const size_t start = text->size();
    const uint64_t room = maxBytes - std::min<uint64_t>(start, maxBytes) + 1;
    text->resize(start + std::min<uint64_t>(kChunkBytes, room));
    const ssize_t n = read(fd, &(*text)[start], text->size() - start);
    if (n < 0 && errno == EINTR) {
      text->resize(start);
      continue;
    }
    text->resize(start + std::max<ssize_t>(n, 0));
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (text->size() > maxBytes) {
      *error = tooLarge(maxBytes);
      return false;
    }
    if (n == 0) return true;
  }
}

enum class Look { kRead, kFailed, kAgain };

// One look at `path`: read it, or fail, or say how long to wait before the
// next look (*wait).
Look lookAt(const std::string& path, const FileReadOptions& options,
            const Interrupt* interrupt, std::string* text, std::string* error,
            std::chrono::milliseconds* wait) {
  Descriptor file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat before;
  if (file.get() < 0 || fstat(file.get(), &before) != 0) {
    *error = std::strerror(errno);
    return Look::kFailed;
  }
  if (!S_ISREG(before.st_mode)) {
    *error = notRegular(before.st_mode);
    return Look::kFailed;
  }
  if (static_cast<uint64_t>(before.st_size) > options.maxBytes) {
    *error = tooLarge(options.maxBytes);
    return Look::kFailed;
  }
  const std::chrono::milliseconds age = ageOf(before);
  if (age >= std::chrono::milliseconds(0) && age < options.settle) {
    *wait = options.settle - age;
    return Look::kAgain;
  }
  text->reserve(static_cast<size_t>(before.st_size));
  if (!readAll(file.get(), options.maxBytes, interrupt, text, error)) {
    return Look::kFailed;
  }
  // The path may name another file by now (renamed into place).
  struct stat after;
  struct stat named;
  if (fstat(file.get(), &after) == 0 && stat(path.c_str(), &named) == 0 &&
      sameFile(before, after) && sameFile(before, named) &&
      text->size() == static_cast<uint64_t>(before.st_size)) {
    return Look::kRead;
  }
  *wait = std::max(options.settle, kMinRetryPause);
  return Look::kAgain;
}

// Waits `duration`; false when interrupted.
bool pause(const Interrupt* interrupt, std::chrono::milliseconds duration) {
  if (interrupt) return interrupt->sleepFor(duration);
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace

bool readInput(const std::string& path, const FileReadOptions& options,
               const Interrupt* interrupt, std::string* text,
               std::string* error) {
  if (path == "-") {
    return readAll(STDIN_FILENO, options.maxBytes, interrupt, text, error);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int tries = 1;; ++tries) {
    text->clear();
    std::chrono::milliseconds wait{0};
    const Look look = lookAt(path, options, interrupt, text, error, &wait);
    if (look != Look::kAgain) return look == Look::kRead;
    if (tries == kMaxFileReadTries) break;
    if (!pause(interrupt, wait)) {
      *error = "interrupted";
      return false;
    }
  }
  text->clear();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.1f", took.count());
  *error = "it kept changing while it was read (" +
           std::to_string(kMaxFileReadTries) + " tries in " + seconds +
           " s); write the new file beside it and rename it into place";
  return false;
}

bool readFile(const std::string& path, const FileReadOptions& options,
              ReadResult* result, const Interrupt* interrupt) {
  result->file = placeName(path);
  std::string error;
  if (readInput(path, options, interrupt, &result->text, &error)) return true;
  if (interrupt && interrupt->raised()) return false;
  std::cerr << "relay-config: cannot read " << nameOf(path) << ": " << error
            << std::endl;
  return false;
}

}  // namespace oxbow::relay::tool
