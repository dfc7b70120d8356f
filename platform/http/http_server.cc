// HttpServer on Boost.Beast over Boost.Asio.
//
// create() makes the listening socket itself (SO_REUSEADDR, never
// SO_REUSEPORT, so an address in use is refused) and hands it to an Asio
// acceptor.  start() runs the requested number of I/O threads, each with an
// Asio context of its own, and a pool of as many threads for the handlers.
// A client only ever holds a pending read or write, never a thread, and a
// slow handler holds a pool thread, never an I/O thread.
//
// Each Connection stays on the I/O thread it was given.  It reads into a
// bounded buffer and feeds the request parser; a complete request goes to
// the handler pool, whose answer comes back to that thread to be written.
// Only then is the next request parsed, from what is already buffered
// first, so pipelined requests are answered in order.  Every wait has a
// deadline (see the constants).  ConnectionTable counts the connections
// and, when it is full, picks the one that gives way to a new client.
//
// Destruction closes the listener and every connection except those whose
// handler runs: their answer is still sent, within a short deadline.  Then
// the handler pool and the I/O threads are joined.

#include "platform/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/logging.h"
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
using Response = http::response<http::vector_body<char>>;

constexpr char kChannel[] = "http_server";

// Request line and header fields together, CRLFs included.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
constexpr size_t kReadChunk = 8 * 1024;
// Open connections; when full, one gives way to a new client.
constexpr size_t kMaxConnections = 1024;
// Connections an I/O thread takes before the next one is used: serving a
// few connections on one thread costs fewer thread wake-ups than spreading
// them.
constexpr size_t kConnectionsPerIoThread = 64;
constexpr int kListenBacklog = 1024;

// No request yet, or none since the last answer.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// From the first byte of a request to the end of its header.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// From the end of the header to the end of the body.
constexpr auto kBodyTimeout = std::chrono::seconds(10);
// For each step of writing an answer that does not fit the socket at once.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Reading and discarding what a client still sends after the last answer
// of a connection, so that closing does not reset the answer away.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Sending the answers of the handlers that ran when destruction began.
constexpr auto kShutdownWriteTimeout = std::chrono::milliseconds(500);
constexpr auto kShutdownGrace = std::chrono::milliseconds(700);
// Waiting for a file descriptor when the process has none left: briefly
// once a connection was closed to free one, longer when none could be.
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

constexpr char kNotFoundBody[] = "Not found";
constexpr char kBadRequestBody[] = "Bad request";
constexpr char kHeaderTooLargeBody[] = "Request header fields too large";
constexpr char kBodyTooLargeBody[] = "Payload too large";
constexpr char kInternalErrorBody[] = "Internal server error";
constexpr char kUnavailableBody[] = "Service unavailable";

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

// What the handler pool answers to one request.
struct Answer {
  HttpResponse response;
  bool close = false;  // close the connection after it
};

Answer plainAnswer(int status, const char* body, bool close = false) {
  Answer answer;
  answer.response.setStatusCode(status);
  answer.response.appendBody(body);
  answer.close = close;
  return answer;
}

bool mayHaveBody(int status) { return status != 204 && status != 304; }

// The message that sends `answer`: the handler's status, content type and
// body (left out for HEAD, though its length is given), with nosniff.
Response makeResponse(Answer answer, unsigned version, bool head,
                      bool keepAlive) {
  Response response;
  response.version(version);
  response.result(static_cast<unsigned>(answer.response.statusCode()));
  response.set(http::field::content_type, answer.response.contentType());
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(keepAlive);
  if (mayHaveBody(answer.response.statusCode())) {
    std::vector<char>& body = *answer.response.mutableBody();
    response.content_length(body.size());
    if (!head) response.body() = std::move(body);
  }
  return response;
}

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
};

class Connection;

// What a connection is doing, as ConnectionTable ranks it for closing.
enum class Phase { kIdle, kReading, kHandling, kWriting, kClosing };

