// HttpClient: a blocking HTTP/1.1 client for tests and benchmarks.
//
// Keeps one connection to a server open across requests (keep-alive) and
// opens a new one when the server has closed it.  A request and its reply
// together must complete within the client's timeout.  Targets, header
// names and values are sent byte for byte as given.  For tests and
// benchmarks only: part of no installed library.  Thread-safety: one thread
// at a time per client.

#ifndef PLATFORM_HTTP_TESTING_HTTP_CLIENT_H_
#define PLATFORM_HTTP_TESTING_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/socket_address.h"

namespace oxbow {
namespace testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string body;
  HttpHeaders headers;  // in the order received

  // The first value of header `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // How many times header `name` (case-insensitive) was sent.
  size_t headerCount(const std::string& name) const;
};

class HttpClient {
 public:
  explicit HttpClient(
      const SocketAddress& server,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `method target` with `headers` (Host defaults to the server's
  // address) and, when not empty, `body`; returns the reply.  nullopt when
  // no whole reply came; error() then says why.
  std::optional<HttpReply> send(const std::string& method,
                                const std::string& target,
                                const HttpHeaders& headers = {},
                                const std::string& body = "");
  std::optional<HttpReply> get(const std::string& target,
                               const HttpHeaders& headers = {}) {
    return send("GET", target, headers);
  }

  // Why the last request failed ("" after a success).
  const std::string& error() const;
  // True when the last request failed for want of a connection.
  bool connectFailed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing
}  // namespace oxbow

#endif  // PLATFORM_HTTP_TESTING_HTTP_CLIENT_H_
