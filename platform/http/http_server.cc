// HttpServer on Boost.Beast over Boost.Asio.
//
// create() makes the listening socket itself (SO_REUSEADDR, never
// SO_REUSEPORT, so an address in use is refused) and hands it to an Asio
// acceptor.  start() runs the requested number of I/O threads, each with an
// Asio context of its own, two pools of as many threads for the handlers
// (one for quick handlers, one for the others) and one thread for shared
// handlers.  A client only ever
// holds a pending read or write, never a thread, and a slow handler holds a
// pool thread, never an I/O thread nor a quick one.
//
// Each HttpConnection stays on the I/O thread it was given.  It reads into a
// bounded buffer and feeds the request parser; once the header is read it is
// checked (request_checks.h) before any body is; a complete request goes to
// its handler's pool, whose answer comes back to that thread to be written.
// Only then is the next request parsed, from what is already buffered
// first, so pipelined requests are answered in order and a connection holds
// one answer at most.  Every wait has a deadline (see the constants), kept
// by a timer of the connection's own, so that a request that is too slow
// can still be answered 408.  ConnectionTable counts the connections and,
// when it is full, picks the one that gives way to a new client.
//
// A shared handler's answer goes to every request that came for it while
// it ran, its body one immutable string that they all hold.  SendBudget
// counts the bodies being written, each once: over its bound, no handler is
// started on the pool and the request gets 503.
//
// Destruction closes the listener and every connection except those whose
// handler runs or that wait for its answer: the answer is still sent,
// within a short deadline.  Then the handler pools and the I/O threads are
// joined.

#include "platform/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/common/logging.h"
#include "platform/common/mutex.h"
#include "platform/common/strings.h"
#include "platform/http/connection_table.h"
#include "platform/http/request_checks.h"
#include "platform/http/request_parser.h"
#include "platform/http/request_target.h"