// The open connections of a server.  When full, a new client takes the
// place of the connection idle (or closing) the longest, else of the one
// whose request or answer began the longest ago; one whose handler runs is
// never chosen.  Thread-safe.
class ConnectionTable {
 public:
  struct Entry {
    std::weak_ptr<Connection> connection;
    Phase phase = Phase::kIdle;
    Clock::time_point since;
    bool evicted = false;  // chosen to give way; still open for a moment
  };
  using Slot = std::list<Entry>::iterator;

  // Enters `connection`.  When kMaxConnections are open, first chooses the
  // one to close, which *victim returns (null when it is closing already).
  // False, the connection not entered, when none can be chosen.
  bool admit(const std::shared_ptr<Connection>& connection,
             std::shared_ptr<Connection>* victim);
  // Records what the connection in `slot` does now.
  void setPhase(Slot slot, Phase phase);
  // Forgets `slot`; called by its connection as it is destroyed.
  void remove(Slot slot);
  // Chooses a connection to close, as for a new client, and returns it
  // (null when it is closing already); *found false when none can be.
  std::shared_ptr<Connection> evict(bool* found);
  std::vector<std::shared_ptr<Connection>> all();
  // Waits until no connection is left; false at `deadline` when some are.
  bool awaitEmpty(Clock::time_point deadline);

 private:
  // Marks the connection to close and returns it; *found false when every
  // one runs a handler.  Called with mutex_ held.
  std::shared_ptr<Connection> chooseVictim(bool* found);

  std::mutex mutex_;  // guards entries_ and evicted_
  std::condition_variable emptied_;
  std::list<Entry> entries_;
  size_t evicted_ = 0;
};

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(const SocketAddress& address) : boundAddress_(address) {}
  ~Impl() { stop(); }

  // Takes the listening socket `fd`, to be served with `threads` threads.
  void adopt(int fd, int threads);
  // Starts the threads and the accept loop, once; see HttpServer.
  bool start();
  // Closes the listener and the connections and joins every thread.
  void stop();

  bool addRoute(const std::string& pattern, HttpHandler handler);
  const SocketAddress& boundAddress() const { return boundAddress_; }
  bool isBound() const { return acceptor_.has_value(); }

  ConnectionTable& table() { return table_; }
  bool stopping();
  // Hands `request` to the handler pool; the answer goes back to
  // `connection`.  Once the server is stopping, answers 503 at once.
  void submit(const std::shared_ptr<Connection>& connection,
              ParsedRequest request);

 private:
  enum class State { kIdle, kServing, kFailed, kStopped };
  // An I/O thread's context.  A connection stays on the context it was
  // given, which keeps its operations in order without a strand and the
  // threads from contending.
  struct IoContext {
    std::atomic<size_t> connections{0};  // outlives `context`: ~Connection
    net::io_context context{1};
  };

  // Starts the pool, the I/O threads and the accept loop.  False, the
  // socket closed, when a thread cannot start.
  bool serve();
  void runIo(net::io_context& context);
  void joinThreads();
  // The context for the next connection: the first that serves fewer than
  // kConnectionsPerIoThread, else the least busy.
  IoContext& chooseContext();
  void accept();
  void onAccept(const beast::error_code& error, tcp::socket socket,
                IoContext& context);
  void admit(tcp::socket socket, IoContext& context);
  void closeAll();
  Answer respond(const ParsedRequest& request);
  // The first route whose pattern matches all of `path`; null when none
  // does or, with *stopping set, when the server is stopping.
  std::shared_ptr<const Route> findRoute(const std::string& path,
                                         bool* stopping);
  Answer callHandler(const Route& route,
                     const std::shared_ptr<HttpRequest>& request);

  SocketAddress boundAddress_;
  size_t threads_ = 0;
  // Declared before the I/O contexts: connections that a context's
  // destruction releases leave this table.
  ConnectionTable table_;

  std::mutex startMutex_;  // guards state_
  State state_ = State::kIdle;

  std::mutex mutex_;  // guards routes_, stopping_ and posting to pool_
  std::vector<std::shared_ptr<const Route>> routes_;
  bool stopping_ = false;

  // One single-threaded context per I/O thread; the first also accepts.
  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::optional<tcp::acceptor> acceptor_;  // empty when unbound
  std::optional<net::steady_timer> acceptRetry_;
  // On contexts_[0]: when a failure to accept may be logged again.
  Clock::time_point nextAcceptLog_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<net::thread_pool> pool_;
  std::vector<std::thread> ioThreads_;
};

