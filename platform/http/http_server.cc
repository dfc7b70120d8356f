// HttpServer: cpp-httplib underneath, with our own socket, dispatch and
// shutdown.
//
// The listening socket is made here rather than by cpp-httplib, which would
// set SO_REUSEPORT and so let a second server bind a port already in use.
// create() binds and listens; start() makes a WorkerPool of the requested
// size and runs cpp-httplib's accept loop on our listen thread, which hands
// each connection to the pool.  Every request, whatever its method, reaches
// Impl::handle, which builds the HttpRequest and tries the registered
// patterns in order on the path as sent.  Destruction closes the socket,
// lets the workers finish their connections and joins every thread.

#include "platform/http/http_server.h"

#include <httplib.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/logging.h"

namespace oxbow {
namespace relay {
namespace {

constexpr char kChannel[] = "http_server";

// An idle keep-alive connection holds a worker; a short timeout lets stop()
// finish within about a second.
constexpr time_t kKeepAliveTimeoutSeconds = 1;
constexpr size_t kKeepAliveMaxCount = 100;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
// Management requests carry no meaningful body.
constexpr size_t kPayloadMaxLength = 64 * 1024;
constexpr int kListenBacklog = 128;

// cpp-httplib matches its own routes with regex_match over the decoded path;
// this one matches every path, newlines included.
constexpr char kEveryPath[] = "[\\s\\S]*";

// Patterns are matched against untrusted paths of up to 8 KiB.  The usual
// backtracking matcher recurses once per character and can exhaust a worker's
// stack; the polynomial one walks the automaton breadth-first, with a depth
// set by the pattern alone.  It has no back-references, so patterns that use
// them do not compile.
#ifdef __GLIBCXX__
constexpr std::regex::flag_type kPatternSyntax =
    std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr std::regex::flag_type kPatternSyntax = std::regex::ECMAScript;
#endif

constexpr char kNotFoundBody[] = "Not found";
constexpr char kBadRequestBody[] = "Bad request";
constexpr char kInternalErrorBody[] = "Internal server error";
constexpr char kUnavailableBody[] = "Service unavailable";

std::string errnoText(int error) {
  return std::error_code(error, std::system_category()).message();
}

// A socket listening on `address`, or -1 after logging why not.
int openListeningSocket(const SocketAddress& address) {
  const char* step = "socket";
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int yes = 1;
    // SO_REUSEADDR only: it lets a restarted server bind past TIME_WAIT but,
    // unlike SO_REUSEPORT, never lets two servers share a port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) {
      step = "setsockopt";
    } else if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)) !=
               0) {
      step = "setsockopt";
    } else if (::bind(fd, address.sockaddrPtr(), address.sockaddrLength()) !=
               0) {
      step = "bind";
    } else if (::listen(fd, kListenBacklog) != 0) {
      step = "listen";
    } else {
      return fd;
    }
  }
  const int error = errno;
  if (fd >= 0) ::close(fd);
  OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: %s failed: %s.",
            address.toString().c_str(), step, errnoText(error).c_str());
  return -1;
}

// The address `fd` is bound to (the real port when 0 was asked for).
SocketAddress boundAddressOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return SocketAddress();
  }
  return SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage),
                                     length);
}

// True for a Host header value that is a plain host[:port].
bool isValidHost(const std::string& host) {
  if (host.empty()) return false;
  auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo() &&
         !authority->encoded_host().empty();
}

// True for the bytes that may stand unescaped in a request target: the
// unreserved and sub-delims sets, ':', '@', '/', '?' and the '%' of an escape.
bool isTargetChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  static constexpr char kOthers[] = "-._~!$&'()*+,;=:@/?%";
  return c != '\0' && std::strchr(kOthers, c) != nullptr;
}

