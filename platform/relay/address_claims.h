// AddressClaims: the socket addresses that a dry run's relay ports, forwards
// and management interfaces would hold, so that a dry run refuses a second
// use of an address where a live run's bind(2) fails (internal, not
// installed).
//
// The rule is the kernel's (Linux) for the sockets that a live run makes,
// which all listen at once (TCP, with SO_REUSEADDR) or have no reuse option
// at all (UDP): TCP and UDP ports are apart, and two sockets of one
// transport on the same port clash when their addresses are equal or one of
// them is the wildcard of the other's family.  An IPv6-only socket stays in
// IPv6; an IPv6 socket without IPV6_V6ONLY also takes IPv4: all of it from
// "::", and only a.b.c.d from "::ffff:a.b.c.d".  Port 0 asks for a free port
// and never clashes.  Nothing is bound: other processes are not seen.
//
// A claim is held through AddressClaimPtr (relay_types.h); the address is
// given back when the last copy goes.  A claim keeps its registry alive.
// Thread-safety: every operation may be called from any thread; the held
// claims are guarded by one mutex.

#ifndef PLATFORM_RELAY_ADDRESS_CLAIMS_H_
#define PLATFORM_RELAY_ADDRESS_CLAIMS_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/common/mutex.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"

namespace oxbow {
namespace relay {
namespace internal {

class AddressClaims : public std::enable_shared_from_this<AddressClaims> {
 public:
  // Takes `address` for a socket of `transport` (IPv6-only or not, as
  // `v6Only` says): 0 with *claim holding it, or EADDRINUSE (and *claim
  // empty) when a held claim clashes with it.  Port 0 and an unset address
  // claim nothing: 0, *claim empty.
  int claim(RelayMessage_ConnectionType transport, const SocketAddress& address,
            bool v6Only, AddressClaimPtr* claim);

  // Whether two sockets of one transport on `a` and `b` would clash, by the
  // rule above (port 0 and unset addresses never do).
  static bool wouldClash(const SocketAddress& a, bool aV6Only,
                         const SocketAddress& b, bool bV6Only);

  // The part of each address family that a socket takes; an absent family
  // is not taken, an all-zero address stands for all of its family.
  struct Cover {
    std::optional<uint32_t> v4;                 // network byte order
    std::optional<std::array<uint8_t, 16>> v6;  // as in in6_addr
  };
  using Held = std::multimap<std::pair<int, uint16_t>, Cover>;

  // Gives back the claim at `entry` (from AddressClaim's destructor).
  void release(Held::iterator entry);

 private:
  Mutex mutex_;
  Held held_ GUARDED_BY(mutex_);  // by (transport, port)
};

}  // namespace internal

// One held address; see AddressClaims.  Made only by AddressClaims::claim.
class AddressClaim {
 public:
  AddressClaim(std::shared_ptr<internal::AddressClaims> claims,
               internal::AddressClaims::Held::iterator entry)
      : claims_(std::move(claims)), entry_(entry) {}
  ~AddressClaim() { claims_->release(entry_); }
  AddressClaim(const AddressClaim&) = delete;
  AddressClaim& operator=(const AddressClaim&) = delete;

 private:
  const std::shared_ptr<internal::AddressClaims> claims_;
  const internal::AddressClaims::Held::iterator entry_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_ADDRESS_CLAIMS_H_