namespace {

// One accepted connection; see the file comment.  Held by shared pointers
// from its pending operations and from the handler pool while its request
// is handled; its table entry holds a weak one.  Everything but close() and
// deliver() runs on its I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Counts itself in `load` while it lives.
  Connection(HttpServer::Impl& server, tcp::socket socket,
             std::atomic<size_t>& load)
      : server_(server),
        load_(load),
        stream_(std::move(socket)),
        buffer_(kHeaderLimit + kReadChunk) {
    ++load_;
  }
  ~Connection() {
    --load_;
    if (slot_) server_.table().remove(*slot_);
  }

  // Set once by the table, before the connection starts.
  void attach(ConnectionTable::Slot slot) { slot_ = slot; }

  // Begins serving: the first request must begin within the idle timeout.
  void start() {
    net::post(stream_.get_executor(),
              [self = shared_from_this()] { self->awaitRequest(); });
  }
  // Closes the connection, from any thread.  When the server is stopping, a
  // connection whose handler runs, or whose answer is being written, first
  // sends that answer.
  void close() {
    net::post(stream_.get_executor(),
              [self = shared_from_this()] { self->onClose(); });
  }
  // Sends `answer` to the request being handled, from any thread.
  void deliver(Answer answer) {
    net::post(stream_.get_executor(), [self = shared_from_this(),
                                       answer = std::move(answer)]() mutable {
      self->send(std::move(answer));
    });
  }

 private:
  void awaitRequest();
  void beginRequest();
  void read();
  void onRead(const beast::error_code& error, size_t bytes);
  void parse();
  bool expectsContinue();
  void sendContinue();
  void dispatch();
  void reject(const beast::error_code& error);
  void send(Answer answer);
  void write();
  void onWrite(const beast::error_code& error);
  void linger();
  void drain();
  void onClose();
  void closeNow();
  void setPhase(Phase phase);

  HttpServer::Impl& server_;
  std::atomic<size_t>& load_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  size_t headerBytes_ = 0;     // of the current request, parsed so far
  bool continueSent_ = false;  // "100 Continue", to the current request
  Phase phase_ = Phase::kIdle;
  unsigned version_ = 11;  // of the request being answered
  bool head_ = false;
  bool keepAlive_ = true;
  std::optional<Response> response_;
  std::optional<http::response_serializer<http::vector_body<char>>> serializer_;
  bool shuttingDown_ = false;  // last answer, then close
  Clock::time_point shutdownDeadline_;
  bool closed_ = false;
  std::optional<ConnectionTable::Slot> slot_;
};

void Connection::awaitRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  headerBytes_ = 0;
  continueSent_ = false;
  if (buffer_.size() > 0) {  // pipelined
    beginRequest();
    parse();
    return;
  }
  setPhase(Phase::kIdle);
  stream_.expires_after(kIdleTimeout);
  read();
}

void Connection::beginRequest() {
  setPhase(Phase::kReading);
  stream_.expires_after(kHeaderTimeout);
}

void Connection::read() {
  const size_t room = buffer_.max_size() - buffer_.size();
  stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                          [self = shared_from_this()](
                              const beast::error_code& error, size_t bytes) {
                            self->onRead(error, bytes);
                          });
}

