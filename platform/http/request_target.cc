// Request targets: origin, absolute, asterisk and authority forms.

#include "platform/http/request_target.h"

#include <netinet/in.h>
#include <strings.h>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <utility>

namespace oxbow {
namespace relay {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// True for the bytes that may stand unescaped in a path and query: the
// unreserved and sub-delims sets, ':', '@', '/' and '?'.
bool isTargetChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  static constexpr char kOthers[] = "-._~!$&'()*+,;=:@/?";
  return c != '\0' && std::strchr(kOthers, c) != nullptr;
}

// True when text[i] is a '%' that starts an escape ("%4A").
bool startsEscape(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
         isHexDigit(text[i + 2]);
}

// `text` with every byte that may not stand in a path or query
// percent-encoded; escapes already there are kept as they are.
std::string encodeTarget(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (isTargetChar(c) || startsEscape(text, i)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

// True for a port that names a TCP port: digits (any number of leading
// zeros) of a value up to 65535, or none (which RFC 3986 allows).
bool isPortInRange(std::string_view port) {
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// True for a plain host[:port], without user information.
bool isPlainAuthority(std::string_view text) {
  if (text.empty()) return false;
  auto authority = boost::urls::parse_authority(text);
  return authority && !authority->has_userinfo() &&
         !authority->encoded_host().empty() && isPortInRange(authority->port());
}

// The target for the absolute URL `text`, which must name an authority.
std::optional<RequestTarget> fromUrl(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);  // a view into `text`
  if (!parsed || !parsed->has_authority() || !isPortInRange(parsed->port())) {
    return std::nullopt;
  }
  RequestTarget target{std::string(parsed->encoded_path()),
                       boost::urls::url(*parsed)};
  return target;
}

// An absolute-form target: scheme and authority as received, the rest
// encoded as an origin-form target is.
std::optional<RequestTarget> fromAbsoluteForm(std::string_view target) {
  const size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
    return std::nullopt;
  }
  const size_t authorityEnd = target.find_first_of("/?", schemeEnd + 3);
  // Checked as written: the URL parser would read "h:-1/x" as "h:" and a
  // path.
  const auto authority = boost::urls::parse_authority(
      target.substr(schemeEnd + 3, authorityEnd - (schemeEnd + 3)));
  if (!authority || !isPortInRange(authority->port())) return std::nullopt;
  if (authorityEnd == std::string_view::npos) {
    return fromUrl(std::string(target));
  }
  return fromUrl(std::string(target.substr(0, authorityEnd)) +
                 encodeTarget(target.substr(authorityEnd)));
}

// True for an address in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool isLoopback(const SocketAddress& address) {
  if (address.isV4()) {
    const auto* v4 =
        reinterpret_cast<const sockaddr_in*>(address.sockaddrPtr());
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (!address.isV6()) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.sockaddrPtr());
  const in6_addr& ip = v6->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
  return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
}

}  // namespace

std::optional<RequestTarget> resolveRequestTarget(
    std::string_view target, std::string_view host,
    const SocketAddress& boundAddress) {
  target = target.substr(0, target.find('#'));
  const std::string authority =
      isPlainAuthority(host) ? std::string(host) : boundAddress.toString();
  if (target == "*") return fromUrl("http://" + authority);
  if (!target.empty() && target[0] == '/') {
    return fromUrl("http://" + authority + encodeTarget(target));
  }
  return fromAbsoluteForm(target);
}

bool isValidHost(std::string_view host) { return isPlainAuthority(host); }

bool answersForHost(const SocketAddress& boundAddress, std::string_view host) {
  if (!isLoopback(boundAddress)) return true;
  auto authority = boost::urls::parse_authority(host);
  if (!authority) return false;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return true;
    case boost::urls::host_type::name: {
      const auto name = authority->encoded_host();
      return name.size() == 9 &&
             strncasecmp(name.data(), "localhost", name.size()) == 0;
    }
    default:
      return false;
  }
}

}  // namespace relay
}  // namespace oxbow