namespace oxbow {
namespace relay {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Text = std::shared_ptr<const std::string>;

constexpr char kChannel[] = "http_server";

// Request line and header fields together, CRLFs included; a chunked
// body's trailer section counts with them.
constexpr size_t kHeaderLimit = 16 * 1024;
// A body's data and, when chunked, its chunk extensions.
constexpr size_t kBodyLimit = 64 * 1024;
// One chunk line, size and extensions, which the parser takes only whole.
constexpr size_t kChunkLineLimit = 4 * 1024;
constexpr size_t kReadChunk = 8 * 1024;
// The read buffer holds at most what the parser may wait for (a header, a
// trailer section) and one read more, so a read never asks for nothing.
constexpr size_t kBufferLimit = kHeaderLimit + kReadChunk;
// Open connections; when full, one gives way to a new client.
constexpr size_t kMaxConnections = 1024;
// Connections an I/O thread takes before the next one is used: serving a
// few connections on one thread costs fewer thread wake-ups than spreading
// them.
constexpr size_t kConnectionsPerIoThread = 64;
constexpr int kListenBacklog = 1024;
// Bodies being written, a shared one counted once.  Past it, pool handlers
// are not started: a client that does not read holds what it was sent.
constexpr size_t kSendBudget = 64 * 1024 * 1024;
// What one write of an answer hands the socket at most, so that the
// connections of an I/O thread take turns with large answers.
constexpr size_t kWriteStep = 64 * 1024;
// The kernel's send buffer of a connection (Linux doubles it): what a
// client that does not read makes the kernel hold, and the server copy,
// instead of the megabytes that autotuning grows it to.
constexpr int kSendBufferBytes = 64 * 1024;
// Connections accepted in one go when several wait, before other work of
// the accepting thread has its turn.
constexpr int kAcceptBatch = 64;
// Requests that may wait for a thread of the (slow) handler pool, per
// thread; further ones are answered 503.
constexpr size_t kQueuedPerPoolThread = 8;
// What a 503 asks the client to wait, in seconds.
constexpr char kRetryAfter[] = "1";
// Methods that a 405 advertises: the management pages are read.
constexpr char kAllowedMethods[] = "GET, HEAD";

// No request yet, or none since the last answer.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// From the first byte of a request to the end of its header.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// From the end of the header to the end of the body.
constexpr auto kBodyTimeout = std::chrono::seconds(10);
// For each step of writing an answer that does not fit the socket at once.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Writing the 408 that ends a request too slow to arrive.
constexpr auto kTimeoutAnswerTimeout = std::chrono::seconds(1);
// Reading and discarding what a client still sends after the last answer
// of a connection, so that closing does not reset the answer away.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Sending the answers of the handlers that ran when destruction began.
constexpr auto kShutdownWriteTimeout = std::chrono::milliseconds(500);
constexpr auto kShutdownGrace = std::chrono::milliseconds(700);
// After a new client took the place of another, accepting waits this long,
// so that clients that reconnect at once cannot make the server churn.
constexpr auto kEvictionPause = std::chrono::milliseconds(2);
// Waiting for a file descriptor when the process has none left: briefly
// once a connection was closed to free one, longer when none could be (or
// when every connection runs a handler).
constexpr auto kAcceptRetryAfterEviction = std::chrono::milliseconds(2);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kAcceptLogInterval = std::chrono::minutes(1);

// Patterns are matched against untrusted paths of up to 16 KiB.  The usual
// backtracking matcher recurses once per character; the polynomial one walks
// the automaton breadth-first, with a depth set by the pattern alone.  It has
// no back-references, so patterns that use them do not compile.
#ifdef __GLIBCXX__
constexpr std::regex::flag_type kPatternSyntax =
    std::regex::ECMAScript | std::regex_constants::__polynomial;
#else
constexpr std::regex::flag_type kPatternSyntax = std::regex::ECMAScript;
#endif

// The body of the server's own answers.
const char* statusText(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 408:
      return "Request timeout";
    case 413:
      return "Payload too large";
    case 421:
      return "Misdirected request";
    case 431:
      return "Request header fields too large";
    case 501:
      return "Not implemented";
    case 503:
      return "Service unavailable";
    default:
      return "Internal server error";
  }
}

std::string errnoText(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Logs why no socket listens on `address`: `step` failed with `error`.
void logSocketFailure(const SocketAddress& address, const char* step,
                      int error) {
  OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: %s failed: %s.",
            address.toString().c_str(), step, errnoText(error).c_str());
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
  logSocketFailure(address, step, error);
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

// What a request is answered: by a handler, or by the server itself.
struct Answer {
  int status = 200;
  std::string contentType = HttpResponse::kDefaultContentType;
  Text body;                                                // never null
  std::vector<std::pair<const char*, const char*>> fields;  // besides these
  bool close = false;  // close the connection after it
};

// The server's own answer for `status`, with a short text.
Answer plainAnswer(int status, bool close = false) {
  Answer answer;
  answer.status = status;
  answer.body = std::make_shared<const std::string>(statusText(status));
  answer.close = close;
  if (status == 405) answer.fields.emplace_back("Allow", kAllowedMethods);
  if (status == 503) answer.fields.emplace_back("Retry-After", kRetryAfter);
  return answer;
}

// The answer a handler wrote into `response`; its body is shared as it is
// when it was set so, else copied once.
Answer handlerAnswer(const HttpResponse& response) {
  Answer answer;
  answer.status = response.statusCode();
  answer.contentType = response.contentType();
  answer.body = response.sharedBody();
  if (!answer.body) {
    const std::vector<char>& body = response.body();
    answer.body = std::make_shared<const std::string>(body.begin(), body.end());
  }
  return answer;
}

bool mayHaveBody(int status) { return status != 204 && status != 304; }

// A Beast body that sends a shared text without copying it.
struct TextBody {
  using value_type = Text;

  static std::uint64_t size(const value_type& text) {
    return text ? text->size() : 0;
  }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& text)
        : text_(text) {}
    void init(beast::error_code& error) { error = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(
        beast::error_code& error) {
      error = {};
      if (!text_) return boost::none;
      return {{net::const_buffer(text_->data(), text_->size()), false}};
    }

   private:
    const value_type& text_;
  };
};

using Response = http::response<TextBody>;
using Serializer = http::response_serializer<TextBody>;

// The message that sends `answer`: its status, content type, fields and
// body (left out for HEAD, though its length is given), with nosniff.
Response makeResponse(const Answer& answer, unsigned version, bool head,
                      bool keepAlive) {
  Response response;
  response.version(version);
  response.result(static_cast<unsigned>(answer.status));
  response.set(http::field::content_type, answer.contentType);
  response.set("X-Content-Type-Options", "nosniff");
  for (const auto& field : answer.fields) {
    response.set(field.first, field.second);
  }
  response.keep_alive(keepAlive);
  if (mayHaveBody(answer.status)) {
    response.content_length(answer.body->size());
    if (!head) response.body() = answer.body;
  }
  return response;
}

// The bytes of the answers being written, a body that several share
// counted once.  Thread-safe.
class SendBudget {
 public:
  // Counts `text` while the hold lives.
  class Hold {
   public:
    Hold(SendBudget& budget, Text text)
        : budget_(&budget), text_(std::move(text)) {
      budget_->add(text_.get());
    }
    ~Hold() {
      if (budget_) budget_->remove(text_.get());
    }
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          text_(std::move(other.text_)) {}
    Hold& operator=(Hold&&) = delete;

   private:
    SendBudget* budget_;
    Text text_;
  };

  size_t bytes() {
    MutexLock lock(&mutex_);
    return bytes_;
  }

 private:
  void add(const std::string* text) {
    MutexLock lock(&mutex_);
    if (users_[text]++ == 0) bytes_ += text->size();
  }
  void remove(const std::string* text) {
    MutexLock lock(&mutex_);
    auto user = users_.find(text);
    if (--user->second > 0) return;
    bytes_ -= text->size();
    users_.erase(user);
  }

  Mutex mutex_;
  std::unordered_map<const std::string*, size_t> users_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

// True for accept() failures that last until a descriptor or some memory
// is freed; retrying at once would spin.
bool isOutOfResources(const beast::error_code& error) {
  const int value = error.value();
  return error.category() == boost::system::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS ||
          value == ENOMEM);
}

struct Route {
  std::regex pattern;
  HttpHandler handler;
  HttpHandlerMode mode;
};

}  // namespace

class HttpConnection;

class HttpServer::Impl {
 public:
  explicit Impl(const SocketAddress& address)
      : boundAddress_(address), table_(kMaxConnections) {}
  ~Impl() { stop(); }

