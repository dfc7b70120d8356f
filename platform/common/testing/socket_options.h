// Socket options for tests: reads an int-valued option of a socket, so a test
// can see what the kernel really set.  For tests only: header-only, part of
// no library and never installed.  Thread-safety: a pure function.

#ifndef PLATFORM_COMMON_TESTING_SOCKET_OPTIONS_H_
#define PLATFORM_COMMON_TESTING_SOCKET_OPTIONS_H_

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace oxbow {
namespace testing {

// The value of `option` at `level` on `fd`; -1, and a test failure, when
// getsockopt fails.
inline int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(0, getsockopt(fd, level, option, &value, &length));
  return value;
}

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_COMMON_TESTING_SOCKET_OPTIONS_H_
