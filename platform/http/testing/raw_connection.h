// RawConnection: a plain TCP connection for tests that send requests
// exactly as written and read answers byte for byte.
//
// Header-only, for tests (it asserts with GoogleTest): part of no library.
// Reads wait at most 5 s.  Thread-safety: one thread at a time.

#ifndef PLATFORM_HTTP_TESTING_RAW_CONNECTION_H_
#define PLATFORM_HTTP_TESTING_RAW_CONNECTION_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "platform/common/socket_address.h"

namespace oxbow {
namespace testing {

// A plain TCP connection for sending requests exactly as written.
class RawConnection {
 public:
  // Connects at once unless `later`; then connect() does.
  explicit RawConnection(const SocketAddress& address, bool later = false)
      : address_(address) {
    fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (!later) connect();
  }
  ~RawConnection() { ::close(fd_); }

  bool connect() {
    connected_ =
        ::connect(fd_, address_.sockaddrPtr(), address_.sockaddrLength()) == 0;
    return connected_;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // True when bytes (or the end of the stream) arrive within `milliseconds`.
  bool readableWithin(int milliseconds) {
    pollfd entry{fd_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&entry, 1, milliseconds) > 0;
  }
  void send(const std::string& text) { ASSERT_TRUE(trySend(text)); }
  // False when the connection fails before all of `text` is sent.
  bool trySend(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n =
          ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the server has closed the connection (or reset it) and
  // nothing it sent is left unread.
  bool closedWithin(int milliseconds) {
    if (!readableWithin(milliseconds)) return false;
    return buffer_.empty() && !fill();
  }
  // One response: status line and headers, then Content-Length bytes of
  // body.  "" when the connection ends first.
  std::string readResponse() {
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    size_t length = 0;
    const size_t field = buffer_.find("Content-Length: ");
    if (field < headerEnd) length = std::stoul(buffer_.substr(field + 16));
    while (buffer_.size() < headerEnd + 4 + length) {
      if (!fill()) return "";
    }
    std::string response = buffer_.substr(0, headerEnd + 4 + length);
    buffer_.erase(0, response.size());
    return response;
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  SocketAddress address_;
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// The body of `response`, all that follows its header.
inline std::string bodyOf(const std::string& response) {
  const size_t headerEnd = response.find("\r\n\r\n");
  return headerEnd == std::string::npos ? "" : response.substr(headerEnd + 4);
}

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_HTTP_TESTING_RAW_CONNECTION_H_