  // Takes the listening socket `fd`, to be served with `threads` threads.
  void adopt(int fd, int threads);
  // Starts the threads and the accept loop, once; see HttpServer.
  bool start();
  // Closes the listener and the connections and joins every thread.
  void stop();

  bool addRoute(const std::string& pattern, HttpHandler handler,
                HttpHandlerMode mode);
  void renewSharedAnswers();
  void serveReadsOnly() { readsOnly_ = true; }
  bool readsOnly() const { return readsOnly_; }
  const SocketAddress& boundAddress() const { return boundAddress_; }
  bool isBound() const { return acceptor_.has_value(); }

  ConnectionTable& table() { return table_; }
  SendBudget& sendBudget() { return sendBudget_; }
  bool stopping() EXCLUDES(mutex_);
  // Passes `request`, whose header `target` was checked on, to its
  // handler; the answer goes to `connection`.  Called on the connection's
  // I/O thread.  True when the request joined an answer being written for
  // another, false when it has its own (which may already be on its way).
  bool dispatch(const std::shared_ptr<HttpConnection>& connection,
                ParsedRequest request, RequestTarget target);

 private:
  enum class State { kIdle, kServing, kFailed, kStopped };
  // An I/O thread's context.  A connection stays on the context it was
  // given, which keeps its operations in order without a strand and the
  // threads from contending.
  struct IoContext {
    std::atomic<size_t> connections{0};  // outlives `context`: ~HttpConnection
    net::io_context context{1};
  };
  // A shared handler's answer in the making, and who else waits for it.
  struct SharedAnswer {
    uint64_t epoch;
    std::vector<std::shared_ptr<HttpConnection>> waiters;  // under mutex_
  };
  using Job = std::function<void()>;

  // Starts the pools, the I/O threads and the accept loop.  False, the
  // socket closed, when a thread cannot start.
  bool serve();
  void runIo(net::io_context& context);
  void joinThreads();
  // The context for the next connection: the first that serves fewer than
  // kConnectionsPerIoThread, else the least busy.
  IoContext& chooseContext();
  void accept();
  void pauseAccepting(Clock::duration pause);
  void onAccept(const beast::error_code& error, tcp::socket socket,
                IoContext& context);
  void onAcceptFailure(const beast::error_code& error);
  // Admits a new connection; false when another had to give way (or it
  // could not be admitted).
  bool admit(tcp::socket socket, IoContext& context);
  void closeAll();
  // The first route whose pattern matches all of `path`; null when none
  // does.
  std::shared_ptr<const Route> findRoute(const std::string& path);
  // Posts `job` to `pool` unless the server is stopping; false then.
  bool post(net::thread_pool& pool, Job job) EXCLUDES(mutex_);
  // True when no more handlers may be started on the pool: too many wait
  // for a thread, or too much is being sent already.
  bool poolIsFull();
  void runOnPool(const std::shared_ptr<const Route>& route,
                 const std::shared_ptr<HttpConnection>& connection,
                 const std::shared_ptr<HttpRequest>& request);
  bool share(const std::shared_ptr<const Route>& route,
             const std::shared_ptr<HttpConnection>& connection,
             const std::shared_ptr<HttpRequest>& request);
  void finishShared(const Route& route,
                    const std::shared_ptr<SharedAnswer>& shared, Answer answer);
  // Runs the handler of `route`, or answers 503 once the server is
  // stopping: its owner may be going away.
  Answer respond(const Route& route,
                 const std::shared_ptr<HttpRequest>& request);
  Answer callHandler(const Route& route,
                     const std::shared_ptr<HttpRequest>& request);

  SocketAddress boundAddress_;
  size_t threads_ = 0;
  // Declared before the I/O contexts: connections that a context's
  // destruction releases leave this table and this budget.
  ConnectionTable table_;
  SendBudget sendBudget_;

  Mutex startMutex_;
  State state_ GUARDED_BY(startMutex_) = State::kIdle;

  // Also held while posting to the pools (see post()), and while the
  // waiters of a SharedAnswer change.
  Mutex mutex_;
  std::vector<std::shared_ptr<const Route>> routes_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<const Route*, std::shared_ptr<SharedAnswer>> sharedAnswers_
      GUARDED_BY(mutex_);
  uint64_t sharedEpoch_ GUARDED_BY(mutex_) = 0;
  // Requests posted to pool_ or sharedPool_ whose handler has not started.
  std::atomic<size_t> poolWaiting_{0};
  // Set by serveReadsOnly(), read by the I/O threads.
  std::atomic<bool> readsOnly_{false};

  // One single-threaded context per I/O thread; the first also accepts.
  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::optional<tcp::acceptor> acceptor_;  // empty when unbound
  std::optional<net::steady_timer> acceptRetry_;
  // On contexts_[0]: when a failure to accept may be logged again.
  Clock::time_point nextAcceptLog_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<net::thread_pool> pool_;       // kPool handlers
  std::optional<net::thread_pool> quickPool_;  // kQuick handlers
  // kShared handlers, one at a time: each runs for many requests, and on
  // one thread the memory the allocator keeps after a large answer is kept
  // once, not once per thread.
  std::optional<net::thread_pool> sharedPool_;
  std::vector<std::thread> ioThreads_;
};

