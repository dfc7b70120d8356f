#include "tools/serve.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/socket_address.h"
#include "relay/yaml_config.h"
#include "tools/diagnostics.h"
#include "tools/digest.h"
#include "tools/file_watch.h"
#include "tools/reload_lines.h"
#include "tools/serve_status.h"

namespace oxbow::relay::tool {

void maskServeSignals(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(how, &signals, nullptr);
}

TextName fileTextName(const std::string& path) {
  return {placeName(path), nameOf(path)};
}

namespace {

// Runs `read` (a read of `text` filling the report it is given) with its
// log collected, and shows what it found at its places in `text`; a
// rejection's first line at its place goes to *firstLine (when given).
template <typename Read>
RelayConfigurationConstPtr readShowingProblems(
    const std::string& text, const TextName& name, Read read,
    std::string* firstLine = nullptr) {
  ReadResult result;
  result.file = name.place;
  result.config =
      readCollectingLog(&result.records, [&] { return read(&result.report); });
  // The text is copied only for lines to show.
  if (!result.config || !result.records.empty() ||
      warningCount(result.report) > 0) {
    result.text = text;
    std::cerr << problemsText(result);
  }
  if (firstLine && !result.config && !result.records.empty()) {
    *firstLine = placePrefix(result.file, result.report.position) +
                 result.records.front().text;
  }
  return result.config;
}

// --strict: a text with a warning is refused before it is brought up or
// replaces anything, found on a dry run; its warnings are shown and *why
// says so ("NAME has N warnings; --strict fails it").
bool refusedAsStrict(const std::string& text, const TextName& name,
                     std::string* why) {
  ReadResult dry;
  dry.file = name.place;
  dry.text = text;
  checkText(&dry, /*strict=*/true);
  if (warningCount(dry.report) == 0) return false;
  std::cerr << problemsText(dry);
  *why = strictFailure(name.display, warningCount(dry.report));
  return true;
}

}  // namespace

RelayConfigurationConstPtr bringUp(const std::string& text,
                                   const TextName& name,
                                   const ConnectionManagerPtr& manager,
                                   bool strict) {
  std::string why;
  if (strict && refusedAsStrict(text, name, &why)) {
    std::cerr << "relay-config: " << why << std::endl;
    return nullptr;
  }
  RelayConfigurationConstPtr config =
      readShowingProblems(text, name, [&](ReadReport* report) {
        return oxbow::relay::parseRelayConfiguration(manager, text, report);
      });
  if (!config) {
    std::cerr << "relay-config: " << name.display << " was rejected"
              << std::endl;
  }
  return config;
}

RelayConfigurationConstPtr load(const std::string& path,
                                const FileReadOptions& options,
                                const ConnectionManagerPtr& manager,
                                int* status, std::string* text, bool strict,
                                const Interrupt* interrupt) {
  ReadResult result;
  if (!readFile(path, options, &result, interrupt)) {
    *status = kUsageError;
    return nullptr;
  }
  RelayConfigurationConstPtr config =
      bringUp(result.text, fileTextName(path), manager, strict);
  if (!config) *status = kRejected;
  if (text) *text = std::move(result.text);
  return config;
}

RelayConfigurationConstPtr applyReload(const RelayConfigurationConstPtr& live,
                                       const std::string& text,
                                       const TextName& name, bool strict,
                                       std::string* outcome) {
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  if (strict && refusedAsStrict(text, name, &why)) {
    std::cerr << "relay-config: " << why
              << "; the running configuration is kept" << std::endl;
    if (outcome) *outcome = why;
    return nullptr;
  }
  AppliedReload reload;
  reload.name = name.display;
  reload.before = live->getCounts();
  why = name.display + " was rejected";
  RelayConfigurationConstPtr next = readShowingProblems(
      text, name,
      [&](ReadReport* report) {
        return oxbow::relay::reloadRelayConfiguration(live, text,
                                                      &reload.summary, report);
      },
      &why);
  if (!next) {
    std::cerr << "relay-config: " << name.display
              << " was rejected; the running configuration is kept"
              << std::endl;
    if (outcome) *outcome = why;
    return nullptr;
  }
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  reload.milliseconds = took.count();
  reload.digest = shortDigest(text);
  reload.after = next->getCounts();
  std::cout << reloadLines(reload) << std::flush;
  std::cerr << reloadWarnings(reload) << std::flush;
  if (outcome) {
    const ReloadSummary& changed = reload.summary;
    *outcome = std::to_string(changed.added) + " added, " +
               std::to_string(changed.changed) + " changed, " +
               std::to_string(changed.removed) + " removed, " +
               std::to_string(changed.unchanged) + " unchanged";
  }
  return next;
}

// Each management server keeps up to 1,024 connections, which the usual soft
// limit of 1,024 descriptors cannot hold: like most servers, serve raises
// its soft limit to the hard one (the servers poll with epoll, which has no
// limit of its own).
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

namespace {

// How long a stop waits for a reload under way to end (and then, up to
// kStopGrace in all, for the teardown) before the process exits without
// them (the kernel closes every socket; the targets live in this process
// only).  A reload still reading the file ends at once, one applying a
// large file may not; tearing down a million targets takes seconds.
constexpr std::chrono::milliseconds kReloadGrace{250};

// Says what a stop leaves behind, and exits at once.
[[noreturn]] void exitLeaving(const char* what) {
  std::cerr << "relay-config: stopping without waiting for " << what
            << std::endl;
  std::cout.flush();
  std::_Exit(kAccepted);
}

// SIGINT, SIGTERM and SIGHUP, as serve takes them (blocked since main).
int serveSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Says where the node serves, once it is up.
void announce(const RelayConfigurationConstPtr& config, const std::string& path,
              const std::string& digest) {
  std::cout << "relay-config: serving " << nameOf(path) << " (sha256 " << digest
            << ")\n";
  std::vector<oxbow::SocketAddress> addresses =
      config->getManagementInterfaceAddresses();
  for (const oxbow::SocketAddress& address : addresses) {
    std::cout << "http://" << address.toString() << "/\n";
  }
  std::cout.flush();
  if (addresses.empty()) {
    std::cerr << "relay-config: the configuration has no management "
                 "interface; running until SIGINT or SIGTERM"
              << std::endl;
  }
}

// Why a reload runs: SIGHUP always applies the file; a change that --watch
// saw applies it only when its text differs from the last one read.
enum class Trigger { kSignal, kWatch };

// The start or one reload: the file read and applied on a thread of its
// own.  The loop's thread sets the inputs before the thread starts and
// reads the outputs once it has ended (the eventfd says so); meanwhile they
// share only `interrupt`.
struct ReloadJob {
  // Inputs.
  bool start = false;  // the first configuration, not a reload
  RelayConfigurationConstPtr live;
  Trigger trigger = Trigger::kSignal;
  std::string seenDigest;  // of the text read last
  // Outputs.
  RelayConfigurationConstPtr next;  // empty: nothing applied
  std::string digest;               // of the text read; empty: none read
  std::string outcome;     // what changed, or why not; empty: not applied
  int status = kAccepted;  // the start's, when it brought nothing up
  Interrupt interrupt;
  std::thread thread;
};

// The node that serve runs: the running configuration, and at most one
// reload under way with at most one more asked for.
class ServeLoop {
 public:
  ServeLoop(const ServeOptions& options, std::unique_ptr<FileWatch> watch)
      : options_(options),
        watch_(std::move(watch)),
        status_(nameOf(options.path)) {}

