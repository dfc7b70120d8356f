// ChildProcess: posix_spawnp with file actions; waitpid polled.

#include "fleet/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The current environment, handed to every child unchanged.
extern char** environ;

namespace oxbow {
namespace testing {

std::unique_ptr<ChildProcess> ChildProcess::start(
    const std::vector<std::string>& argv, const std::string& outPath,
    const std::string& errPath, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_APPEND lets one path take both stdout and stderr, as runProgram does, without either
  // overwriting the other.
  const int flags = O_WRONLY | O_CREAT | O_APPEND;
  // Stdin is /dev/null so the child never reads the test's input. An empty outPath or errPath
  // discards that stream.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(
      &actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(), flags,
      0644);
  posix_spawn_file_actions_addopen(
      &actions, 2, errPath.empty() ? "/dev/null" : errPath.c_str(), flags,
      0644);
  // The child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // The pointers point into argv's strings, which outlive the posix_spawnp call. argv must not be
  // empty: args[0] is the program, looked up on PATH.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(failed).
  if (failed != 0) {
    *error = "cannot run " + argv[0] + ": " + std::strerror(failed);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  // A still running child is killed and reaped, waiting up to 10 seconds.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

bool ChildProcess::running() {
  // Once reaped, the status is kept in status_, so later calls never waitpid a pid that may have
  // been reused.
  if (status_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so this polls without blocking.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

void ChildProcess::signal(int number) {
  if (running()) ::kill(pid_, number);
}

// Polls every 20 ms until the child has exited or timeout passes; empty when it still runs.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  waitUntil([this] { return !running(); }, timeout);
  return status_;
}

// SIGTERM first, then SIGKILL if the child outlives grace. Returns -1 when even that is not reaped
// within 10 seconds.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (!wait(grace)) {
    signal(SIGKILL);
    wait(std::chrono::seconds(10));
  }
  return status_.value_or(-1);
}

int runProgram(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout) {
  // The scratch directory and its log are removed when this returns.
  TemporaryDirectory scratch;
  const std::string log = scratch.path() + "/output";
  std::string error;
  std::unique_ptr<ChildProcess> child =
      ChildProcess::start(argv, log, log, &error);
  if (!child) {
    if (output) *output = error;
    return -1;
  }
  std::optional<int> status = child->wait(timeout);
  // Killed but not waited for here; ChildProcess's destructor reaps it.
  if (!status) child->signal(SIGKILL);
  if (output) *output = readWholeFile(log);
  // The exit code for a normal exit; -1 for a failed start, a timeout or death by a signal.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout tests the condition once. The wait can
    // overrun by up to one 20 ms sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/relay-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing
}  // namespace oxbow
