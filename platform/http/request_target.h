// Request targets: what HttpServer makes of the target of a request line.
//
// A target in origin form ("/path?query") or absolute form
// ("http://host/path?query") becomes an absolute URL and the path that the
// handler patterns see; asterisk form ("*") and, for CONNECT, authority form
// ("host:port") have no path and become the URL of the server itself.  The
// target is never normalised: "%2F" and "/../" stay as they came.  Bytes
// that may not stand in a URL, a '%' that starts no escape among them, are
// percent-encoded; a fragment, which a client should not send, is dropped.
// Internal to libhttp_server_lib; pure functions, safe from any thread.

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
  // the query); empty for the asterisk and authority forms.
  std::string path;
  boost::urls::url url;
};

// The URL and path of a request for `target` with Host header `host` ("" when
// there is none) on a server bound to `boundAddress`.  Origin and asterisk
// forms take their authority from `host` when it is a plain host[:port],
// else from `boundAddress`; the absolute form keeps its own.  nullopt for a
// target in none of the forms.
std::optional<RequestTarget> resolveRequestTarget(
    std::string_view method, std::string_view target, std::string_view host,
    const SocketAddress& boundAddress);

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_REQUEST_TARGET_H_
