// ServiceNotifier against a datagram socket that the test binds and names
// in NOTIFY_SOCKET, as systemd does.
#include "tools/service_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace oxbow::relay::tool {
namespace {

// Each test binds a fresh datagram socket in its own temporary directory and names it in
// NOTIFY_SOCKET. WATCHDOG_* is cleared so that every case starts with no watchdog.
class ServiceNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/notify_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size-1 bytes are copied into the zeroed address, so sun_path always stays
    // NUL-terminated.
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(
        0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // Without a timeout, a message that never arrives would hang the test instead of failing it.
    timeval wait{5, 0};  // bounds every receive
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }

  void TearDown() override {
    // The variables are process-wide, so they are reset here; otherwise later tests would inherit
    // this test's socket.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The next message, or none within `seconds`.
  std::optional<std::string> receive(int seconds = 5) {
    timeval wait{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buffer[8192];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    // On timeout recv returns -1, which is reported as no message.
    if (n < 0) return std::nullopt;
    return std::string(buffer, n);
  }

  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Reads CLOCK_MONOTONIC the same way the notifier does, so the before and after readings can
// bracket the sent MONOTONIC_USEC.
uint64_t monotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000ull + now.tv_nsec / 1000;
}

TEST_F(ServiceNotifierTest, SendsEachStateWithItsStatus) {
  ServiceNotifier notifier;
  notifier.ready("serving 'relay.yaml'");
  EXPECT_EQ("READY=1\nSTATUS=serving 'relay.yaml'\n", receive());

  const uint64_t before = monotonicMicroseconds();
  notifier.reloading("reloading 'relay.yaml'");
  const uint64_t after = monotonicMicroseconds();
  const std::optional<std::string> reloading = receive();
  ASSERT_TRUE(reloading);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(prefix, reloading->substr(0, prefix.size())) << *reloading;
  const size_t end = reloading->find('\n', prefix.size());
  // stoull parses the digits and stops at the newline that follows them.
  const uint64_t usec = std::stoull(reloading->substr(prefix.size(), end));
  EXPECT_LE(before, usec);
  EXPECT_GE(after, usec);
  EXPECT_EQ("\nSTATUS=reloading 'relay.yaml'\n", reloading->substr(end));

  notifier.stopping("stopping");
  EXPECT_EQ("STOPPING=1\nSTATUS=stopping\n", receive());
  notifier.watchdog();
  EXPECT_EQ("WATCHDOG=1\n", receive());
  // An empty status adds no STATUS= line.
  notifier.ready("");
  EXPECT_EQ("READY=1\n", receive());
}

// The status line stays one line of UTF-8 that systemd takes.
TEST_F(ServiceNotifierTest, StatusIsOneLineOfUtf8) {
  struct Case {
    std::string status;
    std::string sent;
  };
  const std::string a999(999, 'a');
  const Case cases[] = {
      {"two\nlines\r\tand a tab", "two lines  and a tab"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff byte", "bad ? byte"},
      {"cut \xe2\x82", "cut ??"},            // a truncated sequence
      {"overlong \xc0\xaf", "overlong ??"},  // '/' in two bytes
      {"surrogate \xed\xa0\x80", "surrogate ???"},
      {a999 + "\xc3\xa9", a999},  // cut before the é
      {std::string(5000, 'b'), std::string(1000, 'b')},
  };
  ServiceNotifier notifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 30));
    notifier.stopping(c.status);
    EXPECT_EQ("STOPPING=1\nSTATUS=" + c.sent + "\n", receive());
  }
}

TEST_F(ServiceNotifierTest, WatchdogPeriodIsHalfTheInterval) {
  struct Case {
    const char* usec;
    std::string pid;
    long long period;
  };
  const std::string self = std::to_string(getpid());
  // An unset or unparsable interval, a zero one, or a WATCHDOG_PID naming another process are all
  // expected to give a zero period.
  const Case cases[] = {
      {nullptr, "", 0},
      {"2000000", "", 1000000},
      {"2000000", self, 1000000},
      {"2000000", std::to_string(getpid() + 1), 0},  // for another process
      {"0", "", 0},
      {"x", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " pid " + c.pid);
    if (c.usec)
      setenv("WATCHDOG_USEC", c.usec, 1);
    else
      unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty())
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else
      unsetenv("WATCHDOG_PID");
    // Each case builds a new notifier, because the environment is read only in the constructor.
    EXPECT_EQ(c.period, ServiceNotifier().watchdogPeriod().count());
  }
}

// Without NOTIFY_SOCKET at its start, a notifier sends nothing, even once
// the variable names a socket.
TEST_F(ServiceNotifierTest, SilentWithoutNotifySocket) {
  unsetenv("NOTIFY_SOCKET");
  setenv("WATCHDOG_USEC", "2000000", 1);
  ServiceNotifier notifier;
  // With no socket at construction, WATCHDOG_USEC is not even consulted.
  EXPECT_EQ(0, notifier.watchdogPeriod().count());
  setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  notifier.ready("ready");
  notifier.reloading("reloading");
  notifier.stopping("stopping");
  notifier.watchdog();
  // A one-second wait is enough to show that nothing was sent.
  EXPECT_EQ(std::nullopt, receive(1));
}

}  // namespace
}  // namespace oxbow::relay::tool
