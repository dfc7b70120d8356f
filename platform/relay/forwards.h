// TcpForward and UdpForward: a local address whose traffic the relay node
// carries to a named target through a relay port.
//
// TcpForward::create listens on `from` with the accept backlog; UdpForward's
// binds a UDP socket on `from`.  On a dry-run manager both check their
// arguments and claim `from` with the manager in place of binding it
// (ConnectionManager::holdAddress).  Moving the bytes is the engine's
// business: these objects hold and report their sockets.  A forward keeps
// its relay port and its manager alive.  What both kinds are and hold is
// their common base, Forward.
// Thread-safety: const operations may be called from any thread.

#ifndef PLATFORM_RELAY_FORWARDS_H_
#define PLATFORM_RELAY_FORWARDS_H_

#include <string>

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/held_address.h"
#include "platform/relay/relay_port.h"
#include "platform/relay/relay_types.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

class OXBOW_EXPORT Forward {
 public:
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  // `from` as bound (an ephemeral port shows its number).
  const SocketAddress& getFrom() const { return from_; }
  // `from` as asked for at creation.
  const SocketAddress& getRequestedFrom() const { return requestedFrom_; }
  const SocketAddress& getTo() const { return to_; }
  const std::string& getTargetName() const { return targetName_; }
  const RelayPortPtr& getRelayPort() const { return relayPort_; }
  // The socket, or -1 in a dry run.
  int fd() const { return held_.fd(); }

 protected:
  // The socket of a forward: a TCP listener or a UDP socket.
  using Socket = ConnectionManager::HoldRequest::Socket;

  // What a forward is made of, checked and held.
  struct Parts {
    ConnectionManagerPtr connectionManager;
    RelayPortPtr relayPort;
    HeldAddress held;
    SocketAddress requestedFrom;
    SocketAddress to;
    std::string targetName;
  };

  explicit Forward(Parts parts);
  ~Forward();

  // Checks the arguments and holds `from` for `socket` (a TCP listener with
  // `acceptBacklog`, or UDP): false after the refusal line, with the
  // argument refused in *refusal (when given).
  static bool makeParts(Socket socket, ConnectionManagerPtr connectionManager,
                        const RelayPortPtr& relayPort,
                        const SocketAddress& from, const SocketAddress& to,
                        const std::string& targetName, int acceptBacklog,
                        Refusal* refusal, Parts* parts);
  // The parts of a forward that takes `previous`'s place, on its socket (or
  // claim): false as makeParts.
  static bool replacingParts(Socket socket, const Forward& previous,
                             const RelayPortPtr& relayPort,
                             const SocketAddress& to,
                             const std::string& targetName, Refusal* refusal,
                             Parts* parts);

  // The status pairs both kinds show, in order: from, to, target,
  // relay_port.
  template <typename Visit>
  void visitCommonStatus(Visit&& visit) const {
    visit("from", from_.toString());
    visit("to", to_.toString());
    visit("target", targetName_);
    visit("relay_port", relayPort_->getBoundAddress().toString());
  }

 private:
  const ConnectionManagerPtr connectionManager_;
  const RelayPortPtr relayPort_;
  const HeldAddress held_;  // the socket on `from`, or a dry run's claim
  const SocketAddress requestedFrom_;
  const SocketAddress from_;
  const SocketAddress to_;
  const std::string targetName_;
};

class OXBOW_EXPORT TcpForward : public Forward {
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

  int getAcceptBacklog() const { return acceptBacklog_; }

  // The status node's layout, a map: from, to, target, relay_port,
  // accept_backlog.  Calls visit(key, value) for each pair in order; both
  // status writers walk it.
  template <typename Visit>
  void visitStatus(Visit&& visit) const {
    visitCommonStatus(visit);
    visit("accept_backlog", acceptBacklog_);
  }
  // Writes the node.
  void emitStatus(YAML::Emitter* out) const;

 private:
  TcpForward(Parts parts, int acceptBacklog);

  const int acceptBacklog_;
};

class OXBOW_EXPORT UdpForward : public Forward {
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

  // The status node's layout, a map: from, to, target, relay_port.
  template <typename Visit>
  void visitStatus(Visit&& visit) const {
    visitCommonStatus(visit);
  }
  // Writes the node.
  void emitStatus(YAML::Emitter* out) const;

 private:
  explicit UdpForward(Parts parts);
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_RELAY_FORWARDS_H_
