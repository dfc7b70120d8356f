// Shared names of the relay engine: connection types and shared pointers.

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

class ConnectionManager;
class RelayPort;
class TcpForward;
class UdpForward;

using ConnectionManagerPtr = std::shared_ptr<ConnectionManager>;
using RelayPortPtr = std::shared_ptr<RelayPort>;
using TcpForwardPtr = std::shared_ptr<TcpForward>;
using UdpForwardPtr = std::shared_ptr<UdpForward>;

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_RELAY_TYPES_H_
