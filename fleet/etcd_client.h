// EtcdClient: a small client of etcd v3 through its JSON gateway.
//
// Speaks HTTP/1.1 (or HTTPS) to the gateway that every etcd 3.4 member
// serves on its client URLs (POST /v3/kv/range, /v3/kv/txn, /v3/watch, ...),
// with keys and values carried as base64 and 64-bit numbers as JSON strings.
// Given several endpoints it uses one at a time and moves on to the next
// after a call that could not reach it, so a caller that retries fails over.
// With a user name it authenticates first and again when etcd says the
// token has expired.  HTTPS verifies the server's certificate and its name
// (or IP address) against the CA file given (else the system's CAs) and
// presents a client certificate when one is given.
//
// Every call is bounded: it gives up after `timeout` (connecting and TLS
// included) and refuses an answer, or a watch message, larger than
// `maxResponseBytes`.  Nothing is retried inside a call except a request on
// a kept-alive connection that the server had closed meanwhile.
//
// Ownership: the client owns its connections and its watches' connections;
// a watch must go before its client.  Thread-safety: one thread at a time
// calls a client and its watches; interrupt() and requestCount() may be
// called from any thread.

#ifndef FLEET_ETCD_CLIENT_H_
#define FLEET_ETCD_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/export.h"

namespace oxbow {
namespace relay {

struct EtcdOptions {
  // "http://HOST:PORT" or "https://HOST:PORT" (port 2379 when left out);
  // HOST is a name, an IPv4 address or a bracketed IPv6 address.
  std::vector<std::string> endpoints;
  // HTTPS: the CA certificates (PEM) that the servers' certificates must
  // chain to; empty: the system's.  A client certificate and its key (PEM),
  // both or neither.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // etcd's user/password authentication; no user: none.
  std::string user;
  std::string password;
  // The bound of one call, from its start to the last byte of its answer.
  std::chrono::milliseconds timeout{5000};
  // The largest answer body (or watch message) read.
  size_t maxResponseBytes = 16u << 20;
  // Start at an endpoint drawn at random, not the first, so that many
  // clients given the same list spread over the members.
  bool randomFirstEndpoint = false;
};

// Why a call failed.
struct OXBOW_EXPORT EtcdError {
  enum class Kind {
    kNone,
    kUnreachable,      // no connection, or it broke: the endpoint is skipped
    kTimeout,          // no whole answer in time
    kInterrupted,      // interrupt() was called
    kAnswerTooLarge,   // over maxResponseBytes
    kRequestTooLarge,  // etcd refused a request over its --max-request-bytes
    kAuth,             // authentication failed or the user lacks the right
    kRefused,          // etcd answered with another error
    kProtocol,         // an answer that is not what etcd sends
  };
  Kind kind = Kind::kNone;
  int code = 0;  // etcd's (gRPC) error code, when it gave one
  std::string message;

  // True for faults that another try, later or elsewhere, may not meet.
  bool retriable() const;
};

struct EtcdKeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// One change of a watched key: a put (the new value) or a delete.
struct EtcdEvent {
  bool deleted = false;
  EtcdKeyValue kv;
};

class EtcdClient;

// A watch of one key: a stream of responses from one endpoint.  Made by
// EtcdClient::watch; ends with the stream (the caller watches again).
class OXBOW_EXPORT EtcdWatch {
 public:
  struct Response {
    int64_t revision = 0;  // the store's revision when it was sent
    bool created = false;
    std::vector<EtcdEvent> events;
    bool canceled = false;
    int64_t compactRevision = 0;  // canceled: the oldest revision kept
    std::string cancelReason;
  };
  enum class Next { kResponse, kTimeout, kEnded };

  ~EtcdWatch();
  EtcdWatch(const EtcdWatch&) = delete;
  EtcdWatch& operator=(const EtcdWatch&) = delete;

  // Waits until `until` for the next response.  kTimeout leaves the watch
  // as it was (call again); kEnded: the stream ended or failed (*error says
  // why), or the watch was canceled (the response says why) — either way
  // it delivers nothing more.
  Next next(std::chrono::steady_clock::time_point until, Response* response,
            EtcdError* error);
  // True when a whole response has already arrived: next() returns it at
  // once.
  bool hasResponse() const;

 private:
  friend class EtcdClient;
  struct Impl;
  explicit EtcdWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class OXBOW_EXPORT EtcdClient {
 public:
  // A client, or empty with *error saying why (an endpoint that does not
  // parse, a TLS file that does not load, a certificate without its key).
  static std::unique_ptr<EtcdClient> create(const EtcdOptions& options,
                                            std::string* error);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // The key's current value, or nullopt when there is none; *revision: the
  // store's revision the answer was read at.
  bool get(const std::string& key, std::optional<EtcdKeyValue>* kv,
           int64_t* revision, EtcdError* error);
  // Every key under `prefix`, in key order.
  bool getPrefix(const std::string& prefix, std::vector<EtcdKeyValue>* kvs,
                 int64_t* revision, EtcdError* error);
  // Writes `value` under `key`, attached to `lease` (0: none); *revision:
  // the revision written.
  bool put(const std::string& key, const std::string& value, int64_t lease,
           int64_t* revision, EtcdError* error);
  // Writes `value` under `key` in one transaction, only if the key's
  // modification revision is still `expected` (0: only if the key does not
  // exist).  *written tells whether it was; when not, *current is the key
  // as it is.  *revision: the store's revision after the transaction.
  bool putIfModRevision(const std::string& key, const std::string& value,
                        int64_t expected, bool* written, int64_t* revision,
                        std::optional<EtcdKeyValue>* current, EtcdError* error);
  // Deletes the key (when it exists).
  bool remove(const std::string& key, int64_t* revision, EtcdError* error);

  bool grantLease(int64_t ttlSeconds, int64_t* id, EtcdError* error);
  // Renews the lease once; *ttl is 0 when etcd no longer knows it.
  bool keepAlive(int64_t id, int64_t* ttl, EtcdError* error);
  // Revokes the lease, deleting every key attached to it.
  bool revokeLease(int64_t id, EtcdError* error);

  // Watches `key` from `startRevision` on: the watch once etcd confirmed
  // it (or canceled it at once: then `canceled` of the first response
  // says so), else empty.
  std::unique_ptr<EtcdWatch> watch(const std::string& key,
                                   int64_t startRevision,
                                   EtcdWatch::Response* first,
                                   EtcdError* error);

  // The bound of each later call (EtcdOptions::timeout at first).
  void setTimeout(std::chrono::milliseconds timeout);

  // Sleeps for `duration`, or less when interrupted.
  void sleepFor(std::chrono::milliseconds duration);
  // Makes the call or sleep in progress, and every later one until
  // clearInterrupt(), return at once (kInterrupted; a watch's next gives
  // kTimeout).  Any thread.
  void interrupt();
  void clearInterrupt();

  // The endpoint the next call goes to, as given.
  const std::string& endpoint() const;
  // Requests sent so far, a connection that could not be made counting as
  // one.  Any thread.
  uint64_t requestCount() const;

 private:
  struct Impl;
  explicit EtcdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A line for an error, naming what to change where one can: etcd's request
// limit (1.5 MiB unless its --max-request-bytes says otherwise), the
// client's own answer bound.
OXBOW_EXPORT std::string describeEtcdError(const EtcdError& error);

}  // namespace relay
}  // namespace oxbow

#endif  // FLEET_ETCD_CLIENT_H_
