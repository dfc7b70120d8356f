// Socket helpers of the relay engine (internal, not installed).
//
// Each opener returns a new descriptor (close-on-exec) that the caller owns
// and must release with closeSocket(), or -1 with a short reason such as
// "bind failed: Address already in use" in *error.  Stateless and
// thread-safe.

#ifndef PLATFORM_RELAY_SOCKET_UTIL_H_
#define PLATFORM_RELAY_SOCKET_UTIL_H_

#include <string>

#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"

namespace oxbow {
namespace relay {
namespace internal {

// A TCP socket bound to `address` and listening with `backlog` (passed to
// listen(2) as given).  SO_REUSEADDR is set, SO_REUSEPORT never, so a port
// in use is refused; an IPv6 socket is IPv6-only.  *bound receives the
// address as bound (the real port for port 0).
int openTcpListener(const SocketAddress& address, int backlog,
                    SocketAddress* bound, std::string* error);

// A UDP socket bound to `address`, without SO_REUSEADDR; IPv6-only for an
// IPv6 address.  *bound as above.
int openUdpSocket(const SocketAddress& address, SocketAddress* bound,
                  std::string* error);

// Closes `fd` unless it is negative.
void closeSocket(int fd);

}  // namespace internal
}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_SOCKET_UTIL_H_
