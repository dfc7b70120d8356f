/*
 * Opens the relay engine's sockets: openSocket makes a close-on-exec socket of the address family
 * (IPv6-only for IPv6), the TCP path sets SO_REUSEADDR, bindAndReadBack binds and reads the real
 * address, and TCP then listens; each failing step writes its reason and closes the descriptor
 * before returning -1.
 */
#include "platform/relay/socket_util.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace oxbow {
namespace relay {
namespace internal {
namespace {

// "<step> failed: <errno text>", from `error` (the current errno unless
// given).
std::string failure(const char* step, int error = errno) {
  // The default argument reads errno when failure() is called, so every caller builds the message
  // before closeSocket, whose close() may change errno.
  return std::string(step) +
         " failed: " + std::generic_category().message(error);
}

bool setFlag(int fd, int level, int option) {
  int one = 1;
  return setsockopt(fd, level, option, &one, sizeof(one)) == 0;
}

// A socket of `type` for the family of `address`, IPv6-only when IPv6.
int openSocket(const SocketAddress& address, int type, std::string* error) {
  int fd = socket(address.family(), type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = failure("socket");
    return -1;
  }
  // Keeps an IPv6 socket from also taking IPv4 connections.
  if (address.isV6() && !setFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY)) {
    *error = failure("setsockopt(IPV6_V6ONLY)");
    closeSocket(fd);
    return -1;
  }
  return fd;
}

// Binds `fd` to `address` and reads the bound address back; on failure
// closes `fd` and returns false.
bool bindAndReadBack(int fd, const SocketAddress& address, SocketAddress* bound,
                     std::string* error) {
  if (bind(fd, address.sockaddrPtr(), address.sockaddrLength()) != 0) {
    *error = failure("bind");
    closeSocket(fd);
    return false;
  }
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    *error = failure("getsockname");
    closeSocket(fd);
    return false;
  }
  *bound = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage),
                                       length);
  return true;
}

}  // namespace

int openTcpListener(const SocketAddress& address, int backlog,
                    SocketAddress* bound, std::string* error) {
  int fd = openSocket(address, SOCK_STREAM, error);
  if (fd < 0) return -1;
  if (!setFlag(fd, SOL_SOCKET, SO_REUSEADDR)) {
    *error = failure("setsockopt(SO_REUSEADDR)");
    closeSocket(fd);
    return -1;
  }
  // bindAndReadBack has already closed fd on failure, so it is not closed again here.
  if (!bindAndReadBack(fd, address, bound, error)) return -1;
  if (listen(fd, backlog) != 0) {
    *error = failure("listen");
    closeSocket(fd);
    return -1;
  }
  return fd;
}

int openUdpSocket(const SocketAddress& address, SocketAddress* bound,
                  std::string* error) {
  int fd = openSocket(address, SOCK_DGRAM, error);
  if (fd < 0) return -1;
  if (!bindAndReadBack(fd, address, bound, error)) return -1;
  return fd;
}

void closeSocket(int fd) {
  // Negative values, such as the -1 used for no socket, are skipped, so callers may pass an empty
  // descriptor.
  if (fd >= 0) close(fd);
}

}  // namespace internal
}  // namespace relay
}  // namespace oxbow