void Connection::onRead(const beast::error_code& error, size_t bytes) {
  // The end of the stream, a timeout, a reset or our own close.
  if (error) return closeNow();
  buffer_.commit(bytes);
  if (phase_ == Phase::kIdle) beginRequest();
  parse();
}

// Feeds the parser what is buffered; the header counts against its limit
// as a whole, however many reads it took.
void Connection::parse() {
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const bool inHeader = !parser_->is_header_done();
    beast::error_code error;
    const size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    if (inHeader) headerBytes_ += used;
    if (error == http::error::need_more) break;
    if (error) return reject(error);
    if (inHeader && parser_->is_header_done()) {
      if (headerBytes_ > kHeaderLimit) {
        return reject(http::error::header_limit);
      }
      stream_.expires_after(kBodyTimeout);
    }
    if (used == 0) break;
  }
  if (!parser_->is_header_done() &&
      headerBytes_ + buffer_.size() > kHeaderLimit) {
    return reject(http::error::header_limit);
  }
  if (parser_->is_done()) return dispatch();
  if (parser_->is_header_done() && !continueSent_ && expectsContinue()) {
    return sendContinue();
  }
  read();
}

// An HTTP/1.1 client that sent "Expect: 100-continue" may wait for an
// interim "100 Continue" before it sends the body (a body over the limit
// is refused before that, as soon as its length is known).
bool Connection::expectsContinue() {
  const ParsedRequest& request = parser_->request();
  return request.version == 11 &&
         beast::iequals(request.field("Expect"), "100-continue");
}

// Writes "100 Continue", then reads the body.  Nothing else can be written
// meanwhile: the request is answered only once its body is read.
void Connection::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continueSent_ = true;
  net::async_write(
      stream_, net::buffer(kContinue.data(), kContinue.size()),
      [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (error) return self->closeNow();
        self->read();
      });
}

void Connection::dispatch() {
  setPhase(Phase::kHandling);
  ParsedRequest request = std::move(parser_->request());
  version_ = request.version;
  head_ = request.method == "HEAD";
  keepAlive_ = request.keepAlive;
  server_.submit(shared_from_this(), std::move(request));
}

// Answers a request that cannot be read (or is too large) and closes.
void Connection::reject(const beast::error_code& error) {
  version_ = 11;
  head_ = false;
  if (error == http::error::header_limit) {
    send(plainAnswer(431, kHeaderTooLargeBody, true));
  } else if (error == http::error::body_limit) {
    send(plainAnswer(413, kBodyTooLargeBody, true));
  } else {
    send(plainAnswer(400, kBadRequestBody, true));
  }
}

void Connection::send(Answer answer) {
  if (closed_) return;
  if (answer.close || shuttingDown_) keepAlive_ = false;
  setPhase(Phase::kWriting);
  response_.emplace(
      makeResponse(std::move(answer), version_, head_, keepAlive_));
  serializer_.emplace(*response_);
  write();
}

void Connection::write() {
  if (shuttingDown_) {
    stream_.expires_at(shutdownDeadline_);
  } else {
    stream_.expires_after(kWriteTimeout);
  }
  http::async_write_some(
      stream_, *serializer_,
      [self = shared_from_this()](const beast::error_code& error, size_t) {
        self->onWrite(error);
      });
}

void Connection::onWrite(const beast::error_code& error) {
  if (error) return closeNow();
  if (!serializer_->is_done()) return write();
  serializer_.reset();
  response_.reset();
  if (shuttingDown_) return closeNow();
  if (!keepAlive_) return linger();
  awaitRequest();
}

// Ends the connection after its last answer: no more is sent, and what the
// client still sends is read and dropped for a while.
void Connection::linger() {
  setPhase(Phase::kClosing);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTimeout);
  buffer_.clear();
  drain();
}

void Connection::drain() {
  stream_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](const beast::error_code& error, size_t) {
        if (error) return self->closeNow();
        self->drain();
      });
}

