/*
 * Gives a held address its ownership: release() closes the socket and drops this object's claim
 * reference, and a move hands fd, claim and kind over, leaving the source with -1 and kNothing so
 * it releases nothing.
 */
#include "platform/relay/held_address.h"

#include <fcntl.h>

#include <utility>

#include "platform/relay/address_claims.h"
#include "platform/relay/socket_util.h"

namespace oxbow {
namespace relay {

HeldAddress::~HeldAddress() { release(); }

HeldAddress::HeldAddress(HeldAddress&& other) noexcept
    : kind_(other.kind_),
      fd_(std::exchange(other.fd_, -1)),
      claim_(std::move(other.claim_)),
      bound_(other.bound_) {
  other.kind_ = Kind::kNothing;
}

HeldAddress& HeldAddress::operator=(HeldAddress&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = std::exchange(other.kind_, Kind::kNothing);
    fd_ = std::exchange(other.fd_, -1);
    claim_ = std::move(other.claim_);
    bound_ = other.bound_;
  }
  return *this;
}

void HeldAddress::release() {
  internal::closeSocket(fd_);
  fd_ = -1;
  claim_.reset();
  kind_ = Kind::kNothing;
}

bool HeldAddress::share(HeldAddress* copy, std::string* error) const {
  // Onto itself it holds already; releasing first would drop a claim.
  if (copy == this) return true;
  int fd = -1;
  if (fd_ >= 0) {
    // A second descriptor of the same socket, so each holder closes its own.
    fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      *error = "its socket cannot be shared";
      return false;
    }
  }
  // Released only after the duplicate succeeded, so a failure leaves the copy as it was.
  copy->release();
  copy->kind_ = kind_;
  copy->fd_ = fd;
  copy->claim_ = claim_;
  copy->bound_ = bound_;
  return true;
}

}  // namespace relay
}  // namespace oxbow
