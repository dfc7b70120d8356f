// Request targets: what HttpServer makes of the target of a request line.
//
// A target in origin form ("/path?query") or absolute form
// ("http://host/path?query") becomes an absolute URL and the path that the
// handler patterns see; asterisk form ("*") has no path and becomes the URL
// of the server itself.  The target is never normalised: "%2F" and "/../"
// stay as they came.  Bytes that may not stand in a URL, a '%' that starts
// no escape among them, are percent-encoded; a fragment, which a client
// should not send, is dropped.  Which host names a server answers for is
// decided here too.  Internal to libhttp_server_lib; pure functions, safe
// from any thread.

#ifndef PLATFORM_HTTP_REQUEST_TARGET_H_
#define PLATFORM_HTTP_REQUEST_TARGET_H_

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/socket_address.h"

namespace oxbow {
namespace relay {

struct RequestTarget {
  // The URL's path as it stands in `url` (still percent-encoded, without
  // the query); empty for the asterisk form.
  std::string path;
  boost::urls::url url;
};

// The URL and path of a request for `target` with Host header `host` ("" when
// there is none) on a server bound to `boundAddress`.  Origin and asterisk
// forms take their authority from `host` when it is a plain host[:port],
// else from `boundAddress`; the absolute form keeps its own.  nullopt for a
// target in none of the forms, or whose own port is out of range.
std::optional<RequestTarget> resolveRequestTarget(
    std::string_view target, std::string_view host,
    const SocketAddress& boundAddress);

// True for a valid Host field value: a host (a name, an IPv4 address or a
// bracketed IPv6 one, never empty) and an optional port of digits that
// names a TCP port (0 to 65535; may be empty), without user information.
bool isValidHost(std::string_view host);

// Whether a server bound to `boundAddress` answers a request whose URL names
// `host` (a valid Host value).  One bound to a loopback address answers only
// for an IP address or "localhost" (any case, any port): a web page whose own
// name has been pointed at 127.0.0.1 (DNS rebinding) gets no answer from it
// in a browser on the same machine, where other names are the page's.  Any
// other server answers for any host.
bool answersForHost(const SocketAddress& boundAddress, std::string_view host);

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_REQUEST_TARGET_H_
