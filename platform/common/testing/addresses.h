// Addresses for tests: the loopback address with a port, and an address
// from its text.  For tests (and benchmarks) only: header-only, part of no
// library and never installed.  Thread-safety: pure functions.

#ifndef PLATFORM_COMMON_TESTING_ADDRESSES_H_
#define PLATFORM_COMMON_TESTING_ADDRESSES_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/common/socket_address.h"

namespace oxbow {
namespace testing {

// `text` ("a.b.c.d:port" or "[v6]:port"); unset, and nothing logged, when
// it does not parse.
inline SocketAddress address(const std::string& text) {
  return SocketAddress::ip(text, SocketAddress::kSilent);
}

// The loopback address of `family` (AF_INET: 127.0.0.1, AF_INET6: ::1) with
// `port`; 0 lets the kernel choose one at bind.
inline SocketAddress loopback(uint16_t port = 0, int family = AF_INET) {
  if (family == AF_INET6) return address("[::1]:" + std::to_string(port));
  return SocketAddress::ipV4(INADDR_LOOPBACK, port);
}

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_COMMON_TESTING_ADDRESSES_H_
