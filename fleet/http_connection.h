// HttpConnection: one HTTP/1.1 connection (plain or TLS) of an EtcdClient,
// with deadlines.  Internal to the etcd source library.
//
// Every operation is asynchronous underneath and run on the client's
// io_context by the calling thread until it completes, its deadline passes
// or the client is interrupted; a connection whose operation was cut short
// is closed.  Only a stream's pending read outlives a call: at its deadline
// it stays pending, and the next readSome waits for it.  Handlers hold the
// connection's state, so closing or destroying it with a read pending is
// safe.  Thread-safety: the thread that runs the io_context only.

#ifndef FLEET_HTTP_CONNECTION_H_
#define FLEET_HTTP_CONNECTION_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fleet/etcd_client.h"

namespace oxbow {
namespace relay {
namespace internal {

using Deadline = std::chrono::steady_clock::time_point;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One endpoint of the store, from "http://HOST:PORT" or "https://HOST:PORT".
struct EtcdEndpoint {
  std::string url;  // as given
  bool tls = false;
  std::string host;  // an IPv6 address without its brackets
  std::string port;
};
// False with *error when `url` is no such URL (a path, a query, user
// information and other schemes are refused).
bool parseEndpoint(const std::string& url, EtcdEndpoint* endpoint,
                   std::string* error);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// What the connections of one client share.
struct ConnectionContext {
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ssl::context> tls;  // for https endpoints
  std::atomic<bool> interrupted{false};
  std::atomic<uint64_t> requests{0};
};

// Runs the context's handlers until `done` is true (true), `deadline`
// passes or the client is interrupted (false).
bool runUntil(ConnectionContext* context, const bool& done, Deadline deadline);
// Runs them until `done`, whatever the time: for an operation already cut
// short, whose end is on its way.
void runUntilDone(ConnectionContext* context, const bool& done);

class HttpConnection {
 public:
  HttpConnection(ConnectionContext* context, const EtcdEndpoint& endpoint);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const EtcdEndpoint& endpoint() const;

  // POSTs `body` to `target` and reads the whole answer (a body of at most
  // `limit` bytes) by `deadline`, connecting first when needed.  A kept
  // connection that the server closed meanwhile is opened again once.
  bool exchange(const std::string& target, const std::string& body,
                const HeaderList& headers, Deadline deadline, size_t limit,
                HttpAnswer* answer, EtcdError* error);

  // The streaming form, on a fresh connection: sends the request and reads
  // the answer's header (*status).  The body follows through readSome.
  bool openStream(const std::string& target, const std::string& body,
                  const HeaderList& headers, Deadline deadline, int* status,
                  EtcdError* error);
  enum class Read { kData, kTimeout, kEnded, kFailed };
  // Appends what the stream has sent to *out, waiting until `deadline` for
  // something.  kTimeout (also when interrupted) leaves the read pending;
  // kEnded: the body is complete; kFailed: *error says why.
  Read readSome(Deadline deadline, std::string* out, EtcdError* error);

  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace internal
}  // namespace relay
}  // namespace oxbow

#endif  // FLEET_HTTP_CONNECTION_H_
