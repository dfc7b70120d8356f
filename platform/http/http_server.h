// HttpServer: a small embedded HTTP/1.1 server for management pages.
//
// create() binds a listening socket (without SO_REUSEPORT, so an address in
// use is refused) and serves on a pool of worker threads.  Handlers are
// registered as regular expressions over the whole request path and tried in
// registration order; the first match handles the request.  Every response
// carries "X-Content-Type-Options: nosniff" and, unless the handler changes
// it, "Content-Type: text/plain; charset=utf-8".  A handler that throws gets
// a bare 500 response; its text never reaches the client.  A request target
// that is not a path (or has a broken %-escape) gets 400, no match 404, and a
// request read while the server is being destroyed 503, without a handler.
//
// Held through std::shared_ptr<HttpServer>.  The destructor stops the server
// and joins its threads: once it returns no handler runs any more (so it
// must not run on a handler's own thread, which it would wait for).  Register
// handlers before requests arrive; registerHandler is guarded, but a request
// that comes first sees fewer handlers (404).  Thread-safety: all public
// operations may be called from any thread.

#ifndef PLATFORM_HTTP_HTTP_SERVER_H_
#define PLATFORM_HTTP_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/http/http_request.h"

namespace oxbow {
namespace relay {

using HttpHandler = std::function<void(const std::shared_ptr<HttpRequest>&,
                                       const std::shared_ptr<HttpResponse>&)>;

class OXBOW_EXPORT HttpServer {
 public:
  // Binds `address` and serves with `threads` worker threads.  Empty (and a
  // log line on channel "http_server") for an unset address or a failed
  // bind, such as an address already in use.
  static std::shared_ptr<HttpServer> create(const SocketAddress& address,
                                            int threads);
  // A server that checks `address` as create() does but never binds or
  // serves (for dry runs); its bound address is the one asked for.
  static std::shared_ptr<HttpServer> createUnbound(
      const SocketAddress& address);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds a handler for paths that `pattern` matches as a whole (ECMAScript
  // regular expression, matched without backtracking, so back-references are
  // not supported).  False, with a log line, for a pattern that does not
  // compile.
  bool registerHandler(const std::string& pattern, HttpHandler handler);

  // The address the server listens on (an ephemeral port shows its number).
  const SocketAddress& getBoundAddress() const;
  bool isBound() const;

  class Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_HTTP_SERVER_H_