void Connection::onClose() {
  const bool answering =
      phase_ == Phase::kHandling || phase_ == Phase::kWriting;
  if (answering && server_.stopping()) {
    shuttingDown_ = true;
    shutdownDeadline_ = Clock::now() + kShutdownWriteTimeout;
    return;
  }
  closeNow();
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  setPhase(Phase::kClosing);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();  // pending operations end with an error
}

void Connection::setPhase(Phase phase) {
  phase_ = phase;
  if (slot_) server_.table().setPhase(*slot_, phase);
}

bool ConnectionTable::admit(const std::shared_ptr<Connection>& connection,
                            std::shared_ptr<Connection>* victim) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() - evicted_ >= kMaxConnections) {
    bool found = false;
    *victim = chooseVictim(&found);
    if (!found) return false;
  }
  entries_.push_back(Entry{connection, Phase::kIdle, Clock::now(), false});
  connection->attach(std::prev(entries_.end()));
  return true;
}

void ConnectionTable::setPhase(Slot slot, Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->phase == phase) return;
  slot->phase = phase;
  slot->since = Clock::now();
}

void ConnectionTable::remove(Slot slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->evicted) --evicted_;
  entries_.erase(slot);
  if (entries_.empty()) emptied_.notify_all();
}

std::shared_ptr<Connection> ConnectionTable::evict(bool* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  return chooseVictim(found);
}

std::shared_ptr<Connection> ConnectionTable::chooseVictim(bool* found) {
  // Idle and closing connections go first, then those reading a request or
  // writing an answer; within a rank, the one in its phase the longest.
  auto rank = [](Phase phase) {
    return phase == Phase::kIdle || phase == Phase::kClosing ? 0 : 1;
  };
  Entry* chosen = nullptr;
  for (Entry& entry : entries_) {
    if (entry.evicted || entry.phase == Phase::kHandling) continue;
    if (!chosen || rank(entry.phase) < rank(chosen->phase) ||
        (rank(entry.phase) == rank(chosen->phase) &&
         entry.since < chosen->since)) {
      chosen = &entry;
    }
  }
  *found = chosen != nullptr;
  if (!chosen) return nullptr;
  chosen->evicted = true;
  ++evicted_;
  return chosen->connection.lock();  // null: it is being destroyed already
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Connection>> connections;
  for (const Entry& entry : entries_) {
    if (auto connection = entry.connection.lock()) {
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

bool ConnectionTable::awaitEmpty(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return emptied_.wait_until(lock, deadline,
                             [this] { return entries_.empty(); });
}

}  // namespace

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
}

bool HttpServer::Impl::start() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (!acceptor_ || state_ == State::kServing) return true;
  if (state_ != State::kIdle) return false;
  state_ = serve() ? State::kServing : State::kFailed;
  return state_ == State::kServing;
}

bool HttpServer::Impl::serve() {
  try {
    pool_.emplace(threads_);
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
      OXBOW_LOG(2, kChannel, "HTTP server on %s: %s.",
                boundAddress_.toString().c_str(),
                describeException(std::current_exception()).c_str());
    }
  }
}

void HttpServer::Impl::joinThreads() {
  if (pool_) pool_->join();
  work_.clear();
  for (auto& io : contexts_) io->context.stop();
  for (std::thread& thread : ioThreads_) thread.join();
  ioThreads_.clear();
}

