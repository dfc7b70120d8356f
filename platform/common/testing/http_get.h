// httpGet: a minimal blocking HTTP/1.1 client for tests.
//
// Sends one GET with "Connection: close" and reads the response to the end
// of the stream; enough to fetch a management page without a client
// library.  Header-only, for tests; each call uses its own socket.

#ifndef PLATFORM_COMMON_TESTING_HTTP_GET_H_
#define PLATFORM_COMMON_TESTING_HTTP_GET_H_

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/common/socket_address.h"

namespace oxbow {
namespace testing {

struct HttpResult {
  int status = 0;  // 0 when there was no well-formed response
  std::string body;
  std::string error;  // why status is 0
};

inline HttpResult httpGet(const SocketAddress& address, const std::string& path,
                          int timeoutSeconds = 10) {
  HttpResult result;
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, address.sockaddrPtr(), address.sockaddrLength()) != 0) {
    result.error = "connect failed";
    ::close(fd);
    return result;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: " + address.toString() +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    result.error = "send failed";
    ::close(fd);
    return result;
  }
  std::string response;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
    response.append(buffer, n);
  }
  ::close(fd);
  const size_t headerEnd = response.find("\r\n\r\n");
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 ||
      headerEnd == std::string::npos) {
    result.error = n < 0 ? "receive failed" : "no response";
    return result;
  }
  result.status = std::atoi(response.c_str() + 9);
  result.body = response.substr(headerEnd + 4);
  return result;
}

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_COMMON_TESTING_HTTP_GET_H_
