// RelayPort: a TCP port on which a relay node accepts relay connections.
//
// create() binds and listens on the address (0.0.0.0:0 gives an ephemeral
// port); on a dry-run manager it checks the address and claims it with the
// manager in place of binding it.  The socket (or the claim) is given back
// when the last RelayPortPtr goes.  Thread-safety: const
// operations may be called from any thread.

#ifndef PLATFORM_RELAY_RELAY_PORT_H_
#define PLATFORM_RELAY_RELAY_PORT_H_

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/held_address.h"
#include "platform/relay/relay_types.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

class OXBOW_EXPORT RelayPort {
 public:
  // Empty (and a "relay_engine" log line) for an unset address or a failed
  // socket, bind or listen, such as an address already in use (in a dry run:
  // claimed already).
  // *refusal (when given) names the address and why.
  static RelayPortPtr create(const ConnectionManagerPtr& connectionManager,
                             const SocketAddress& address,
                             Refusal* refusal = nullptr);

  ~RelayPort();
  RelayPort(const RelayPort&) = delete;
  RelayPort& operator=(const RelayPort&) = delete;

  // The address bound (an ephemeral port shows its real number); in a dry
  // run the address asked for.
  const SocketAddress& getBoundAddress() const { return boundAddress_; }
  // The address asked for at creation (0.0.0.0:0 for an ephemeral port): a
  // reload keeps a port whose address the new file names again.
  const SocketAddress& getRequestedAddress() const { return requestedAddress_; }
  // The listening socket, or -1 in a dry run.
  int fd() const { return held_.fd(); }

  // The status node's layout, a map: {address: <bound address>}.  Calls
  // visit(key, value) for each pair in order; both status writers walk it.
  template <typename Visit>
  void visitStatus(Visit&& visit) const {
    visit("address", boundAddress_.toString());
  }
  // Writes the node.
  void emitStatus(YAML::Emitter* out) const;

 private:
  RelayPort(HeldAddress held, const SocketAddress& requestedAddress);

  const HeldAddress held_;  // the listening socket, or a dry run's claim
  const SocketAddress requestedAddress_;
  const SocketAddress boundAddress_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_RELAY_PORT_H_
