// BusyPort: a test helper that holds a loopback port in use, so that tests
// can meet a real "address in use" instead of a mock.
//
// It opens a socket of the given type and family, binds it to the loopback
// address (127.0.0.1 or ::1) with a kernel-chosen port and, for TCP, listens
// on it.  The socket is owned by the BusyPort and closed on destruction.
// A setup step that fails is reported with ADD_FAILURE and leaves ok() false.
// For tests only: header-only, part of no library and never installed.
// Thread-safety: none needed; one test thread owns it.

#ifndef PLATFORM_COMMON_TESTING_BUSY_PORT_H_
#define PLATFORM_COMMON_TESTING_BUSY_PORT_H_

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common/socket_address.h"
#include "platform/common/testing/addresses.h"

namespace oxbow {
namespace testing {

class BusyPort {
 public:
  // Holds a port of `type` (SOCK_STREAM or SOCK_DGRAM) on the loopback
  // address of `family` (AF_INET or AF_INET6).
  explicit BusyPort(int type = SOCK_STREAM, int family = AF_INET)
      : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    const char* failed = fd_ < 0 ? "socket" : hold(type, family);
    if (failed == nullptr) return;
    const int error = errno;
    ADD_FAILURE() << "BusyPort: " << failed
                  << " failed: " << std::strerror(error);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~BusyPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  // The socket holding the port; -1 when setup failed.
  int fd() const { return fd_; }
  // Where the port is held; unset when setup failed.
  const SocketAddress& address() const { return address_; }
  // True when the port is really held.
  bool ok() const { return fd_ >= 0 && address_.isSet(); }

 private:
  // Binds fd_, listens for TCP and records the address; the name of the
  // step that failed, or nullptr.
  const char* hold(int type, int family) {
    const SocketAddress wanted = loopback(0, family);
    if (::bind(fd_, wanted.sockaddrPtr(), wanted.sockaddrLength()) != 0) {
      return "bind";
    }
    if (type == SOCK_STREAM && ::listen(fd_, 4) != 0) return "listen";
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      return "getsockname";
    }
    address_ = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&bound),
                                           length);
    return nullptr;
  }

  int fd_;
  SocketAddress address_;
};

// Whether something listens on the TCP `address`: 0 once one connection is
// made (and closed at once), else the errno, such as ECONNREFUSED.
inline int connectTo(const SocketAddress& address) {
  const int fd = ::socket(address.isV4() ? AF_INET : AF_INET6,
                          SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int result =
      ::connect(fd, address.sockaddrPtr(), address.sockaddrLength()) == 0
          ? 0
          : errno;
  ::close(fd);
  return result;
}

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_COMMON_TESTING_BUSY_PORT_H_