// One accepted connection; see the file comment.  Held by shared pointers
// from its pending operations and from a handler pool while its request
// is handled; its table entry holds a weak one.  Everything but close() and
// deliver() runs on its I/O thread.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // Counts itself in `load` while it lives.
  HttpConnection(HttpServer::Impl& server, tcp::socket socket,
                 std::atomic<size_t>& load)
      : server_(server),
        load_(load),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        buffer_(kBufferLimit) {
    ++load_;
  }
  ~HttpConnection() {
    --load_;
    if (slot_) server_.table().remove(*slot_);
  }

  // Set once, before the connection starts.
  void attach(ConnectionTable::Slot slot) { slot_ = slot; }

  // Begins serving: the first request must begin within the idle timeout.
  void start() {
    net::post(socket_.get_executor(),
              [self = shared_from_this()] { self->awaitRequest(); });
  }
  // Closes the connection, from any thread.  When the server is stopping, a
  // connection whose handler runs, that waits for a shared answer or whose
  // answer is being written, first sends that answer.
  void close() {
    net::post(socket_.get_executor(),
              [self = shared_from_this()] { self->onClose(); });
  }
  // Sends `answer` to the request being handled, from any thread.
  void deliver(Answer answer) {
    net::post(socket_.get_executor(), [self = shared_from_this(),
                                       answer = std::move(answer)]() mutable {
      self->send(std::move(answer));
    });
  }

 private:
  void awaitRequest();
  void beginRequest();
  void read();
  void onRead(const beast::error_code& error, size_t bytes);
  // Drops one empty line before a request line; false while it cannot yet
  // tell.
  bool skipEmptyLine();
  void parse();
  // Checks a header just read: false, and the request refused, when it
  // may not be served.
  bool acceptHeader();
  // 0, or the refusal of what is buffered and the parser waits to see
  // whole.
  int pendingRefusal();
  bool expectsContinue();
  void sendContinue();
  void dispatch();
  void reject(const beast::error_code& error);
  // Answers `status` and closes.
  void refuse(int status);
  void send(Answer answer);
  void write();
  void onWrite(const beast::error_code& error);
  void linger();
  void drain();
  void onClose();
  void closeNow();
  void setPhase(Phase phase);
  // Every wait of the connection ends at its deadline: then what it waits
  // for is cancelled and onTimeout() decides.
  void armDeadline(Clock::time_point deadline);
  void armDeadline(Clock::duration timeout) {
    armDeadline(Clock::now() + timeout);
  }
  void onDeadline();
  void onTimeout();

  HttpServer::Impl& server_;
  std::atomic<size_t>& load_;
  tcp::socket socket_;
  net::steady_timer deadline_;
  bool timedOut_ = false;  // the deadline passed; the wait is cancelled
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  RequestTarget target_;       // of the current request, once its header passed
  size_t headerBytes_ = 0;     // of the current request, parsed so far
  bool lineChecked_ = false;   // for an empty line before the request line
  bool continueSent_ = false;  // "100 Continue", to the current request
  bool served_ = false;        // one answer was written
  Phase phase_ = Phase::kFresh;
  unsigned version_ = 11;  // of the request being answered
  bool head_ = false;
  bool keepAlive_ = true;
  std::optional<SendBudget::Hold> sendHold_;
  std::optional<Response> response_;
  std::optional<Serializer> serializer_;
  bool shuttingDown_ = false;  // last answer, then close
  Clock::time_point shutdownDeadline_;
  bool closed_ = false;
  std::optional<ConnectionTable::Slot> slot_;
};

void HttpConnection::awaitRequest() {
  parser_.emplace(kBodyLimit);
  parser_->header_limit(kHeaderLimit);
  headerBytes_ = 0;
  lineChecked_ = false;
  continueSent_ = false;
  if (buffer_.size() > 0) {  // pipelined
    beginRequest();
    parse();
    return;
  }
  setPhase(served_ ? Phase::kIdle : Phase::kFresh);
  armDeadline(kIdleTimeout);
  read();
}

void HttpConnection::beginRequest() {
  setPhase(Phase::kReading);
  armDeadline(kHeaderTimeout);
}

void HttpConnection::read() {
  const size_t room = buffer_.max_size() - buffer_.size();
  // Never so: what the parser waits for is bounded below the buffer.
  if (room == 0) return refuse(400);
  socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                          [self = shared_from_this()](
                              const beast::error_code& error, size_t bytes) {
                            self->onRead(error, bytes);
                          });
}

void HttpConnection::onRead(const beast::error_code& error, size_t bytes) {
  if (timedOut_) return onTimeout();
  // The end of the stream, a reset or our own close.
  if (error) return closeNow();
  buffer_.commit(bytes);
  if (phase_ == Phase::kIdle || phase_ == Phase::kFresh) beginRequest();
  parse();
}

// RFC 9112 §2.2: a server ought to ignore an empty line received where a
// request line is expected (some clients send one after a body).
bool HttpConnection::skipEmptyLine() {
  if (lineChecked_ || buffer_.size() == 0) return true;
  const char* text = static_cast<const char*>(buffer_.data().data());
  if (text[0] == '\r') {
    if (buffer_.size() < 2) return false;
    if (text[1] == '\n') {
      buffer_.consume(2);
      headerBytes_ += 2;
    }
  }
  lineChecked_ = true;
  return true;
}

