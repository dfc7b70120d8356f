// Shared names of the relay engine: connection types and shared pointers.
// An AddressClaim is a dry run's hold on an address that a live run would
// bind (address_claims.h); it is opaque outside the engine.

#ifndef PLATFORM_RELAY_RELAY_TYPES_H_
#define PLATFORM_RELAY_RELAY_TYPES_H_

#include <memory>

namespace oxbow {
namespace relay {

// The kind of a connection; a thru target's isUdp flag maps false to TCP and
// true to UDP.  No other value is used.
enum RelayMessage_ConnectionType {
  RelayMessage_ConnectionType_TCP = 1,
  RelayMessage_ConnectionType_UDP = 2,
};

class AddressClaim;
class ConnectionManager;
class RelayPort;
class TcpForward;
class UdpForward;

using AddressClaimPtr = std::shared_ptr<const AddressClaim>;
using ConnectionManagerPtr = std::shared_ptr<ConnectionManager>;
using RelayPortPtr = std::shared_ptr<RelayPort>;
using TcpForwardPtr = std::shared_ptr<TcpForward>;
using UdpForwardPtr = std::shared_ptr<UdpForward>;

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_RELAY_TYPES_H_