  // Brings the file up and serves it until SIGINT or SIGTERM; the exit
  // status.
  int run();

 private:
  // Brings the file up while the signals are answered; false when the node
  // ends instead, with its exit status in *status.
  bool startUp(int* status);
  // Takes the signals that wait: SIGHUP asks for a reload; true for SIGINT
  // or SIGTERM.
  bool takeSignals();
  // Notes a reload asked for; SIGHUP's outranks a change's.
  void ask(Trigger trigger);
  void startReload();
  void finishReload();
  // Tells the service manager how the reload that ended went.
  void tellReloadEnded();
  int stop();
  // The start's thread: reads the file and brings it up.
  void readAndBringUp(ReloadJob* job) const;
  // The job's thread: reads the file and applies it.
  void readAndApply(ReloadJob* job) const;
  // Says, from a job's thread, that the job ended.
  void signalDone() const;
  // Waits up to `timeout` for the job's end; true once it ended.
  bool waitForJob(std::chrono::milliseconds timeout) const;
  // How long poll waits: until the file's next check or the watchdog's
  // next ping, or for ever (-1).
  int pollTimeout() const;

  const ServeOptions options_;
  RelayConfigurationConstPtr config_;
  std::string seenDigest_;            // of the text read last
  std::unique_ptr<FileWatch> watch_;  // with --watch
  std::unique_ptr<ReloadJob> job_;    // the start or the reload under way
  std::optional<Trigger> pending_;    // another reload asked for meanwhile
  Descriptor signals_{serveSignals()};
  Descriptor jobDone_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ServeStatus status_;  // what the service manager is told
};

int ServeLoop::run() {
  if (signals_.get() < 0 || jobDone_.get() < 0) {
    std::cerr << "relay-config: cannot wait for signals: "
              << std::strerror(errno) << std::endl;
    return kUsageError;
  }
  int status = kAccepted;
  if (!startUp(&status)) return status;
  // The one place where the node is ready.
  announce(config_, options_.path, seenDigest_);
  malloc_trim(0);
  status_.started(*config_);
  for (;;) {
    // A SIGHUP taken during the start is asked for before the first poll.
    if (pending_ && !job_) startReload();
    pollfd fds[] = {{signals_.get(), POLLIN, 0},
                    {jobDone_.get(), POLLIN, 0},
                    {watch_ ? watch_->fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, pollTimeout()) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "relay-config: poll failed: " << std::strerror(errno)
                << std::endl;
      return stop();
    }
    if (fds[1].revents & POLLIN) finishReload();
    if (takeSignals()) return stop();
    if (watch_) {
      if (fds[2].revents & POLLIN) watch_->takeEvents();
      if (watch_->takeSettledChange()) ask(Trigger::kWatch);
    }
    if (std::chrono::steady_clock::now() >= status_.watchdogDue()) {
      status_.watchdog();
    }
  }
}

bool ServeLoop::startUp(int* status) {
  job_ = std::make_unique<ReloadJob>();
  job_->start = true;
  job_->thread = std::thread(&ServeLoop::readAndBringUp, this, job_.get());
  for (;;) {
    pollfd fds[] = {{signals_.get(), POLLIN, 0}, {jobDone_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      std::cerr << "relay-config: poll failed: " << std::strerror(errno)
                << std::endl;
      *status = stop();
      return false;
    }
    if (fds[1].revents & POLLIN) break;
    if (takeSignals()) {
      *status = stop();
      return false;
    }
  }
  *status = job_->status;
  finishReload();
  return config_ != nullptr;
}

bool ServeLoop::takeSignals() {
  signalfd_siginfo info;
  while (read(signals_.get(), &info, sizeof(info)) == sizeof(info)) {
    if (info.ssi_signo != SIGHUP) return true;
    ask(Trigger::kSignal);
  }
  return false;
}

int ServeLoop::pollTimeout() const {
  int timeout = watch_ ? watch_->pollTimeout() : -1;
  if (status_.watchdogDue() != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        status_.watchdogDue() - std::chrono::steady_clock::now());
    const int watchdog = std::max<int>(0, left.count());
    timeout = timeout < 0 ? watchdog : std::min(timeout, watchdog);
  }
  return timeout;
}

void ServeLoop::ask(Trigger trigger) {
  if (!pending_ || trigger == Trigger::kSignal) pending_ = trigger;
}

// The one place where a reload starts.
void ServeLoop::startReload() {
  job_ = std::make_unique<ReloadJob>();
  job_->live = config_;
  job_->trigger = *pending_;
  job_->seenDigest = seenDigest_;
  pending_.reset();
  status_.reloading();
  job_->thread = std::thread(&ServeLoop::readAndApply, this, job_.get());
}

void ServeLoop::readAndBringUp(ReloadJob* job) const {
  std::string text;
  job->next = load(options_.path, options_.read, ConnectionManager::create(),
                   &job->status, &text, options_.strict, &job->interrupt);
  if (job->next) job->digest = shortDigest(text);
  signalDone();
}

void ServeLoop::readAndApply(ReloadJob* job) const {
  std::string text;
  std::string error;
  if (options_.path == "-") {
    error = "standard input cannot be read again";
  } else if (readInput(options_.path, options_.read, &job->interrupt, &text,
                       &error)) {
    error.clear();
    job->digest = shortDigest(text);
    if (job->trigger == Trigger::kSignal || job->digest != job->seenDigest) {
      job->next = applyReload(job->live, text, fileTextName(options_.path),
                              options_.strict, &job->outcome);
    }
  } else if (!job->interrupt.raised()) {
    error = "cannot read " + nameOf(options_.path) + ": " + error;
  }
  if (!error.empty() && !job->interrupt.raised()) {
    std::cerr << "relay-config: " << error
              << "; the running configuration is kept" << std::endl;
    job->outcome = error;
  }
  signalDone();
}

void ServeLoop::signalDone() const {
  const uint64_t one = 1;
  (void)!write(jobDone_.get(), &one, sizeof(one));
}

void ServeLoop::tellReloadEnded() {
  if (job_->next) {
    status_.reloaded(*job_->next, job_->outcome);
  } else if (!job_->interrupt.raised()) {
    if (job_->outcome.empty()) {
      status_.reloaded(*config_, "the text is unchanged");
    } else {
      status_.rejected(job_->outcome);
    }
  }
}

// The one place where the start or a reload ends.
void ServeLoop::finishReload() {
  uint64_t count;
  (void)!read(jobDone_.get(), &count, sizeof(count));
  if (!job_) return;
  job_->thread.join();
  // An interrupted reload ends in the stop, which says so; the start is
  // told by run().
  if (!job_->start) tellReloadEnded();
  if (job_->next) config_ = std::move(job_->next);
  if (!job_->digest.empty()) seenDigest_ = job_->digest;
  job_.reset();
  // The reader's and the old configuration's memory goes back to the
  // system, rather than staying in the allocator's arenas.
  malloc_trim(0);
}

// The one place where the node stops, within a second: a reload under way
// is interrupted and waited for a moment, then the configuration is torn
// down (interfaces first, so requests in flight end) for as long as the
// grace allows; what is still busy then is left to the process's exit.
int ServeLoop::stop() {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  status_.stopping();
  if (job_) {
    job_->interrupt.raise();
    // The job's thread still uses the configurations: if it goes on,
    // nothing is torn down.
    if (!waitForJob(kReloadGrace)) {
      exitLeaving(job_->start ? "the start under way" : "the reload under way");
    }
    finishReload();
  }
  finishBy(
      deadline, [config = std::move(config_)]() mutable { config.reset(); },
      "the teardown of a large configuration");
  return kAccepted;
}

bool ServeLoop::waitForJob(std::chrono::milliseconds timeout) const {
  pollfd fd = {jobDone_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = poll(&fd, 1, std::max<int>(0, left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

void finishBy(std::chrono::steady_clock::time_point deadline,
              std::function<void()> work, const char* what) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker([&work, &finished] {
    work();
    finished.set_value();
  });
  if (done.wait_until(deadline) != std::future_status::ready) {
    exitLeaving(what);
  }
  worker.join();
}

// The signals were blocked first thing in main, before any thread started,
// so every thread inherits the mask and only the signalfd sees them.
int runServe(const ServeOptions& options) {
  maskServeSignals(SIG_BLOCK);
  raiseOpenFileLimit();
  if (options.watch && options.path == "-") {
    std::cerr << "relay-config: --watch needs a file, not standard input"
              << std::endl;
    return kUsageError;
  }
  std::unique_ptr<FileWatch> watch;
  if (options.watch) {
    std::string error;
    watch = FileWatch::create(options.path, options.read.settle, &error);
    if (!watch) {
      std::cerr << "relay-config: " << error << std::endl;
      return kUsageError;
    }
  }
  ServeLoop loop(options, std::move(watch));
  return loop.run();
}

}  // namespace oxbow::relay::tool