// Feeds the parser what is buffered; the header counts against its limit
// as a whole, however many reads it took.
void HttpConnection::parse() {
  if (!skipEmptyLine()) return read();
  while (buffer_.size() > 0 && !parser_->is_done()) {
    // A chunk line or trailer section is held to its bound before the
    // parser may take it whole.
    if (parser_->awaitsChunkFraming()) {
      if (const int status = pendingRefusal()) return refuse(status);
    }
    const bool inHeader = !parser_->is_header_done();
    beast::error_code error;
    const size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    if (inHeader) headerBytes_ += used;
    if (error == http::error::need_more) break;
    if (error) return reject(error);
    if (inHeader && parser_->is_header_done()) {
      if (headerBytes_ > kHeaderLimit) return refuse(431);
      if (!acceptHeader()) return;
      armDeadline(kBodyTimeout);
    }
    if (used == 0) break;
  }
  if (parser_->is_done()) return dispatch();
  if (const int status = pendingRefusal()) return refuse(status);
  if (parser_->is_header_done() && !continueSent_ && expectsContinue()) {
    return sendContinue();
  }
  read();
}

bool HttpConnection::acceptHeader() {
  HeaderCheck check = checkRequestHeader(
      parser_->request(), server_.boundAddress(), server_.readsOnly());
  if (check.status != 0) {
    refuse(check.status);
    return false;
  }
  target_ = std::move(check.target);
  return true;
}

// The parser takes a header, a chunk line and a trailer section only
// whole, so they wait in the buffer until they are; each is held to its
// bound as it grows.  (Before the parser has said it needs more, the
// buffer may hold more than the header: the request's body, or the next
// request.)
int HttpConnection::pendingRefusal() {
  if (!parser_->is_header_done()) {
    return headerBytes_ + buffer_.size() > kHeaderLimit ? 431 : 0;
  }
  if (!parser_->awaitsChunkFraming()) return 0;
  const std::string_view pending(
      static_cast<const char*>(buffer_.data().data()), buffer_.size());
  return checkChunkFraming(pending, kChunkLineLimit,
                           kHeaderLimit - std::min(headerBytes_, kHeaderLimit));
}

// An HTTP/1.1 client that sent "Expect: 100-continue" may wait for an
// interim "100 Continue" before it sends the body (a body over the limit
// is refused before that, as soon as its length is known).
bool HttpConnection::expectsContinue() {
  const ParsedRequest& request = parser_->request();
  return request.version == 11 &&
         beast::iequals(request.field("Expect"), "100-continue");
}

// Writes "100 Continue", then reads the body.  Nothing else can be written
// meanwhile: the request is answered only once its body is read.
void HttpConnection::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continueSent_ = true;
  net::async_write(
      socket_, net::buffer(kContinue.data(), kContinue.size()),
      [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (self->timedOut_) return self->onTimeout();
        if (error) return self->closeNow();
        self->read();
      });
}

void HttpConnection::dispatch() {
  setPhase(Phase::kRunning);
  deadline_.cancel();
  ParsedRequest request = std::move(parser_->request());
  version_ = request.version;
  head_ = request.method == "HEAD";
  keepAlive_ = request.keepAlive;
  if (server_.dispatch(shared_from_this(), std::move(request),
                       std::move(target_))) {
    setPhase(Phase::kWaiting);
  }
}

// Answers a request that cannot be read (or is too large) and closes.
void HttpConnection::reject(const beast::error_code& error) {
  if (error == http::error::header_limit) return refuse(431);
  if (error == http::error::body_limit) return refuse(413);
  refuse(400);
}

void HttpConnection::refuse(int status) {
  version_ = 11;
  head_ = false;
  send(plainAnswer(status, true));
}

void HttpConnection::send(Answer answer) {
  if (closed_) return;
  if (answer.close || shuttingDown_) keepAlive_ = false;
  setPhase(Phase::kWriting);
  sendHold_.emplace(server_.sendBudget(), answer.body);
  response_.emplace(makeResponse(answer, version_, head_, keepAlive_));
  serializer_.emplace(*response_);
  serializer_->limit(kWriteStep);
  write();
}

void HttpConnection::write() {
  if (shuttingDown_) {
    armDeadline(shutdownDeadline_);
  } else if (timedOut_) {
    armDeadline(kTimeoutAnswerTimeout);  // the 408 that onTimeout() sends
  } else {
    armDeadline(kWriteTimeout);
  }
  http::async_write_some(
      socket_, *serializer_,
      [self = shared_from_this()](const beast::error_code& error, size_t) {
        self->onWrite(error);
      });
}

void HttpConnection::onWrite(const beast::error_code& error) {
  if (error || timedOut_) return closeNow();
  if (!serializer_->is_done()) return write();
  serializer_.reset();
  response_.reset();
  sendHold_.reset();
  served_ = true;
  if (shuttingDown_) return closeNow();
  if (!keepAlive_) return linger();
  awaitRequest();
}

// Ends the connection after its last answer: no more is sent, and what the
// client still sends is read and dropped for a while.
void HttpConnection::linger() {
  setPhase(Phase::kClosing);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  armDeadline(kLingerTimeout);
  buffer_.clear();
  drain();
}

void HttpConnection::drain() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (error || self->timedOut_) return self->closeNow();
        self->drain();
      });
}

