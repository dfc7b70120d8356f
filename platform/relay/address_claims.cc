/*
 * Tracks, per transport and port, the Cover of each held address: what part of IPv4 and IPv6 it
 * takes. coverOf turns a socket address into a Cover and clash compares two Covers family by
 * family. claim refuses a Cover that clashes with any held under the same key, else stores it and
 * returns an AddressClaim, whose destructor calls release to erase that entry.
 */
#include "platform/relay/address_claims.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace oxbow {
namespace relay {
namespace internal {
namespace {

// What a socket bound to `address` takes (see the rule in the header).
AddressClaims::Cover coverOf(const SocketAddress& address, bool v6Only) {
  AddressClaims::Cover cover;
  if (address.isV4()) {
    const auto* v4 =
        reinterpret_cast<const sockaddr_in*>(address.sockaddrPtr());
    cover.v4 = v4->sin_addr.s_addr;
    return cover;
  }
  const in6_addr& v6 =
      reinterpret_cast<const sockaddr_in6*>(address.sockaddrPtr())->sin6_addr;
  if (!v6Only && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t mapped;
    std::memcpy(&mapped, v6.s6_addr + 12, sizeof(mapped));
    cover.v4 = mapped;
    return cover;
  }
  cover.v6.emplace();
  std::memcpy(cover.v6->data(), v6.s6_addr, cover.v6->size());
  // Dual-stack "::" takes all of both families: an all-zero v6 plus v4 INADDR_ANY, which is zero
  // and so matches the wildcard test in clash.
  if (!v6Only && IN6_IS_ADDR_UNSPECIFIED(&v6)) cover.v4 = INADDR_ANY;
  return cover;
}

// Whether two addresses of one family clash: equal, or one is the wildcard.
template <typename Address>
bool clash(const std::optional<Address>& a, const std::optional<Address>& b) {
  if (!a || !b) return false;
  // An absent family never clashes; an all-zero Address{} is the family's wildcard.
  return *a == Address{} || *b == Address{} || *a == *b;
}

bool clash(const AddressClaims::Cover& a, const AddressClaims::Cover& b) {
  return clash(a.v4, b.v4) || clash(a.v6, b.v6);
}

}  // namespace

bool AddressClaims::wouldClash(const SocketAddress& a, bool aV6Only,
                               const SocketAddress& b, bool bV6Only) {
  if (!(a.isV4() || a.isV6()) || !(b.isV4() || b.isV6())) return false;
  // Ports are compared here because wouldClash has no key; in claim the (transport, port) key
  // already keeps ports apart.
  if (a.port() == 0 || a.port() != b.port()) return false;
  return clash(coverOf(a, aV6Only), coverOf(b, bV6Only));
}

int AddressClaims::claim(RelayMessage_ConnectionType transport,
                         const SocketAddress& address, bool v6Only,
                         AddressClaimPtr* claim) {
  claim->reset();
  if (!(address.isV4() || address.isV6()) || address.port() == 0) return 0;
  const Cover cover = coverOf(address, v6Only);
  const auto key = std::make_pair(static_cast<int>(transport), address.port());
  Held::iterator entry;
  {
    MutexLock lock(&mutex_);
    auto range = held_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (clash(it->second, cover)) return EADDRINUSE;
    }
    // The check and the insert share one lock, so two racing claims cannot both pass. A multimap
    // iterator stays valid while other entries come and go, so release can erase through it later.
    entry = held_.emplace_hint(range.second, key, cover);
  }
  *claim = std::make_shared<const AddressClaim>(shared_from_this(), entry);
  return 0;
}

void AddressClaims::release(Held::iterator entry) {
  MutexLock lock(&mutex_);
  held_.erase(entry);
}

}  // namespace internal
}  // namespace relay
}  // namespace oxbow
