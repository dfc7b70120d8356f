// TcpForward and UdpForward: a local address whose traffic the relay node
// carries to a named target through a relay port.
//
// TcpForward::create listens on `from` with the accept backlog; UdpForward's
// binds a UDP socket on `from`.  On a dry-run manager both check their
// arguments and claim `from` with the manager in place of binding it.  Moving
// the bytes is the engine's business: these objects hold and report their
// sockets.  A forward keeps its relay port and its manager alive.
// Thread-safety: const operations may be called from any thread.

#ifndef PLATFORM_RELAY_FORWARDS_H_
#define PLATFORM_RELAY_FORWARDS_H_

#include <string>

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/relay_types.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

class OXBOW_EXPORT TcpForward {
 public:
  // Empty (and a "relay_engine" log line) for an empty relay port or target
  // name, an unset from or to address, or a failed bind or listen (in a dry
  // run: `from` claimed already).
  // *refusal (when given) names the argument refused.
  static TcpForwardPtr create(ConnectionManagerPtr connectionManager,
                              const RelayPortPtr& relayPort,
                              const SocketAddress& from,
                              const SocketAddress& to,
                              const std::string& targetName, int acceptBacklog,
                              Refusal* refusal = nullptr);
  // A forward that listens on the socket of `previous` (the same `from`,
  // already bound) and carries to a new place: a reload that changes a
  // forward's other fields keeps its socket, and so its address (in a dry
  // run its claim, shared).  Empty (and a log line) as create().
  static TcpForwardPtr createReplacing(const TcpForwardPtr& previous,
                                       const RelayPortPtr& relayPort,
                                       const SocketAddress& to,
                                       const std::string& targetName,
                                       int acceptBacklog,
                                       Refusal* refusal = nullptr);
  ~TcpForward();
  TcpForward(const TcpForward&) = delete;
  TcpForward& operator=(const TcpForward&) = delete;

  // `from` as bound (an ephemeral port shows its number).
  const SocketAddress& getFrom() const { return from_; }
  // `from` as asked for at creation.
  const SocketAddress& getRequestedFrom() const { return requestedFrom_; }
  const SocketAddress& getTo() const { return to_; }
  const std::string& getTargetName() const { return targetName_; }
  int getAcceptBacklog() const { return acceptBacklog_; }
  const RelayPortPtr& getRelayPort() const { return relayPort_; }
  int fd() const { return fd_; }

  // Writes one node, a map: from, to, target, relay_port, accept_backlog.
  void emitStatus(YAML::Emitter* out) const;

 private:
  TcpForward(ConnectionManagerPtr connectionManager, RelayPortPtr relayPort,
             int fd, AddressClaimPtr claim, const SocketAddress& requestedFrom,
             const SocketAddress& from, const SocketAddress& to,
             const std::string& targetName, int acceptBacklog);

  const ConnectionManagerPtr connectionManager_;
  const RelayPortPtr relayPort_;
  const int fd_;
  const AddressClaimPtr claim_;  // a dry run's hold on `from`
  const SocketAddress requestedFrom_;
  const SocketAddress from_;
  const SocketAddress to_;
  const std::string targetName_;
  const int acceptBacklog_;
};

class OXBOW_EXPORT UdpForward {
 public:
  // As TcpForward::create, without a backlog; binds a UDP socket.
  static UdpForwardPtr create(ConnectionManagerPtr connectionManager,
                              const RelayPortPtr& relayPort,
                              const SocketAddress& from,
                              const SocketAddress& to,
                              const std::string& targetName,
                              Refusal* refusal = nullptr);
  // As TcpForward::createReplacing.
  static UdpForwardPtr createReplacing(const UdpForwardPtr& previous,
                                       const RelayPortPtr& relayPort,
                                       const SocketAddress& to,
                                       const std::string& targetName,
                                       Refusal* refusal = nullptr);
  ~UdpForward();
  UdpForward(const UdpForward&) = delete;
  UdpForward& operator=(const UdpForward&) = delete;

  const SocketAddress& getFrom() const { return from_; }
  const SocketAddress& getRequestedFrom() const { return requestedFrom_; }
  const SocketAddress& getTo() const { return to_; }
  const std::string& getTargetName() const { return targetName_; }
  const RelayPortPtr& getRelayPort() const { return relayPort_; }
  int fd() const { return fd_; }

  // Writes one node, a map: from, to, target, relay_port.
  void emitStatus(YAML::Emitter* out) const;

 private:
  UdpForward(ConnectionManagerPtr connectionManager, RelayPortPtr relayPort,
             int fd, AddressClaimPtr claim, const SocketAddress& requestedFrom,
             const SocketAddress& from, const SocketAddress& to,
             const std::string& targetName);

  const ConnectionManagerPtr connectionManager_;
  const RelayPortPtr relayPort_;
  const int fd_;
  const AddressClaimPtr claim_;  // a dry run's hold on `from`
  const SocketAddress requestedFrom_;
  const SocketAddress from_;
  const SocketAddress to_;
  const std::string targetName_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_FORWARDS_H_
