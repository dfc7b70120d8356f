// Shared names of the relay engine: connection types, shared pointers, and
// what a refusal names.
// An AddressClaim is a dry run's hold on an address that a live run would
// bind (address_claims.h); it is opaque outside the engine.

#ifndef PLATFORM_RELAY_RELAY_TYPES_H_
#define PLATFORM_RELAY_RELAY_TYPES_H_

#include <cstddef>
#include <memory>

namespace oxbow {
namespace relay {

// The kind of a connection; a thru target's isUdp flag maps false to TCP and
// true to UDP.  No other value is used.
enum RelayMessage_ConnectionType {
  RelayMessage_ConnectionType_TCP = 1,
  RelayMessage_ConnectionType_UDP = 2,
};

// Which argument made an engine operation refuse, and why, for a caller
// that shows the fault where that argument came from.  The operations that
// take one fill it when they refuse.
struct Refusal {
  enum class Argument {
    kNone,        // not refused, or for nothing the caller passed
    kRelayPort,   // no relay port
    kTargetName,  // a forward's target name (empty)
    kFrom,        // a forward's from address
    kTo,          // a forward's to address (unset)
    kPattern,     // a thru target's local target (no pattern, or taken)
    kPath,        // hop `hop` (from 0) of a thru target's path (unset)
    kAddress,     // the address of a relay port, a management interface or
                  // a target
    kName,        // a target's name (taken)
    kTimeout,     // a UDP target's timeout (outside the sane bounds)
  };
  enum class Reason {
    kNone,         // not refused, or a reason the caller cannot place
    kUnset,        // the argument is missing: unset, empty or null
    kUnavailable,  // the address is not to be had (bind or claim failed)
    kInvalid,      // it does not do (a pattern that does not compile)
    kTaken,        // the name or local target is registered already
  };
  Argument argument = Argument::kNone;
  Reason reason = Reason::kNone;
  size_t hop = 0;

  // Notes the argument refused and why; false, for `return refuse(...)`.
  static bool note(Refusal* refusal, Argument argument, Reason reason) {
    if (refusal) {
      refusal->argument = argument;
      refusal->reason = reason;
    }
    return false;
  }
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