void HttpConnection::armDeadline(Clock::time_point deadline) {
  timedOut_ = false;
  deadline_.expires_at(deadline);
  deadline_.async_wait(
      [self = shared_from_this()](const beast::error_code& error) {
        if (!error) self->onDeadline();
      });
}

void HttpConnection::onDeadline() {
  // Moved meanwhile: a wait that had expired already still calls here.
  if (closed_ || deadline_.expiry() > Clock::now()) return;
  timedOut_ = true;
  beast::error_code ignored;
  socket_.cancel(ignored);  // the pending operation ends in onTimeout()
}

// A request that is too slow to arrive is answered 408 while the client
// may still read it; any other wait that times out closes the connection.
void HttpConnection::onTimeout() {
  if (phase_ != Phase::kReading) return closeNow();
  refuse(408);
}

void HttpConnection::onClose() {
  const bool answering = phase_ == Phase::kRunning ||
                         phase_ == Phase::kWaiting || phase_ == Phase::kWriting;
  if (!answering || !server_.stopping()) return closeNow();
  shuttingDown_ = true;
  shutdownDeadline_ = Clock::now() + kShutdownWriteTimeout;
  if (phase_ == Phase::kWriting) armDeadline(shutdownDeadline_);
}

void HttpConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  setPhase(Phase::kClosing);
  deadline_.cancel();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);  // pending operations end with an error
}

void HttpConnection::setPhase(Phase phase) {
  phase_ = phase;
  if (slot_) server_.table().setPhase(*slot_, phase);
}

void HttpServer::Impl::adopt(int fd, int threads) {
  const SocketAddress actual = boundAddressOf(fd);
  if (actual.isSet()) boundAddress_ = actual;
  threads_ = static_cast<size_t>(threads);
  while (contexts_.size() < threads_) {
    contexts_.push_back(std::make_unique<IoContext>());
  }
  net::io_context& first = contexts_[0]->context;
  acceptRetry_.emplace(first);
  const tcp protocol = boundAddress_.isV6() ? tcp::v6() : tcp::v4();
  acceptor_.emplace(first, protocol, fd);
  // accept() in onAccept() must return at once when no client waits.
  beast::error_code ignored;
  acceptor_->non_blocking(true, ignored);
}

bool HttpServer::Impl::start() {
  MutexLock lock(&startMutex_);
  if (!acceptor_ || state_ == State::kServing) return true;
  if (state_ != State::kIdle) return false;
  state_ = serve() ? State::kServing : State::kFailed;
  return state_ == State::kServing;
}

bool HttpServer::Impl::serve() {
  try {
    pool_.emplace(threads_);
    quickPool_.emplace(threads_);
    sharedPool_.emplace(1);
    for (auto& io : contexts_) work_.emplace_back(io->context.get_executor());
    net::post(contexts_[0]->context, [this] { accept(); });
    while (ioThreads_.size() < threads_) {
      net::io_context& context = contexts_[ioThreads_.size()]->context;
      ioThreads_.emplace_back([this, &context] { runIo(context); });
    }
    return true;
  } catch (const std::system_error& failure) {
    OXBOW_LOG(2, kChannel,
              "Cannot serve HTTP on %s: cannot start worker threads: %s.",
              boundAddress_.toString().c_str(), failure.what());
  }
  joinThreads();
  beast::error_code ignored;
  acceptor_->close(ignored);
  return false;
}

void HttpServer::Impl::runIo(net::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      OXBOW_LOG(
          2, kChannel, "HTTP server on %s: %s.",
          boundAddress_.toString().c_str(),
          printableText(describeException(std::current_exception())).c_str());
    }
  }
}

void HttpServer::Impl::joinThreads() {
  if (pool_) pool_->join();
  if (quickPool_) quickPool_->join();
  if (sharedPool_) sharedPool_->join();
  work_.clear();
  for (auto& io : contexts_) io->context.stop();
  for (std::thread& thread : ioThreads_) thread.join();
  ioThreads_.clear();
}

void HttpServer::Impl::stop() {
  State previous;
  {
    MutexLock lock(&startMutex_);
    previous = state_;
    state_ = State::kStopped;
  }
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  if (previous == State::kIdle && acceptor_) {
    // Nothing runs yet; this also drops the connections in the backlog.
    beast::error_code ignored;
    acceptor_->close(ignored);
  }
  if (previous != State::kServing) return;
  net::post(contexts_[0]->context, [this] { closeAll(); });
  // Handlers that run finish, those queued answer 503.
  pool_->join();
  quickPool_->join();
  sharedPool_->join();
  table_.awaitEmpty(Clock::now() + kShutdownGrace);
  joinThreads();
  // Connections still open go with the pending operations that hold them;
  // everything made on a context goes before it.
  acceptor_.reset();
  acceptRetry_.reset();
  contexts_.clear();
}

// On contexts_[0], so that no connection is admitted after it ran.
void HttpServer::Impl::closeAll() {
  beast::error_code ignored;
  acceptor_->close(ignored);
  acceptRetry_->cancel();
  for (const auto& connection : table_.all()) connection->close();
}

HttpServer::Impl::IoContext& HttpServer::Impl::chooseContext() {
  IoContext* least = contexts_[0].get();
  for (auto& io : contexts_) {
    const size_t connections = io->connections.load();
    if (connections < kConnectionsPerIoThread) return *io;
    if (connections < least->connections.load()) least = io.get();
  }
  return *least;
}

