// FileWatch: tells serve --watch when its configuration file has changed
// and then been quiet for the settle time.
//
// inotify watches the directory that names the file, not the file itself,
// so that every way of replacing it is seen: a new file renamed into place,
// an editor's save (a rename, or a write in place), a Kubernetes ConfigMap's
// swap of its `..data` symlink (when the path is a symlink, the first
// component of its target is watched in the same directory), and a write in
// place through a symlink (the directory of the file it resolves to is
// watched too).  Events for other names are ignored; the watched names are
// worked out again after every change.  A change says only that the file
// may differ: the reader compares the text itself.
//
// When the file's directory itself goes (deleted, or renamed away to make
// room for a new one), its watch ends with it: the directory is looked for
// again, after a pause that grows to a second while it is missing (one line
// says so), and once it is back the file counts as changed.
//
// Thread-safety: one thread (serve's loop) uses it.
#ifndef RELAY_TOOLS_FILE_WATCH_H_
#define RELAY_TOOLS_FILE_WATCH_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace oxbow::relay::tool {

class FileWatch {
 public:
  // Watches `path`; empty, with the reason in *error, when it cannot.
  static std::unique_ptr<FileWatch> create(const std::string& path,
                                           std::chrono::milliseconds settle,
                                           std::string* error);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Readable when events wait.
  int fd() const { return fd_; }
  // Takes the waiting events; one about the file starts the settle time
  // again.
  void takeEvents();
  // How long a poll may wait for the settle time to run out or the next
  // look for a missing directory: 0 and up, or -1 when neither waits.
  int pollTimeout() const;
  // True, once, when a change has been quiet for the settle time.  Looks
  // for a missing directory when that is due.
  bool takeSettledChange();

 private:
  FileWatch(int fd, const std::string& path, std::chrono::milliseconds settle)
      : fd_(fd), path_(path), settle_(settle) {}
  // Watches the directories and names that lead to the file now; false
  // (errno set) when the file's own directory cannot be watched.
  bool watchPath();
  // watchPath, and the looks for the file's directory while it is missing.
  void watchAgain();

  const int fd_;
  const std::string path_;
  const std::chrono::milliseconds settle_;
  std::map<int, std::set<std::string>> names_;  // by watch descriptor
  // When the last change was seen, while one waits.
  std::optional<std::chrono::steady_clock::time_point> changed_;
  // While the file's directory is missing: when to look for it next, and
  // the pause before the look after that.
  std::optional<std::chrono::steady_clock::time_point> lookAgain_;
  std::chrono::milliseconds lookPause_{0};
};

}  // namespace oxbow::relay::tool

#endif  // RELAY_TOOLS_FILE_WATCH_H_
