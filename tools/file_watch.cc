#include "tools/file_watch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "tools/diagnostics.h"

namespace oxbow::relay::tool {
namespace {

// Whatever can replace, rewrite or remove a name in a directory, or the
// directory itself.
constexpr uint32_t kDirectoryEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// While the file's directory is missing, the looks for it start this far
// apart and double up to the most.
constexpr std::chrono::milliseconds kFirstLookPause{50};
constexpr std::chrono::milliseconds kMostLookPause{1000};

// The directory part of `path` ("." for a bare name) and its last name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The names in the directories that lead to `path`: its own name, the
// first component of a relative symlink's target (a ConfigMap's `..data`),
// and the file it resolves to in its own directory.
std::map<std::string, std::set<std::string>> namesLeadingTo(
    const std::string& path) {
  std::map<std::string, std::set<std::string>> names;
  const auto [directory, name] = splitPath(path);
  names[directory].insert(name);
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
  if (length > 0 && target[0] != '/') {
    const std::string link(target, static_cast<size_t>(length));
    names[directory].insert(link.substr(0, link.find('/')));
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) {
    const auto [realDirectory, realName] = splitPath(resolved);
    names[realDirectory].insert(realName);
  }
  return names;
}

}  // namespace

std::unique_ptr<FileWatch> FileWatch::create(const std::string& path,
                                             std::chrono::milliseconds settle,
                                             std::string* error) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    *error = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<FileWatch> watch(new FileWatch(fd, path, settle));
  if (!watch->watchPath()) {
    *error =
        "cannot watch the directory of '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  return watch;
}

FileWatch::~FileWatch() { close(fd_); }

bool FileWatch::watchPath() {
  const std::string ownDirectory = splitPath(path_).first;
  std::map<int, std::set<std::string>> names;
  int ownError = 0;
  for (const auto& [directory, inDirectory] : namesLeadingTo(path_)) {
    const int wd = inotify_add_watch(fd_, directory.c_str(),
                                     kDirectoryEvents | IN_ONLYDIR);
    if (wd >= 0) {
      names[wd].insert(inDirectory.begin(), inDirectory.end());
    } else if (directory == ownDirectory) {
      ownError = errno;
    }
  }
  for (const auto& [wd, unused] : names_) {
    if (names.count(wd) == 0) inotify_rm_watch(fd_, wd);
  }
  names_ = std::move(names);
  errno = ownError;
  return ownError == 0;
}

void FileWatch::watchAgain() {
  const auto now = std::chrono::steady_clock::now();
  if (watchPath()) {
    if (lookAgain_) {
      std::cerr << "relay-config: --watch: the directory of " << nameOf(path_)
                << " is back; watching it again" << std::endl;
      // What it holds now is new to the reader.
      changed_ = now;
    }
    lookAgain_.reset();
    return;
  }
  if (!lookAgain_) {
    std::cerr << "relay-config: --watch: cannot watch the directory of "
              << nameOf(path_) << ": " << std::strerror(errno)
              << "; looking for it again until it is back (SIGHUP "
                 "still reloads)"
              << std::endl;
    lookPause_ = kFirstLookPause;
  } else {
    lookPause_ = std::min(lookPause_ * 2, kMostLookPause);
  }
  lookAgain_ = now + lookPause_;
}

void FileWatch::takeEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  bool changed = false;
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto names = names_.find(event->wd);
      // An event about a watched directory itself, or lost events, count
      // too.
      changed = changed || (event->mask & IN_Q_OVERFLOW) != 0 ||
                (names != names_.end() &&
                 (event->len == 0 || names->second.count(event->name) != 0));
    }
  }
  if (!changed) return;
  changed_ = std::chrono::steady_clock::now();
  watchAgain();
}

int FileWatch::pollTimeout() const {
  std::optional<std::chrono::steady_clock::time_point> due = lookAgain_;
  if (changed_ && (!due || *changed_ + settle_ < *due)) {
    due = *changed_ + settle_;
  }
  if (!due) return -1;
  // Rounded up, so that the poll does not wake just before the time.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      *due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

bool FileWatch::takeSettledChange() {
  if (lookAgain_ && std::chrono::steady_clock::now() >= *lookAgain_) {
    watchAgain();
  }
  if (!changed_ || std::chrono::steady_clock::now() < *changed_ + settle_) {
    return false;
  }
  changed_.reset();
  return true;
}

}  // namespace oxbow::relay::tool