// Accepts only when a new connection can be admitted; meanwhile clients
// wait in the backlog.
void HttpServer::Impl::accept() {
  if (!table_.canAdmit()) return pauseAccepting(kAcceptRetryDelay);
  IoContext& io = chooseContext();
  acceptor_->async_accept(
      io.context,
      [this, &io](const beast::error_code& error, tcp::socket socket) {
        onAccept(error, std::move(socket), io);
      });
}

void HttpServer::Impl::pauseAccepting(Clock::duration pause) {
  acceptRetry_->expires_after(pause);
  acceptRetry_->async_wait([this](const beast::error_code& waitError) {
    if (!waitError && acceptor_->is_open()) accept();
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& error,
                                tcp::socket socket, IoContext& io) {
  if (!acceptor_->is_open()) return;  // closed by stop()
  if (error) {
    if (!isOutOfResources(error)) return accept();  // that client went away
    return onAcceptFailure(error);
  }
  if (!admit(std::move(socket), io)) return pauseAccepting(kEvictionPause);
  // Take the others that wait at once: a burst of clients is in before the
  // accepting thread's connections have their turn.
  for (int i = 1; i < kAcceptBatch && table_.canAdmit(); ++i) {
    IoContext& next = chooseContext();
    beast::error_code acceptError;
    tcp::socket more = acceptor_->accept(next.context, acceptError);
    if (acceptError) break;  // none waits (or that one went away)
    if (!admit(std::move(more), next)) return pauseAccepting(kEvictionPause);
  }
  accept();
}

void HttpServer::Impl::onAcceptFailure(const beast::error_code& error) {
  const Clock::time_point now = Clock::now();
  if (now >= nextAcceptLog_) {
    OXBOW_LOG(2, kChannel, "Cannot accept HTTP connections on %s: %s.",
              boundAddress_.toString().c_str(), error.message().c_str());
    nextAcceptLog_ = now + kAcceptLogInterval;
  }
  // Free a descriptor, as a new client would, and try again.
  bool found = false;
  if (auto victim = table_.evict(&found)) victim->close();
  pauseAccepting(found ? kAcceptRetryAfterEviction : kAcceptRetryDelay);
}

bool HttpServer::Impl::admit(tcp::socket socket, IoContext& io) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::send_buffer_size(kSendBufferBytes),
                    ignored);
  auto connection = std::make_shared<HttpConnection>(*this, std::move(socket),
                                                     io.connections);
  std::shared_ptr<HttpConnection> victim;
  ConnectionTable::Slot slot;
  const auto admission = table_.admit(connection, &victim, &slot);
  if (admission == ConnectionTable::Admission::kRefused) return false;
  connection->attach(slot);
  if (victim) victim->close();
  connection->start();
  return admission == ConnectionTable::Admission::kAdmitted;
}

bool HttpServer::Impl::stopping() {
  MutexLock lock(&mutex_);
  return stopping_;
}

bool HttpServer::Impl::dispatch(
    const std::shared_ptr<HttpConnection>& connection, ParsedRequest request,
    RequestTarget target) {
  std::shared_ptr<const Route> route = findRoute(target.path);
  if (!route) {
    connection->deliver(plainAnswer(stopping() ? 503 : 404));
    return false;
  }
  auto httpRequest = std::make_shared<HttpRequest>(
      std::move(request.method), std::move(target.path), std::move(target.url),
      request.fields());
  switch (route->mode) {
    case HttpHandlerMode::kQuick:
      if (!post(*quickPool_, [this, route, connection, httpRequest] {
            connection->deliver(respond(*route, httpRequest));
          })) {
        connection->deliver(plainAnswer(503));
      }
      return false;
    case HttpHandlerMode::kPool:
      runOnPool(route, connection, httpRequest);
      return false;
    case HttpHandlerMode::kShared:
      return share(route, connection, httpRequest);
  }
  return false;
}

bool HttpServer::Impl::poolIsFull() {
  return poolWaiting_.load() >= kQueuedPerPoolThread * threads_ ||
         sendBudget_.bytes() >= kSendBudget;
}

void HttpServer::Impl::runOnPool(
    const std::shared_ptr<const Route>& route,
    const std::shared_ptr<HttpConnection>& connection,
    const std::shared_ptr<HttpRequest>& request) {
  if (poolIsFull()) return connection->deliver(plainAnswer(503));
  ++poolWaiting_;
  if (!post(*pool_, [this, route, connection, request] {
        --poolWaiting_;
        connection->deliver(respond(*route, request));
      })) {
    --poolWaiting_;
    connection->deliver(plainAnswer(503));
  }
}

// The first request starts the handler; those that come while it runs
// join it, unless renewSharedAnswers() was called since it started.
bool HttpServer::Impl::share(const std::shared_ptr<const Route>& route,
                             const std::shared_ptr<HttpConnection>& connection,
                             const std::shared_ptr<HttpRequest>& request) {
  std::shared_ptr<SharedAnswer> shared;
  {
    MutexLock lock(&mutex_);
    auto& current = sharedAnswers_[route.get()];
    if (current && current->epoch == sharedEpoch_) {
      current->waiters.push_back(connection);
      return true;
    }
    if (stopping_ || poolIsFull()) {
      connection->deliver(plainAnswer(503));
      return false;
    }
    shared = std::make_shared<SharedAnswer>();
    shared->epoch = sharedEpoch_;
    current = shared;
    ++poolWaiting_;
    // Posted under mutex_, so stop() joins a pool that has every job.
    net::post(*sharedPool_, [this, route, connection, request, shared] {
      --poolWaiting_;
      Answer answer = respond(*route, request);
      finishShared(*route, shared, answer);
      connection->deliver(std::move(answer));
    });
  }
  return false;
}

