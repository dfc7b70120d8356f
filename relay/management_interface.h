// ManagementInterface: one HTTP endpoint serving a configuration's status.
//
// Serves "/" (a link page), "/status" (the configuration's status document)
// and every other path with a not-found page.  Held through a shared pointer
// made by create(); the configuration that owns it must outlive it, and the
// interface is the only holder of its server, whose destructor joins the
// server's threads, so no handler runs after the interface is gone.  A
// reload hands an interface, with its listening socket and its open
// connections, to the configuration that replaces its owner (serve()).  On a
// dry-run connection manager nothing binds: the interface claims its address
// with the manager, which refuses a second use as the kernel would.
// Thread-safety: the handlers run on the server's threads; "/" and the
// not-found page on its quick pool, "/status" on its handler pool, once for
// all the requests that arrive while a document is written, which share it.
// getStatus takes a status capture of the configuration under mutex_ and
// writes the document from it without any lock.

#ifndef RELAY_MANAGEMENT_INTERFACE_H_
#define RELAY_MANAGEMENT_INTERFACE_H_

#include <memory>

#include "platform/common/export.h"
#include "platform/common/mutex.h"
#include "platform/common/socket_address.h"
#include "platform/relay/held_address.h"
#include "platform/relay/relay_types.h"

namespace oxbow {
namespace relay {

class HttpServer;
class HttpRequest;
class HttpResponse;
class RelayConfiguration;

class OXBOW_EXPORT ManagementInterface {
 public:
  explicit ManagementInterface(const RelayConfiguration& configuration);
  ~ManagementInterface();
  ManagementInterface(const ManagementInterface&) = delete;
  ManagementInterface& operator=(const ManagementInterface&) = delete;

  // A new interface serving on `address`, or empty when its server cannot
  // be created; *refusal (when given) then says why: the address is unset,
  // or not to be had.
  static std::shared_ptr<ManagementInterface> create(
      const RelayConfiguration& configuration, const SocketAddress& address,
      Refusal* refusal = nullptr);

  // As create(), but the server only binds: connections wait in its backlog
  // until startServing() (a reload's new interface, before the switch).
  static std::shared_ptr<ManagementInterface> createIdle(
      const RelayConfiguration& configuration, const SocketAddress& address,
      Refusal* refusal = nullptr);

  // Creates the server (replacing any held before), registers the three
  // handlers and only then starts serving; false when the server cannot be
  // created or started.
  bool initialize(const SocketAddress& address);
  // Starts serving an interface made by createIdle(); false when the
  // server's threads cannot start.
  bool startServing();

  // From now on requests are answered from `configuration` (a reload's
  // switch); a request that already took its capture finishes with it, and
  // none that comes later shares that document.
  void serve(const RelayConfiguration& configuration);

  // The address given to create().
  const SocketAddress& getRequestedAddress() const { return requestedAddress_; }

  // The address the server listens on.  Only for interfaces that create()
  // returned.
  const SocketAddress& getBoundAddress() const;

  // Handlers.  "/status": the status document (text/plain).
  void getStatus(const std::shared_ptr<HttpRequest>& request,
                 const std::shared_ptr<HttpResponse>& response);
  // "/": a link to the status page (HTML).
  void rootPage(const std::shared_ptr<HttpRequest>& request,
                const std::shared_ptr<HttpResponse>& response);
  // Any other path: "Unknown page: <url>" with a link home (HTML; the URL is
  // HTML-escaped).
  void notFoundPage(const std::shared_ptr<HttpRequest>& request,
                    const std::shared_ptr<HttpResponse>& response);

 private:
  // Creates the server and registers the handlers, without serving.
  bool bindAndRegister(const SocketAddress& address);

  Mutex mutex_;
  const RelayConfiguration* configuration_ GUARDED_BY(mutex_);
  std::shared_ptr<HttpServer> httpServer_;
  HeldAddress held_;  // a dry run's claim on the address
  SocketAddress requestedAddress_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_MANAGEMENT_INTERFACE_H_
