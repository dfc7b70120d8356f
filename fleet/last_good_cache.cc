// The cache file: write, fsync, rename, fsync the directory.

#include "fleet/last_good_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace oxbow {
namespace relay {
namespace internal {
namespace {

// Start of every cache file's first line. readCache compares the first sizeof(kHeader) - 1 bytes
// against it and parses the JSON between it and the first newline.
constexpr char kHeader[] = "# relay-config etcd cache ";

// Reads errno for its text, so it must be called before any other call can change errno.
std::string failed(const std::string& step, const std::string& path) {
  return step + " '" + path + "': " + std::strerror(errno);
}

// Loops over short writes until every byte is out. EINTR retries; any other error, or a write of
// zero bytes, returns false with errno as write left it.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Directory to flush after the rename: "relay.cache" gives ".", "/relay.cache" gives "/",
// "/var/lib/relay.cache" gives "/var/lib".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads at most `limit` + 1 bytes of `fd` into *out.
bool readAll(int fd, size_t limit, std::string* out) {
  // Stops as soon as more than limit bytes are held, so the caller can tell an oversized file by
  // out->size() > limit without reading it all.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
    if (out->size() > limit) return true;
  }
}

}  // namespace

bool writeCache(const std::string& path, const CachedValue& value,
                std::string* error) {
  // Dumped with ensure_ascii on, so a key holding a quote or a newline is escaped and the header
  // stays on one line. Invalid UTF-8 is replaced instead of throwing.
  const nlohmann::json header = {{"key", value.key},
                                 {"revision", value.revision},
                                 {"applied", value.appliedTime}};
  const std::string contents =
      kHeader +
      header.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
      "\n" + value.text;
  const std::string temporary = path + ".tmp";
  // O_TRUNC makes a PATH.tmp left by an interrupted write start over instead of keeping its old
  // bytes.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = failed("cannot create", temporary);
    return false;
  }
  bool ok = writeAll(fd, contents);
  if (!ok) *error = failed("cannot write", temporary);
  // Flushed before the rename, so PATH never names data that is not yet on disk.
  if (ok && ::fsync(fd) != 0) {
    *error = failed("cannot flush", temporary);
    ok = false;
  }
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = failed("cannot rename to", path);
    ok = false;
  }
  // On any failure up to here PATH is untouched, and the temporary is removed even if it holds the
  // full new text.
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  const std::string directory = directoryOf(path);
  const int dirFd =
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reached only after the rename, so a false return here comes with PATH already holding the new
  // contents.
  if (dirFd < 0 || ::fsync(dirFd) != 0) {
    *error = failed("cannot flush the directory", directory);
    ok = false;
  }
  if (dirFd >= 0) ::close(dirFd);
  return ok;
}

bool readCache(const std::string& path, CachedValue* value, bool* missing,
               std::string* error) {
  *missing = false;
  error->clear();
  // O_NONBLOCK keeps open from blocking on a FIFO with no writer; the S_ISREG check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    *error = failed("cannot open", path);
    return false;
  }
  struct stat info;
  std::string contents;
  // The error text doubles as the failure flag. It was cleared above, and any branch that sets it
  // makes the function return false once the descriptor is closed.
  bool ok = ::fstat(fd, &info) == 0;
  if (ok && !S_ISREG(info.st_mode)) {
    *error = "'" + path + "' is not a regular file";
  } else if (!ok || !readAll(fd, kMaxCacheBytes, &contents)) {
    *error = failed("cannot read", path);
  }
  ::close(fd);
  if (!error->empty()) return false;
  const size_t lineEnd = contents.find('\n');
  const size_t headerLength = sizeof(kHeader) - 1;
  nlohmann::json header;
  // readAll stops once it holds more than kMaxCacheBytes, so a larger size here means the file
  // itself is too large.
  if (contents.size() > kMaxCacheBytes) {
    *error = "'" + path + "' is larger than a cache file may be";
    return false;
  }
  // With no newline or a different first line, header stays null. Parsing with exceptions off
  // yields a discarded value on bad JSON. Either way the check below refuses the file.
  if (lineEnd != std::string::npos &&
      contents.compare(0, headerLength, kHeader) == 0) {
    header = nlohmann::json::parse(
        contents.substr(headerLength, lineEnd - headerLength), nullptr, false);
  }
  // Only key and revision are required; an absent or non-string applied reads as empty.
  if (!header.is_object() || !header["key"].is_string() ||
      !header["revision"].is_number_integer()) {
    *error = "'" + path + "' is not a relay-config etcd cache file";
    return false;
  }
  value->key = header["key"].get<std::string>();
  value->revision = header["revision"].get<int64_t>();
  value->appliedTime =
      header["applied"].is_string() ? header["applied"].get<std::string>() : "";
  // lineEnd cannot be npos here, so this is everything after the header line, possibly empty.
  value->text = contents.substr(lineEnd + 1);
  return true;
}

}  // namespace internal
}  // namespace relay
}  // namespace oxbow
