// HeldAddress: the address that a relay port, a forward or a management
// interface holds while it lives: a bound socket, or, on a dry-run manager,
// the manager's claim on the address in its place.
//
// Given out only by ConnectionManager::holdAddress, which makes the one
// decision "claim in a dry run, bind otherwise".  A HeldAddress owns its
// socket (closed when it goes) or a copy of its claim (given back when the
// last copy goes); it moves but does not copy: share() makes a second hold
// on the same socket or claim.  An address that its owner's own server
// binds (a management interface) is held by that server in a live run: its
// HeldAddress then holds nothing and says so (ownerBinds()).
// Thread-safety: const operations may be called from any thread.

#ifndef PLATFORM_RELAY_HELD_ADDRESS_H_
#define PLATFORM_RELAY_HELD_ADDRESS_H_

#include <string>

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"

namespace oxbow {
namespace relay {

class OXBOW_EXPORT HeldAddress {
 public:
  // Holds nothing.
  HeldAddress() = default;
  ~HeldAddress();
  HeldAddress(HeldAddress&& other) noexcept;
  HeldAddress& operator=(HeldAddress&& other) noexcept;
  HeldAddress(const HeldAddress&) = delete;
  HeldAddress& operator=(const HeldAddress&) = delete;

  // The socket, or -1 for a claim (a dry run) or nothing.
  int fd() const { return fd_; }
  // The address as bound (an ephemeral port shows its number); for a claim,
  // or for an address its owner binds, the address asked for.
  const SocketAddress& bound() const { return bound_; }
  // True when the manager bound nothing and the owner's own server is to
  // bind the address (a live run); false for a socket or a claim.
  bool ownerBinds() const { return kind_ == Kind::kOwnerBinds; }

  // A second hold on the same socket (a new descriptor of it) or the same
  // claim, for an object that takes this one's place; false with the reason
  // in *error when the socket cannot be shared.
  bool share(HeldAddress* copy, std::string* error) const;

 private:
  friend class ConnectionManager;
  enum class Kind { kNothing, kSocket, kClaim, kOwnerBinds };

  void release();

  Kind kind_ = Kind::kNothing;
  int fd_ = -1;
  AddressClaimPtr claim_;  // a dry run's hold (empty for port 0)
  SocketAddress bound_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_HELD_ADDRESS_H_