// `target` with every other byte percent-encoded; existing escapes are kept.
std::string encodeTarget(const std::string& target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(target.size());
  for (unsigned char c : target) {
    if (isTargetChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

// The absolute URL of a request for `target` (origin form, as received),
// or nullopt when the target cannot be made into one (a broken escape, or
// a target that is not a path).  It is never normalised: "%2F" and "/../"
// stay as they came.
std::optional<boost::urls::url> makeRequestUrl(
    const std::string& target, const std::string& host,
    const SocketAddress& boundAddress) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  const std::string authority =
      isValidHost(host) ? host : boundAddress.toString();
  const std::string text = "http://" + authority + encodeTarget(target);
  auto url = boost::urls::parse_uri(text);  // a view into `text`
  if (!url) return std::nullopt;
  return boost::urls::url(*url);
}

std::multimap<std::string, std::string> copyHeaders(
    const httplib::Headers& headers) {
  return std::multimap<std::string, std::string>(headers.begin(),
                                                 headers.end());
}

// The what() of `error`, for the log only: it never reaches a client.
std::string describeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

void setPlainResponse(httplib::Response& res, int status, const char* body) {
  res.status = status;
  res.set_content(body, HttpResponse::kDefaultContentType);
}

// A fixed pool of workers for cpp-httplib's connections.  Unlike
// httplib::ThreadPool it gives its threads stacks of a set size whatever the
// process's stack limit: cpp-httplib matches its routes with a backtracking
// regular expression that recurses once per character of a path of up to
// 8 KiB, which takes several MiB.  shutdown() runs the jobs still queued
// (each ends at once on a stopped server), then joins the workers.
class WorkerPool : public httplib::TaskQueue {
 public:
  static constexpr size_t kStackSize = 16 * 1024 * 1024;

  // A pool of `threads` running workers, or null with *error set.
  static std::unique_ptr<WorkerPool> start(size_t threads, int* error) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    *error = pthread_attr_setstacksize(&attributes, kStackSize);
    while (*error == 0 && pool->threads_.size() < threads) {
      pthread_t thread;
      *error =
          pthread_create(&thread, &attributes, &WorkerPool::run, pool.get());
      if (*error == 0) pool->threads_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    if (*error != 0) return nullptr;  // the destructor joins those started
    return pool;
  }

  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shuttingDown_ = true;
    }
    wake_.notify_all();
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
    threads_.clear();
  }

 private:
  WorkerPool() = default;

  static void* run(void* self) {
    static_cast<WorkerPool*>(self)->work();
    return nullptr;
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return shuttingDown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // shutting down with nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_ and shuttingDown_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool shuttingDown_ = false;
  std::vector<pthread_t> threads_;  // used by the owner's thread only
};

// httplib::Server serving on a socket made by the caller.
class ListeningServer : public httplib::Server {
 public:
  // Takes `fd`, a listening socket; listen_after_bind() then serves it.
  void adoptSocket(int fd) { svr_sock_ = fd; }

  // Closes the listening socket.  The accept loop ends and, once the pool's
  // workers have finished their connections, listen_after_bind() returns.
  // Unlike stop(), this also works before the accept loop has started.
  void closeSocket() {
    const socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

struct Route {
  std::regex pattern;
  HttpHandler handler;
};

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(const SocketAddress& address) : boundAddress_(address) {}
  ~Impl() { stop(); }

  // Takes the listening socket `fd`, to be served on `threads` workers.
  void adopt(int fd, int threads);
  // Serves the socket from a new listen thread, once; see HttpServer.
  bool start();
  // Refuses new requests, closes the socket and joins every thread.
  void stop();

  bool addRoute(const std::string& pattern, HttpHandler handler);
  const SocketAddress& boundAddress() const { return boundAddress_; }
  bool isBound() const { return server_ != nullptr; }

 private:
  enum class State { kIdle, kServing, kFailed, kStopped };

  void configure();
  // Starts the workers and the listen thread.  False, the socket closed,
  // when either cannot start.
  bool serve();
  void handle(const httplib::Request& req, httplib::Response& res);
  // The first route whose pattern matches all of `path`; null when none
  // does or, with *stopping set, when the server is stopping.
  std::shared_ptr<const Route> findRoute(const std::string& path,
                                         bool* stopping);
  void callHandler(const Route& route,
                   const std::shared_ptr<HttpRequest>& request,
                   httplib::Response& res);

  SocketAddress boundAddress_;
  std::unique_ptr<ListeningServer> server_;  // null when unbound
  size_t threads_ = 0;

  std::mutex startMutex_;  // guards state_ and listenThread_
  State state_ = State::kIdle;
  std::thread listenThread_;

  std::mutex mutex_;  // guards routes_ and stopping_
  std::vector<std::shared_ptr<const Route>> routes_;
  bool stopping_ = false;
};

void HttpServer::Impl::adopt(int fd, int threads) {
  const SocketAddress actual = boundAddressOf(fd);
  if (actual.isSet()) boundAddress_ = actual;
  threads_ = static_cast<size_t>(threads);
  server_ = std::make_unique<ListeningServer>();
  configure();
  server_->adoptSocket(fd);
}

bool HttpServer::Impl::start() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (!server_ || state_ == State::kServing) return true;
  if (state_ != State::kIdle) return false;
  state_ = serve() ? State::kServing : State::kFailed;
  return state_ == State::kServing;
}

bool HttpServer::Impl::serve() {
  int error = 0;
  std::unique_ptr<WorkerPool> pool = WorkerPool::start(threads_, &error);
  if (!pool) {
    OXBOW_LOG(2, kChannel,
              "Cannot serve HTTP on %s: cannot start worker threads: %s.",
              boundAddress_.toString().c_str(), errnoText(error).c_str());
    server_->closeSocket();
    return false;
  }
  WorkerPool* queue = pool.get();
  server_->new_task_queue = [queue]() -> httplib::TaskQueue* { return queue; };
  try {
    listenThread_ =
        std::thread([server = server_.get()] { server->listen_after_bind(); });
  } catch (const std::system_error& failure) {
    OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: %s.",
              boundAddress_.toString().c_str(), failure.what());
    server_->new_task_queue = nullptr;
    server_->closeSocket();
    return false;  // `pool` is still ours and goes with this scope
  }
  // The accept loop asks for its queue once and deletes it when it ends.
  pool.release();
  return true;
}

