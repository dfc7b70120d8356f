// ChildProcess: a program run by a test or benchmark, ended by its pid.
//
// Starts the program with standard input from /dev/null and standard
// output and error appended to the files named (or /dev/null).  The
// destructor kills (SIGKILL) and reaps a child still running, so a failing
// test leaves nothing behind.  For tests and benchmarks only: part of no
// installed library.  Thread-safety: one thread per object.

#ifndef FLEET_TESTING_CHILD_PROCESS_H_
#define FLEET_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oxbow {
namespace testing {

class ChildProcess {
 public:
  // Runs argv[0] (searched in PATH when it has no slash); empty with
  // *error when it could not be started.
  static std::unique_ptr<ChildProcess> start(
      const std::vector<std::string>& argv, const std::string& outPath,
      const std::string& errPath, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int number);
  // Waits up to `timeout` for the child to end: its wait status (as
  // waitpid gives it), or nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// Runs a program to its end (at most `timeout`, then it is killed): its
// exit status (-1 when it did not exit normally); its standard output and
// error in *output when given.
int runProgram(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The whole file, or "".
std::string readWholeFile(const std::string& path);
// Polls `condition` every 20 ms until it holds (true) or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout);

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds
// when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace oxbow

#endif  // FLEET_TESTING_CHILD_PROCESS_H_
