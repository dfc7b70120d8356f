// SocketAddress parsing over inet_pton, printing by hand (IPv4) or over
// inet_ntop (IPv6).

#include "platform/common/socket_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <ostream>

#include "platform/common/logging.h"
#include "platform/common/strings.h"

namespace oxbow {
namespace {

// The port text: decimal digits only, 0..65535.
bool parsePort(const std::string& text, uint16_t* port) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit stops "65536" at its fifth digit and keeps the unsigned value from
    // overflowing; leading zeros pass, so "080" gives 80.
    if (value > 65535) return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// Splits "host:port" or "[host]:port" into its host and port texts.
bool splitHostPort(const std::string& text, std::string* host,
                   std::string* port, bool* bracketed) {
  *bracketed = !text.empty() && text[0] == '[';
  if (*bracketed) {
    size_t close = text.find(']');
    // The character right after ']' must be ':', so "[::1]:80" gives host "::1" and port "80",
    // while "[::1]" and "[::1]x80" fail.
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':')
      return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return true;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

// Parses the text into *storage; false when it is no address.
bool parseAddress(const std::string& text, SocketAddress::Storage* storage) {
  std::string host, portText;
  bool bracketed;
  uint16_t port;
  if (!splitHostPort(text, &host, &portText, &bracketed)) return false;
  if (!parsePort(portText, &port)) return false;
  // inet_pton reads a C string: an embedded NUL would cut the host short.
  if (host.find('\0') != std::string::npos) return false;
  // Zeroing first leaves the fields no parse sets, such as sin_zero or the IPv6 flow and scope
  // ids, at zero.
  std::memset(storage, 0, sizeof(*storage));
  if (bracketed) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
    // The family is set only after inet_pton succeeds.
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  return true;
}

const sockaddr_in* asV4(const SocketAddress::Storage& s) {
  return reinterpret_cast<const sockaddr_in*>(&s);
}
const sockaddr_in6* asV6(const SocketAddress::Storage& s) {
  return reinterpret_cast<const sockaddr_in6*>(&s);
}

// Compares the address bytes of two addresses of the same family (equal
// when unset): <0, 0 or >0 as memcmp.
int compareAddressBytes(const SocketAddress::Storage& a,
                        const SocketAddress::Storage& b) {
  // Only a's family is read, so callers compare the families before calling.
  if (a.ss_family == AF_INET) {
    return std::memcmp(&asV4(a)->sin_addr, &asV4(b)->sin_addr, sizeof(in_addr));
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&asV6(a)->sin6_addr, &asV6(b)->sin6_addr,
                       sizeof(in6_addr));
  }
  return 0;
}

// Writes `value` in decimal at `out`; returns the end of the digits.
char* appendDecimal(char* out, unsigned value) {
  // Ten digits hold any 32-bit unsigned value; 172 is stored as '2','7','1' and copied out
  // reversed.
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

SocketAddress::SocketAddress() {
  std::memset(&storage_, 0, sizeof(storage_));
  storage_.ss_family = AF_UNSPEC;
}

SocketAddress SocketAddress::ip(const std::string& text, ErrorMode mode) {
  SocketAddress address;
  if (!parseAddress(text, &address.storage_)) {
    // Whatever parseAddress wrote before it failed is dropped, so a failed parse always yields the
    // unset address.
    address = SocketAddress();
    if (mode == kLogError) {
      OXBOW_LOG(2, "socket_address",
                "Not a socket address: '%s' (expected a.b.c.d:port or "
                "[v6]:port).",
                printableText(text).c_str());
    }
  }
  return address;
}

SocketAddress SocketAddress::ipV4(uint32_t hostOrderAddress, uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(hostOrderAddress);
  v4->sin_port = htons(port);
  return address;
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* address,
                                          socklen_t length) {
  SocketAddress result;
  if (address == nullptr) return result;
  // A length too short for the family, or any other family, leaves the address unset; only the
  // family's own struct is copied into zeroed storage.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(&result.storage_, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::memcpy(&result.storage_, address, sizeof(sockaddr_in6));
  }
  return result;
}

uint16_t SocketAddress::port() const {
  if (isV4()) return ntohs(asV4(storage_)->sin_port);
  if (isV6()) return ntohs(asV6(storage_)->sin6_port);
  // An unset address reports port 0.
  return 0;
}

// An unset address comes back unchanged, still without a port.
SocketAddress SocketAddress::withPort(uint16_t port) const {
  SocketAddress copy = *this;
  if (isV4()) {
    reinterpret_cast<sockaddr_in*>(&copy.storage_)->sin_port = htons(port);
  } else if (isV6()) {
    reinterpret_cast<sockaddr_in6*>(&copy.storage_)->sin6_port = htons(port);
  }
  return copy;
}

const sockaddr* SocketAddress::sockaddrPtr() const {
  return reinterpret_cast<const sockaddr*>(&storage_);
}

socklen_t SocketAddress::sockaddrLength() const {
  if (isV4()) return sizeof(sockaddr_in);
  if (isV6()) return sizeof(sockaddr_in6);
  // Zero for an unset address, which has no sockaddr to pass.
  return 0;
}

std::string SocketAddress::toString() const {
  // Status documents print one address per target, so the common IPv4 case
  // is formatted by hand into one buffer and copied into the result once.
  char text[sizeof("[") + INET6_ADDRSTRLEN + sizeof("]:65535")];
  char* end = text;
  if (isV4()) {
    const uint32_t host = ntohl(asV4(storage_)->sin_addr.s_addr);
    for (int shift = 24; shift >= 0; shift -= 8) {
      end = appendDecimal(end, (host >> shift) & 0xff);
      *end++ = shift == 0 ? ':' : '.';
    }
  } else if (isV6()) {
    *end++ = '[';
    inet_ntop(AF_INET6, &asV6(storage_)->sin6_addr, end, INET6_ADDRSTRLEN);
    // inet_ntop ends its text with a NUL, which strlen finds so that ']' is written right after
    // the address.
    end += std::strlen(end);
    *end++ = ']';
    *end++ = ':';
  } else {
    return "<unset>";
  }
  end = appendDecimal(end, port());
  // The string is built from the pointer range, so the buffer needs no trailing NUL.
  return std::string(text, end);
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // The family is compared first, which keeps compareAddressBytes() from reading an IPv6 address
  // as IPv4.
  return family() == other.family() && port() == other.port() &&
         compareAddressBytes(storage_, other.storage_) == 0;
}

bool SocketAddress::operator<(const SocketAddress& other) const {
  if (family() != other.family()) return family() < other.family();
  int byOrder = compareAddressBytes(storage_, other.storage_);
  if (byOrder != 0) return byOrder < 0;
  return port() < other.port();
}

std::ostream& operator<<(std::ostream& out, const SocketAddress& address) {
  return out << address.toString();
}

}  // namespace oxbow
