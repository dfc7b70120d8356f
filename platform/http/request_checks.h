// Request checks: what HttpServer refuses in a request's header, before it
// reads the body or chooses a handler.
//
// RFC 9112 framing and target rules, and the host names the server answers
// for; see checkRequestHeader().  Internal to libhttp_server_lib; pure
// functions, safe from any thread.

#ifndef PLATFORM_HTTP_REQUEST_CHECKS_H_
#define PLATFORM_HTTP_REQUEST_CHECKS_H_

#include <string_view>
#include <vector>

#include "platform/common/socket_address.h"
#include "platform/http/request_parser.h"
#include "platform/http/request_target.h"

namespace oxbow {
namespace relay {

struct HeaderCheck {
  int status = 0;        // 0 when the request may be served, else the refusal
  RequestTarget target;  // where it goes, when status is 0
};

// 0 when the Transfer-Encoding field values `codings` (every field, in
// order) leave a body this server can read: none, or "chunked" alone.  400
// when the body's length cannot be known: "chunked" is not the final coding
// or comes twice, a coding is no token, or the request is HTTP/1.0 or also
// has a Content-Length.  501 for a coding before "chunked", as none is
// implemented.
int checkTransferCodings(const std::vector<std::string_view>& codings,
                         unsigned version, bool hasContentLength);

// The refusal of `pending`, the bytes that a chunked body's parser waits to
// see whole, from where a chunk line begins (after the CRLF that ends a
// chunk's data, which may come first): 413 once that line, size and
// extensions, is longer than `lineLimit`; after the last chunk's line, 431
// once its trailer section is longer than `trailerLimit`; else 0.
int checkChunkFraming(std::string_view pending, size_t lineLimit,
                      size_t trailerLimit);

// 0 for a method this server serves: GET and HEAD, as its pages are only
// read.  405 (to be sent with an Allow field) for any other method that
// HTTP defines (RFC 9110 and PATCH), CONNECT among them as nothing here
// opens a tunnel; 501 for a method it does not know (names are
// case-sensitive: "get" is one).
int checkMethod(std::string_view method);

// Checks the header of `request`, read by a server bound to `boundAddress`,
// in this order: its Transfer-Encoding (above); its method (checkMethod)
// when the server serves `readsOnly`, else only CONNECT (405);
// one valid Host, required in HTTP/1.1, else 400; an
// asterisk-form target only with OPTIONS, and a target of some form, else
// 400; then 421 for a host this server does not answer for (see
// answersForHost()).
HeaderCheck checkRequestHeader(const ParsedRequest& request,
                               const SocketAddress& boundAddress,
                               bool readsOnly = false);

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_REQUEST_CHECKS_H_
