// HttpServer: a small embedded HTTP/1.1 server for management pages.
//
// create() binds a listening socket (without SO_REUSEPORT, so an address in
// use is refused) but serves nothing until start(): connections made before
// then wait in the kernel's backlog.  Register the handlers first, then call
// start(), and no request ever sees a partial set of handlers.  start() runs
// the network I/O on its threads and the handlers on two pools of as many
// more, one for quick handlers and one for the others, and shared handlers
// on one more thread (see HttpHandlerMode), so that neither a slow client
// nor a slow handler keeps others from being served, and a quick page never
// waits behind a slow one.  Handlers are
// registered as regular expressions over the whole request path as sent
// (still percent-encoded, the query removed; see HttpRequest::path()) and
// tried in registration order; the first match handles the request.
// Pipelined requests are answered in order.  Every response carries
// "X-Content-Type-Options: nosniff" and, unless the handler changes it,
// "Content-Type: text/plain; charset=utf-8".  A handler that throws gets a
// bare 500 response; its text never reaches the client.  Without a
// handler: no match 404, a request read while the server is being
// destroyed 503.  Neither ranges nor compression are served: a body always
// goes whole, as the handler wrote it.
//
// Requests refused before any handler (RFC 9112), each answered and then
// closed: one that does not parse 400; a Transfer-Encoding whose final
// coding is not "chunked", with "chunked" twice, beside a Content-Length or
// in HTTP/1.0 400, with any other coding before "chunked" 501; CONNECT 405
// (with "Allow: GET, HEAD"), and after serveReadsOnly() every method but
// GET and HEAD 405 or 501; in HTTP/1.1 a missing Host, and in any version
// two Hosts or an invalid one 400; an asterisk-form target but with OPTIONS
// 400.  A server bound to a loopback address answers only requests whose
// host (the Host field, or an absolute-form target's) is an IP address or
// "localhost", with any port, and others 421: a web page whose name was
// pointed at 127.0.0.1 (DNS rebinding) cannot read it through a browser on
// the same machine.  One empty line before a request line is skipped.
//
// Bounds, each answered and then closed: request line and header fields
// over 16 KiB together 431, and a chunked body's trailer fields count with
// them; a body over 64 KiB 413, and a chunked body's chunk extensions count
// with its data; one chunk line (size and extensions) over 4 KiB 413.  A
// header must arrive within 10 s of its first byte and a body within 10 s
// of its header, else 408; a connection without a request for 5 s (before
// the first or between two) is closed.  A request that would start a
// pool or shared handler is answered 503 with "Retry-After: 1" when 8 per
// pool thread already wait to start, or when the answers being written
// hold 64 MiB of bodies (a body that several share counted once).  At most
// 1,024 connections are open: a new client takes the place of one that gives
// way (first the one whose request has been arriving the longest, then the one
// idle the longest, then one that has sent nothing yet, then one whose answer
// began the longest ago; never one whose handler runs), and after that the
// server accepts nothing for 2 ms, so clients that reconnect at once
// cannot make it churn.
//
// Held through std::shared_ptr<HttpServer>.  The destructor closes the
// listener and every connection and joins the threads, whether or not
// start() ran; a handler that runs meanwhile finishes and its answer is
// still sent, with a short deadline.  Once it returns no handler runs any
// more (so it must not run on a handler's own thread, which it would wait
// for).  Thread-safety: all public operations may be called from any thread.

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

// How the server runs a handler.
enum class HttpHandlerMode {
  // On the handler pool: for a handler that may take its time.
  kPool,
  // On a pool of its own, never behind a kPool or kShared handler: for a
  // handler that takes microseconds and never blocks, such as a fixed page.
  kQuick,
  // Once for every request that reaches it while it runs for another:
  // those get the answer written for that one, its body held once for all
  // of them.  For a handler that answers every request alike, such as a
  // document; it sees the first request only.  Shared handlers run one at
  // a time, on a thread of their own, so the memory that the allocator
  // keeps after a large answer is kept once.
  kShared,
};

class OXBOW_EXPORT HttpServer {
 public:
  // Binds and listens on `address`, to serve once start() is called with
  // `threads` threads for the network I/O and as many for the handlers.
  // Empty (and a log line on channel "http_server") for an unset address,
  // fewer than one thread or a failed bind, such as an address in use.
  static std::shared_ptr<HttpServer> create(const SocketAddress& address,
                                            int threads);
  // A server that checks `address` as create() does but never binds or
  // serves (for dry runs); its bound address is the one asked for and its
  // start() does nothing.  A non-zero `bindError` (an errno value) refuses
  // it: EADDRINUSE, for an address the dry run holds already, with "claimed
  // already by another entry (dry run)"; any other with the line create()
  // logs when bind fails so.
  static std::shared_ptr<HttpServer> createUnbound(const SocketAddress& address,
                                                   int bindError = 0);

  // Whether a server on an IPv6 address takes IPv6 connections only:
  // create() leaves IPV6_V6ONLY at the system's default (on Linux
  // net.ipv6.bindv6only), which this reads from a new, unbound socket.
  // True where there is no IPv6.
  static bool listensIpv6Only();

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds a handler for paths that `pattern` matches as a whole (ECMAScript
  // regular expression, matched without backtracking, so back-references are
  // not supported), run as `mode` says.  False, with a log line, for a
  // pattern that does not compile.  A pattern sees the path as sent, so
  // "/status" does not match "/st%61tus".  Allowed at any time, but a
  // request handled before the call does not see the handler: register all
  // before start().
  bool registerHandler(const std::string& pattern, HttpHandler handler,
                       HttpHandlerMode mode = HttpHandlerMode::kPool);

  // From now on only GET and HEAD requests reach a handler: any other
  // method that HTTP defines is answered 405 with "Allow: GET, HEAD", an
  // unknown one 501, each then closed (RFC 9110 §15.5.6, §15.6.2).  For a
  // server whose pages are only read; call it before start().
  void serveReadsOnly();

  // Requests from now on no longer join a kShared handler's answer begun
  // before the call: the first of them starts a new one (for when what the
  // handler answers has changed).
  void renewSharedAnswers();

  // Starts accepting and serving, the queued connections first.  True once
  // serving, also on later calls, and always on an unbound server.  False,
  // with a log line, when the threads cannot start; the socket is then
  // closed and later calls are false too.
  bool start();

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