void HttpServer::Impl::finishShared(const Route& route,
                                    const std::shared_ptr<SharedAnswer>& shared,
                                    Answer answer) {
  std::vector<std::shared_ptr<HttpConnection>> waiters;
  {
    MutexLock lock(&mutex_);
    auto current = sharedAnswers_.find(&route);
    if (current != sharedAnswers_.end() && current->second == shared) {
      sharedAnswers_.erase(current);
    }
    waiters.swap(shared->waiters);
  }
  for (const auto& waiter : waiters) waiter->deliver(answer);
}

void HttpServer::Impl::renewSharedAnswers() {
  MutexLock lock(&mutex_);
  ++sharedEpoch_;
}

bool HttpServer::Impl::post(net::thread_pool& pool, Job job) {
  MutexLock lock(&mutex_);
  if (stopping_) return false;
  // Posted under mutex_, so stop() joins a pool that has every job.
  net::post(pool, std::move(job));
  return true;
}

Answer HttpServer::Impl::respond(const Route& route,
                                 const std::shared_ptr<HttpRequest>& request) {
  try {
    if (stopping()) return plainAnswer(503);
    return callHandler(route, request);
  } catch (...) {
    OXBOW_LOG(
        2, kChannel, "HTTP request failed: %s.",
        printableText(describeException(std::current_exception())).c_str());
    return plainAnswer(500);
  }
}

Answer HttpServer::Impl::callHandler(
    const Route& route, const std::shared_ptr<HttpRequest>& request) {
  auto response = std::make_shared<HttpResponse>();
  try {
    route.handler(request, response);
  } catch (...) {
    OXBOW_LOG(
        2, kChannel, "HTTP handler for %s threw: %s.",
        printableText(request->urlSpec()).c_str(),
        printableText(describeException(std::current_exception())).c_str());
    return plainAnswer(500);
  }
  const int status = response->statusCode();
  if (status < 200 || status > 599) {
    OXBOW_LOG(2, kChannel, "HTTP handler for %s set status %d.",
              printableText(request->urlSpec()).c_str(), status);
    return plainAnswer(500);
  }
  return handlerAnswer(*response);
}

bool HttpServer::Impl::addRoute(const std::string& pattern, HttpHandler handler,
                                HttpHandlerMode mode) {
  auto route = std::make_shared<Route>();
  try {
    route->pattern = std::regex(pattern, kPatternSyntax);
  } catch (const std::regex_error& error) {
    OXBOW_LOG(2, kChannel, "Cannot register HTTP handler for '%s': %s.",
              printableText(pattern).c_str(), error.what());
    return false;
  }
  route->handler = std::move(handler);
  route->mode = mode;
  MutexLock lock(&mutex_);
  routes_.push_back(std::move(route));
  return true;
}

std::shared_ptr<const Route> HttpServer::Impl::findRoute(
    const std::string& path) {
  std::vector<std::shared_ptr<const Route>> routes;
  {
    MutexLock lock(&mutex_);
    routes = routes_;  // matching runs unlocked, on this snapshot
  }
  for (const auto& route : routes) {
    if (std::regex_match(path, route->pattern)) return route;
  }
  return nullptr;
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
    const SocketAddress& address, int bindError) {
  if (!address.isSet()) {
    OXBOW_LOG(2, kChannel, "Cannot serve HTTP on %s: no address.",
              address.toString().c_str());
    return nullptr;
  }
  if (bindError == EADDRINUSE) {
    // Nothing was bound: another entry claims the address.
    OXBOW_LOG(2, kChannel,
              "Cannot serve HTTP on %s: claimed already by another entry (dry "
              "run).",
              address.toString().c_str());
    return nullptr;
  }
  if (bindError != 0) {
    logSocketFailure(address, "bind", bindError);
    return nullptr;
  }
  return std::shared_ptr<HttpServer>(
      new HttpServer(std::make_unique<Impl>(address)));
}

bool HttpServer::listensIpv6Only() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no IPv6: nothing reaches IPv4 through it
  int only = 1;
  socklen_t length = sizeof(only);
  if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length) != 0) {
    only = 1;
  }
  ::close(fd);
  return only != 0;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->stop(); }

bool HttpServer::start() { return impl_->start(); }

bool HttpServer::registerHandler(const std::string& pattern,
                                 HttpHandler handler, HttpHandlerMode mode) {
  return impl_->addRoute(pattern, std::move(handler), mode);
}

void HttpServer::renewSharedAnswers() { impl_->renewSharedAnswers(); }

void HttpServer::serveReadsOnly() { impl_->serveReadsOnly(); }

const SocketAddress& HttpServer::getBoundAddress() const {
  return impl_->boundAddress();
}

bool HttpServer::isBound() const { return impl_->isBound(); }

}  // namespace relay
}  // namespace oxbow