void HttpServer::Impl::configure() {
  server_->set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  server_->set_keep_alive_max_count(kKeepAliveMaxCount);
  server_->set_read_timeout(kReadTimeoutSeconds);
  server_->set_write_timeout(kWriteTimeoutSeconds);
  server_->set_payload_max_length(kPayloadMaxLength);
  server_->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  // Without this handler cpp-httplib puts what() into a response header.
  server_->set_exception_handler([](const httplib::Request&,
                                    httplib::Response& res,
                                    std::exception_ptr error) {
    OXBOW_LOG(2, kChannel, "HTTP request failed: %s.",
              describeException(error).c_str());
    res.headers.clear();
    res.set_header("X-Content-Type-Options", "nosniff");
    setPlainResponse(res, 500, kInternalErrorBody);
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server_->Get(kEveryPath, handler);  // GET and HEAD
  server_->Post(kEveryPath, handler);
  server_->Put(kEveryPath, handler);
  server_->Patch(kEveryPath, handler);
  server_->Delete(kEveryPath, handler);
  server_->Options(kEveryPath, handler);
}

void HttpServer::Impl::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  std::thread listenThread;
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    state_ = State::kStopped;
    listenThread = std::move(listenThread_);
  }
  // Before start() this also drops the connections still in the backlog.
  if (server_) server_->closeSocket();
  if (listenThread.joinable()) listenThread.join();
}

bool HttpServer::Impl::addRoute(const std::string& pattern,
                                HttpHandler handler) {
  auto route = std::make_shared<Route>();
  try {
    route->pattern = std::regex(pattern, kPatternSyntax);
  } catch (const std::regex_error& error) {
    OXBOW_LOG(2, kChannel, "Cannot register HTTP handler for '%s': %s.",
              pattern.c_str(), error.what());
    return false;
  }
  route->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.push_back(std::move(route));
  return true;
}

std::shared_ptr<const Route> HttpServer::Impl::findRoute(
    const std::string& path, bool* stopping) {
  std::vector<std::shared_ptr<const Route>> routes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    *stopping = stopping_;
    if (stopping_) return nullptr;
    routes = routes_;  // matching runs unlocked, on this snapshot
  }
  for (const auto& route : routes) {
    if (std::regex_match(path, route->pattern)) return route;
  }
  return nullptr;
}

void HttpServer::Impl::handle(const httplib::Request& req,
                              httplib::Response& res) {
  auto url =
      makeRequestUrl(req.target, req.get_header_value("Host"), boundAddress_);
  if (!url) {
    setPlainResponse(res, 400, kBadRequestBody);
    return;
  }
  // The path as sent: matching the decoded one would let an escape such as
  // "%0A" put a line break where ".*" cannot match it.
  const std::string path(url->encoded_path());
  bool stopping = false;
  std::shared_ptr<const Route> route = findRoute(path, &stopping);
  if (stopping) {
    // The owner is going away; its handlers may no longer be safe to call.
    setPlainResponse(res, 503, kUnavailableBody);
  } else if (!route) {
    setPlainResponse(res, 404, kNotFoundBody);
  } else {
    callHandler(*route,
                std::make_shared<HttpRequest>(req.method, path, std::move(*url),
                                              copyHeaders(req.headers)),
                res);
  }
}

void HttpServer::Impl::callHandler(const Route& route,
                                   const std::shared_ptr<HttpRequest>& request,
                                   httplib::Response& res) {
  auto response = std::make_shared<HttpResponse>();
  try {
    route.handler(request, response);
  } catch (...) {
    OXBOW_LOG(2, kChannel, "HTTP handler for %s threw: %s.",
              request->urlSpec().c_str(),
              describeException(std::current_exception()).c_str());
    setPlainResponse(res, 500, kInternalErrorBody);
    return;
  }
  res.status = response->statusCode();
  const std::vector<char>& body = response->body();
  res.set_content(body.empty() ? "" : body.data(), body.size(),
                  response->contentType().c_str());
}

std::shared_ptr<HttpServer> HttpServer::create(const SocketAddress& address,
                                               int threads) {
  if (!address.isSet()) {
    OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: no address.",
              address.toString().c_str());
    return nullptr;
  }
  if (threads < 1) {
    OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: %d worker threads.",
              address.toString().c_str(), threads);
    return nullptr;
  }
  const int fd = openListeningSocket(address);
  if (fd < 0) return nullptr;
  auto impl = std::make_unique<Impl>(address);
  impl->adopt(fd, threads);
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::shared_ptr<HttpServer> HttpServer::createUnbound(
    const SocketAddress& address) {
  if (!address.isSet()) {
    OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: no address.",
              address.toString().c_str());
    return nullptr;
  }
  return std::shared_ptr<HttpServer>(
      new HttpServer(std::make_unique<Impl>(address)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->stop(); }

bool HttpServer::start() { return impl_->start(); }

bool HttpServer::registerHandler(const std::string& pattern,
                                 HttpHandler handler) {
  return impl_->addRoute(pattern, std::move(handler));
}

const SocketAddress& HttpServer::getBoundAddress() const {
  return impl_->boundAddress();
}

bool HttpServer::isBound() const { return impl_->isBound(); }

}  // namespace relay
}  // namespace oxbow