void HttpServer::Impl::stop() {
  State previous;
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    previous = state_;
    state_ = State::kStopped;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (previous == State::kIdle && acceptor_) {
    // Nothing runs yet; this also drops the connections in the backlog.
    beast::error_code ignored;
    acceptor_->close(ignored);
  }
  if (previous != State::kServing) return;
  net::post(contexts_[0]->context, [this] { closeAll(); });
  pool_->join();  // handlers that run finish, those queued answer 503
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

void HttpServer::Impl::accept() {
  IoContext& io = chooseContext();
  acceptor_->async_accept(
      io.context,
      [this, &io](const beast::error_code& error, tcp::socket socket) {
        onAccept(error, std::move(socket), io);
      });
}

void HttpServer::Impl::onAccept(const beast::error_code& error,
                                tcp::socket socket, IoContext& io) {
  if (!acceptor_->is_open()) return;  // closed by stop()
  if (!error) {
    admit(std::move(socket), io);
    return accept();
  }
  if (!isOutOfResources(error)) return accept();  // that client went away
  const Clock::time_point now = Clock::now();
  if (now >= nextAcceptLog_) {
    OXBOW_LOG(2, kChannel, "Cannot accept HTTP connections on %s: %s.",
              boundAddress_.toString().c_str(), error.message().c_str());
    nextAcceptLog_ = now + kAcceptLogInterval;
  }
  // Free a descriptor, as a new client would, and try again.
  bool found = false;
  if (auto victim = table_.evict(&found)) victim->close();
  acceptRetry_->expires_after(found ? kAcceptRetryAfterEviction
                                    : kAcceptRetryDelay);
  acceptRetry_->async_wait([this](const beast::error_code& waitError) {
    if (!waitError && acceptor_->is_open()) accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket, IoContext& io) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection =
      std::make_shared<Connection>(*this, std::move(socket), io.connections);
  std::shared_ptr<Connection> victim;
  if (!table_.admit(connection, &victim)) return;  // closed as it goes
  if (victim) victim->close();
  connection->start();
}

bool HttpServer::Impl::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void HttpServer::Impl::submit(const std::shared_ptr<Connection>& connection,
                              ParsedRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    connection->deliver(plainAnswer(503, kUnavailableBody));
    return;
  }
  // Posted under mutex_, so stop() joins a pool that has every job.
  net::post(*pool_, [this, connection, request = std::move(request)]() mutable {
    Answer answer;
    try {
      answer = respond(request);
    } catch (...) {
      OXBOW_LOG(2, kChannel, "HTTP request failed: %s.",
                describeException(std::current_exception()).c_str());
      answer = plainAnswer(500, kInternalErrorBody);
    }
    connection->deliver(std::move(answer));
  });
}

Answer HttpServer::Impl::respond(const ParsedRequest& request) {
  auto target = resolveRequestTarget(request.method, request.target,
                                     request.field("Host"), boundAddress_);
  if (!target) return plainAnswer(400, kBadRequestBody, true);
  bool stopping = false;
  std::shared_ptr<const Route> route = findRoute(target->path, &stopping);
  // The owner is going away; its handlers may no longer be safe to call.
  if (stopping) return plainAnswer(503, kUnavailableBody);
  if (!route) return plainAnswer(404, kNotFoundBody);
  return callHandler(*route, std::make_shared<HttpRequest>(
                                 request.method, target->path,
                                 std::move(target->url), request.fields()));
}

Answer HttpServer::Impl::callHandler(
    const Route& route, const std::shared_ptr<HttpRequest>& request) {
  Answer answer;
  auto response = std::make_shared<HttpResponse>();
  try {
    route.handler(request, response);
  } catch (...) {
    OXBOW_LOG(2, kChannel, "HTTP handler for %s threw: %s.",
              request->urlSpec().c_str(),
              describeException(std::current_exception()).c_str());
    return plainAnswer(500, kInternalErrorBody);
  }
  const int status = response->statusCode();
  if (status < 200 || status > 599) {
    OXBOW_LOG(2, kChannel, "HTTP handler for %s set status %d.",
              request->urlSpec().c_str(), status);
    return plainAnswer(500, kInternalErrorBody);
  }
  answer.response = std::move(*response);
  return answer;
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
                                 HttpHandler handler) {
  return impl_->addRoute(pattern, std::move(handler));
}

const SocketAddress& HttpServer::getBoundAddress() const {
  return impl_->boundAddress();
}

bool HttpServer::isBound() const { return impl_->isBound(); }

}  // namespace relay
}  // namespace oxbow
