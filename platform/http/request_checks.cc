// Request checks: Transfer-Encoding, method, Host, target and the host named.

#include "platform/http/request_checks.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace oxbow {
namespace relay {
namespace {

// A tchar as RFC 9110 defines it: an ASCII letter, a digit or one of the listed symbols, so space,
// comma, semicolon, '=' and any byte above 127 are refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  static constexpr char kOthers[] = "!#$%&'*+-.^_`|~";
  // The '\0' test is needed because strchr also finds the string's terminator, which would let a
  // NUL byte pass as a token character.
  return c != '\0' && std::strchr(kOthers, c) != nullptr;
}

bool isToken(std::string_view text) {
  // An empty name is no token, so a coding written as ";q=1" is refused with 400.
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// `text` without leading and trailing spaces and tabs.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  // A value of blanks alone, or an empty one, gives an empty view, which listElements then drops.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isChunked(std::string_view coding) {
  return coding.size() == 7 && strncasecmp(coding.data(), "chunked", 7) == 0;
}

// The codings of `values` as written, lists split and empty elements
// dropped (RFC 9110 §5.6.1).
std::vector<std::string_view> listElements(
    const std::vector<std::string_view>& values) {
  std::vector<std::string_view> elements;
  for (std::string_view value : values) {
    while (!value.empty()) {
      // Each element runs to the next comma or to the end. For example, " chunked ," gives
      // "chunked" and then an empty element that is dropped. The loop stops after a last piece
      // that has no comma.
      const size_t comma = value.find(',');
      const std::string_view element = trim(value.substr(0, comma));
      if (!element.empty()) elements.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return elements;
}

// True for the line of the last chunk: a size of zeros ("0", "000;x=y").
bool isLastChunkLine(std::string_view line) {
  // The size is the leading run of hex digits, so "000;e=1" gives "000". It names the last chunk
  // only when that run is non-empty and all zeros, so "10" and ";x" do not.
  const std::string_view size =
      line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

int checkHost(const ParsedRequest& request) {
  const std::vector<std::string_view> hosts = request.fieldValues("Host");
  // Two Host fields are refused even when they agree. A missing one is allowed only before
  // HTTP/1.1, since version is major*10+minor and HTTP/1.0 is 10.
  if (hosts.size() > 1) return 400;
  if (hosts.empty()) return request.version >= 11 ? 400 : 0;
  return isValidHost(hosts[0]) ? 0 : 400;
}

}  // namespace

int checkMethod(std::string_view method) {
  // The comparison is exact and case-sensitive, so "get" or "Head" falls through to 501.
  if (method == "GET" || method == "HEAD") return 0;
  static constexpr std::string_view kKnown[] = {
      "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view known : kKnown) {
    if (method == known) return 405;
  }
  return 501;
}

int checkTransferCodings(const std::vector<std::string_view>& codings,
                         unsigned version, bool hasContentLength) {
  // With no Transfer-Encoding, framing is left to Content-Length or to its absence.
  if (codings.empty()) return 0;
  // Length unknowable, or framing that a sender in between may read apart.
  if (version < 11 || hasContentLength) return 400;
  const std::vector<std::string_view> elements = listElements(codings);
  // The final element must be exactly "chunked" in any case and without parameters; "chunked;x=1"
  // fails the length test in isChunked.
  if (elements.empty() || !isChunked(elements.back())) return 400;
  bool unknown = false;
  // Every element before the last must be a token name other than chunked. For example, "gzip,
  // chunked" passes this loop with unknown set and gives 501, while "chunked, chunked" gives 400.
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    // A coding may carry parameters ("gzip;q=1"); its name comes first.
    const std::string_view name =
        trim(elements[i].substr(0, elements[i].find(';')));
    if (!isToken(name) || isChunked(name)) return 400;
    unknown = true;
  }
  return unknown ? 501 : 0;
}

int checkChunkFraming(std::string_view pending, size_t lineLimit,
                      size_t trailerLimit) {
  // The CRLF that ends the previous chunk's data is not part of the next chunk line, so it must
  // not count against lineLimit.
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  const size_t lineEnd = pending.find("\r\n");
  // Before a CRLF arrives, all of pending counts as the line, so an over-long line is refused
  // before it ends. With a limit of 10, "5;a=xxxxxxx" (11 bytes) gives 413.
  if (std::min(lineEnd, pending.size()) > lineLimit) return 413;
  // An unfinished line, or the line of a chunk that carries data, needs no trailer check.
  if (lineEnd == std::string_view::npos ||
      !isLastChunkLine(pending.substr(0, lineEnd))) {
    return 0;
  }
  // The trailer fields, each with its CRLF, up to the empty line that ends
  // them.
  const std::string_view rest = pending.substr(lineEnd + 2);
  size_t trailers = 0;
  // A CRLF right after the last chunk line means no trailers, so the count is 0. Otherwise the
  // count runs to the blank line, or over all of rest while that line is unseen. For example,
  // "X-T: " plus 14 't' and a CRLF is 21 bytes, which is over a limit of 20.
  if (rest.substr(0, 2) != "\r\n") {
    const size_t end = rest.find("\r\n\r\n");
    trailers = end == std::string_view::npos ? rest.size() : end + 2;
  }
  return trailers > trailerLimit ? 431 : 0;
}

HeaderCheck checkRequestHeader(const ParsedRequest& request,
                               const SocketAddress& boundAddress,
                               bool readsOnly) {
  HeaderCheck check;
  check.status = checkTransferCodings(
      request.fieldValues("Transfer-Encoding"), request.version,
      !request.fieldValues("Content-Length").empty());
  if (check.status != 0) return check;
  // CONNECT is refused on every server; other methods are refused only when readsOnly is set.
  if (readsOnly || request.method == "CONNECT") {
    check.status = checkMethod(request.method);
    if (check.status != 0) return check;
  }
  check.status = checkHost(request);
  if (check.status != 0) return check;
  // This is taken before resolving, because only the raw target shows that it was in asterisk
  // form.
  const bool asterisk = request.target == "*";
  auto target =
      resolveRequestTarget(request.target, request.field("Host"), boundAddress);
  if (!target || (asterisk && request.method != "OPTIONS")) {
    check.status = 400;
    return check;
  }
  if (!answersForHost(boundAddress,
                      std::string(target->url.encoded_host_and_port()))) {
    check.status = 421;
    return check;
  }
  // target is filled only on success, so a refused check carries a default RequestTarget.
  check.target = std::move(*target);
  return check;
}

}  // namespace relay
}  // namespace oxbow
