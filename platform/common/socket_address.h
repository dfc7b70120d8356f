// SocketAddress: an IPv4 or IPv6 address with a port, or "unset".
//
// A plain copyable value.  Text forms: "a.b.c.d:port" and "[v6]:port", the
// port 0..65535 and required.  An unset address prints as "<unset>".
// Thread-safety: a const SocketAddress may be shared between threads freely.

#ifndef PLATFORM_COMMON_SOCKET_ADDRESS_H_
#define PLATFORM_COMMON_SOCKET_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/common/export.h"

namespace oxbow {

class OXBOW_EXPORT SocketAddress {
 public:
  // What ip() does with text that is no address.
  enum ErrorMode {
    kSilent = 0,    // give an unset address, say nothing
    kLogError = 1,  // log one line on channel "socket_address" (level 2)
  };

  // An unset address.
  SocketAddress();

  // Parses "a.b.c.d:port" or "[v6]:port".  Text that is no such address gives
  // an unset address; with kLogError one line quoting the text is logged.
  static SocketAddress ip(const std::string& text, ErrorMode mode);
  // The IPv4 address `hostOrderAddress` (host byte order) with `port`.
  static SocketAddress ipV4(uint32_t hostOrderAddress, uint16_t port);
  // From a socket API address; unset for families other than AF_INET(6).
  static SocketAddress fromSockaddr(const sockaddr* address, socklen_t length);

  bool isSet() const { return storage_.ss_family != AF_UNSPEC; }
  bool isV4() const { return storage_.ss_family == AF_INET; }
  bool isV6() const { return storage_.ss_family == AF_INET6; }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  // A copy with the port replaced; unset stays unset.
  SocketAddress withPort(uint16_t port) const;

  // For bind(2) and friends; length 0 when unset.
  const sockaddr* sockaddrPtr() const;
  socklen_t sockaddrLength() const;

  // "a.b.c.d:port", "[v6]:port" or "<unset>".
  std::string toString() const;

  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const {
    return !(*this == other);
  }
  // A total order: family, then address bytes, then port.
  bool operator<(const SocketAddress& other) const;

 public:
  // The address itself: only the two families it can hold, so an address
  // takes 28 bytes rather than sockaddr_storage's 128 (registries and
  // configurations hold one per target).  Internal; the members share their
  // first field, the family.
  union Storage {
    sa_family_t ss_family;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };

 private:
  Storage storage_;
};

OXBOW_EXPORT std::ostream& operator<<(std::ostream& out,
                                      const SocketAddress& address);

}  // namespace oxbow

#endif  // PLATFORM_COMMON_SOCKET_ADDRESS_H_
