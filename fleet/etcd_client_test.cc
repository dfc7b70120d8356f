/*
 * Exercises EtcdClient against a real etcd (EtcdServer: one shared by the fixture's tests, fresh
 * ones for TLS and authentication) and against FakeServer, a raw socket that answers badly on
 * purpose. Each test makes a client with clientFor or its own EtcdOptions, makes calls and checks
 * their results, the EtcdError kind and message, and where it matters the time taken and
 * requestCount(). The shared server keeps every key written, so each test works under its own key
 * prefix.
 */
#include "fleet/etcd_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fleet/testing/etcd_server.h"
#include "platform/common/testing/busy_port.h"

namespace oxbow {
namespace relay {
namespace {

using oxbow::testing::EtcdServer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// EXPECT_TRUE, not ASSERT_TRUE, records a failed create with its reason but still returns, so the
// caller then holds an empty pointer.
std::unique_ptr<EtcdClient> clientFor(std::vector<std::string> endpoints,
                                      milliseconds timeout = seconds(5)) {
  EtcdOptions options;
  options.endpoints = std::move(endpoints);
  options.timeout = timeout;
  std::string error;
  std::unique_ptr<EtcdClient> client = EtcdClient::create(options, &error);
  EXPECT_TRUE(client) << error;
  return client;
}

// One etcd for the tests of this file that need no fresh one.
class EtcdClientTest : public ::testing::Test {
 protected:
  // One server for the whole suite: keys written by one test remain for the tests after it.
  static void SetUpTestSuite() { server = new EtcdServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Fails each test with the server's own reason when it did not start, before any call is tried.
  void SetUp() override { ASSERT_TRUE(server->ok()) << server->error(); }

  static EtcdServer* server;
};
EtcdServer* EtcdClientTest::server = nullptr;

TEST_F(EtcdClientTest, PutsGetsAndRangesAnyBytes) {
  auto client = clientFor({server->endpoint()});
  std::string bytes;
  // Every byte value 0 to 255, NUL and non-UTF-8 bytes included, so the value must come back
  // through the base64 encoding unchanged.
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  const std::string prefix = "/bytes/" + bytes.substr(1, 40);
  EtcdError error;
  int64_t revision = 0;
  ASSERT_TRUE(client->put(prefix + "/a", bytes, 0, &revision, &error))
      << error.message;
  ASSERT_TRUE(client->put(prefix + "/b", "", 0, &revision, &error));
  // prefix + "0" lies just outside the range of prefix + "/": '0' (0x30) sorts right after '/'
  // (0x2F), so getPrefix must leave it out.
  ASSERT_TRUE(client->put(prefix + "0", "outside", 0, &revision, &error));

  std::optional<EtcdKeyValue> kv;
  int64_t readAt = 0;
  ASSERT_TRUE(client->get(prefix + "/a", &kv, &readAt, &error));
  ASSERT_TRUE(kv);
  EXPECT_EQ(bytes, kv->value);
  EXPECT_GE(readAt, kv->modRevision);
  ASSERT_TRUE(client->get(prefix + "/b", &kv, &readAt, &error));
  ASSERT_TRUE(kv);
  EXPECT_EQ("", kv->value);
  // Each put raises the store's revision by one; "/b" was written just before the last put, so its
  // modRevision is that put's revision minus 1.
  EXPECT_EQ(revision - 1, kv->modRevision);

  std::vector<EtcdKeyValue> kvs;
  ASSERT_TRUE(client->getPrefix(prefix + "/", &kvs, &readAt, &error));
  // Only "/a" and "/b": the "0" key outside the prefix is not included.
  ASSERT_EQ(2u, kvs.size());
  EXPECT_EQ(prefix + "/a", kvs[0].key);
  EXPECT_EQ(prefix + "/b", kvs[1].key);

  ASSERT_TRUE(client->remove(prefix + "/a", &revision, &error));
  ASSERT_TRUE(client->get(prefix + "/a", &kv, &readAt, &error));
  EXPECT_FALSE(kv);
}

TEST_F(EtcdClientTest, CompareAndSwapWritesOnlyOnTheExpectedRevision) {
  auto client = clientFor({server->endpoint()});
  const std::string key = "/cas/key";
  EtcdError error;
  bool written = false;
  int64_t revision = 0;
  std::optional<EtcdKeyValue> current;
  // 0: only while the key does not exist.
  ASSERT_TRUE(client->putIfModRevision(key, "one", 0, &written, &revision,
                                       &current, &error))
      << error.message;
  EXPECT_TRUE(written);
  const int64_t first = revision;
  // Expected 0 again, but the key now exists: nothing is written and current holds the key as it
  // is, written at `first`.
  ASSERT_TRUE(client->putIfModRevision(key, "two", 0, &written, &revision,
                                       &current, &error));
  EXPECT_FALSE(written);
  ASSERT_TRUE(current);
  EXPECT_EQ(first, current->modRevision);
  EXPECT_EQ("one", current->value);
  // A stale revision changes nothing; the right one writes.
  ASSERT_TRUE(client->putIfModRevision(key, "two", first - 1, &written,
                                       &revision, &current, &error));
  EXPECT_FALSE(written);
  ASSERT_TRUE(client->putIfModRevision(key, "two", first, &written, &revision,
                                       &current, &error));
  EXPECT_TRUE(written);
  std::optional<EtcdKeyValue> kv;
  ASSERT_TRUE(client->get(key, &kv, &revision, &error));
  EXPECT_EQ("two", kv->value);
}

TEST_F(EtcdClientTest, LeasesKeepAndDropTheirKeys) {
  auto client = clientFor({server->endpoint()});
  EtcdError error;
  int64_t lease = 0;
  ASSERT_TRUE(client->grantLease(10, &lease, &error)) << error.message;
  int64_t revision = 0;
  ASSERT_TRUE(client->put("/lease/a", "x", lease, &revision, &error));
  std::optional<EtcdKeyValue> kv;
  ASSERT_TRUE(client->get("/lease/a", &kv, &revision, &error));
  ASSERT_TRUE(kv);
  EXPECT_EQ(lease, kv->lease);
  int64_t ttl = 0;
  ASSERT_TRUE(client->keepAlive(lease, &ttl, &error));
  // A renewal gives back the whole TTL granted, 10 seconds.
  EXPECT_EQ(10, ttl);
  ASSERT_TRUE(client->revokeLease(lease, &error));
  ASSERT_TRUE(client->get("/lease/a", &kv, &revision, &error));
  EXPECT_FALSE(kv);
  // Renewing a revoked lease still succeeds as a call; only ttl 0 shows that etcd no longer knows
  // it.
  ASSERT_TRUE(client->keepAlive(lease, &ttl, &error));
  EXPECT_EQ(0, ttl);
}

TEST_F(EtcdClientTest, WatchesFromARevisionAndIsCanceledBelowCompaction) {
  auto client = clientFor({server->endpoint()});
  EtcdError error;
  int64_t first = 0, revision = 0;
  // `first` is the revision of the first write of "/watch/k"; watching from it replays "1", then
  // "2", then the delete below, while the write of "/watch/other" in between is not delivered.
  ASSERT_TRUE(client->put("/watch/k", "1", 0, &first, &error));
  ASSERT_TRUE(client->put("/watch/other", "x", 0, &revision, &error));
  ASSERT_TRUE(client->put("/watch/k", "2", 0, &revision, &error));

  EtcdWatch::Response response;
  auto watch = client->watch("/watch/k", first, &response, &error);
  ASSERT_TRUE(watch) << error.message;
  EXPECT_TRUE(response.created);
  std::vector<EtcdEvent> events;
  ASSERT_TRUE(client->remove("/watch/k", &revision, &error));
  // Events may arrive split over several responses, so the loop gathers them under one deadline
  // until three have come.
  const auto until = Clock::now() + seconds(10);
  while (events.size() < 3 &&
         watch->next(until, &response, &error) == EtcdWatch::Next::kResponse) {
    events.insert(events.end(), response.events.begin(), response.events.end());
  }
  ASSERT_EQ(3u, events.size()) << error.message;
  EXPECT_EQ("1", events[0].kv.value);
  EXPECT_EQ("2", events[1].kv.value);
  EXPECT_TRUE(events[2].deleted);
  EXPECT_EQ(revision, events[2].kv.modRevision);
  // Nothing more comes: the wait ends at its deadline.
  const auto start = Clock::now();
  EXPECT_EQ(EtcdWatch::Next::kTimeout,
            watch->next(start + milliseconds(300), &response, &error));
  // Checks that next() really waited for most of its 300 ms deadline rather than returning early.
  EXPECT_GE(Clock::now() - start, milliseconds(250));

  // Compacting at the delete's revision drops the history below it, so a watch from `first` must
  // be canceled with that revision as compactRevision.
  ASSERT_EQ(0, server->etcdctl({"compaction", std::to_string(revision)}));
  watch = client->watch("/watch/k", first, &response, &error);
  ASSERT_TRUE(watch) << error.message;
  if (!response.canceled) {  // etcd may confirm it before it cancels it
    ASSERT_EQ(EtcdWatch::Next::kResponse,
              watch->next(Clock::now() + seconds(10), &response, &error));
  }
  EXPECT_TRUE(response.canceled);
  EXPECT_EQ(revision, response.compactRevision);
  // A canceled watch delivers nothing more.
  EXPECT_EQ(EtcdWatch::Next::kEnded,
            watch->next(Clock::now() + seconds(1), &response, &error));
}

// interrupt() from another thread ends a wait at once.
TEST_F(EtcdClientTest, InterruptEndsAWatchAndASleep) {
  auto client = clientFor({server->endpoint()});
  EtcdWatch::Response response;
  EtcdError error;
  auto watch = client->watch("/interrupt", 0, &response, &error);
  ASSERT_TRUE(watch) << error.message;
  // After 200 ms, interrupt() from this thread ends the watch's 30-second wait with kTimeout; the
  // interrupt stays in force, so the 30-second sleep after it returns at once too, and both
  // together take far less than 5 seconds.
  std::thread interrupter([&client] {
    std::this_thread::sleep_for(milliseconds(200));
    client->interrupt();
  });
  const auto start = Clock::now();
  EXPECT_EQ(EtcdWatch::Next::kTimeout,
            watch->next(start + seconds(30), &response, &error));
  client->sleepFor(seconds(30));
  EXPECT_LT(Clock::now() - start, seconds(5));
  interrupter.join();
  // Once cleared, calls work again, and the same watch, which the interrupt left as it was,
  // delivers the put.
  client->clearInterrupt();
  int64_t revision = 0;
  EXPECT_TRUE(client->put("/interrupt", "x", 0, &revision, &error));
  EXPECT_EQ(EtcdWatch::Next::kResponse,
            watch->next(Clock::now() + seconds(10), &response, &error));
}

TEST_F(EtcdClientTest, AValueOverEtcdsLimitIsNamedSo) {
  auto client = clientFor({server->endpoint()});
  EtcdError error;
  int64_t revision = 0;
  // 1600 KiB is over etcd's 1.5 MiB (1536 KiB) request limit; 1400 KiB below it is accepted.
  EXPECT_FALSE(
      client->put("/big", std::string(1600 * 1024, 'x'), 0, &revision, &error));
  EXPECT_EQ(EtcdError::Kind::kRequestTooLarge, error.kind);
  EXPECT_NE(std::string::npos,
            describeEtcdError(error).find("--max-request-bytes"))
      << describeEtcdError(error);
  EXPECT_TRUE(
      client->put("/big", std::string(1400 * 1024, 'x'), 0, &revision, &error))
      << error.message;
}

// A call that fails on one endpoint leaves the next call to the next one.
TEST_F(EtcdClientTest, FailsOverToTheNextEndpoint) {
  // With a 500 ms bound, the first call spends its time on the dead endpoint and fails with a
  // retriable error naming it; the client then points at the live server, so the repeated call
  // succeeds.
  oxbow::testing::BusyPort closed;  // listens, never answers
  const std::string dead = "http://" + closed.address().toString();
  auto client = clientFor({dead, server->endpoint()}, milliseconds(500));
  EtcdError error;
  int64_t revision = 0;
  std::optional<EtcdKeyValue> kv;
  EXPECT_FALSE(client->get("/failover", &kv, &revision, &error));
  EXPECT_TRUE(error.retriable());
  EXPECT_NE(std::string::npos, error.message.find(dead)) << error.message;
  EXPECT_EQ(server->endpoint(), client->endpoint());
  EXPECT_TRUE(client->get("/failover", &kv, &revision, &error))
      << error.message;
}

TEST(EtcdClientOptionsTest, RefusesUnusableOptions) {
  // Options with only endpoints and TLS files set; each case must make create fail with a message
  // holding the given phrase.
  const auto options = [](std::vector<std::string> endpoints,
                          std::string caFile, std::string certFile) {
    EtcdOptions o;
    o.endpoints = std::move(endpoints);
    o.caFile = std::move(caFile);
    o.certFile = std::move(certFile);
    return o;
  };
  struct Case {
    EtcdOptions options;
    const char* message;
  } cases[] = {
      {options({}, "", ""), "no etcd endpoint given"},
      {options({"http://127.0.0.1:2379", "etcd:2379"}, "", ""),
       "'etcd:2379' is no etcd endpoint"},
      {options({"https://127.0.0.1:2379"}, "/nonexistent/ca.pem", ""),
       "cannot load the CA file"},
      {options({"https://127.0.0.1:2379"}, "", "/nonexistent/cert.pem"),
       "a client certificate needs its key file"},
  };
  // The second case shows that one endpoint without a scheme fails the whole list, though the
  // first one parses.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(EtcdClient::create(c.options, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

// HTTPS: the server's certificate must chain to the CA given and name the
// host; etcd wants this client's certificate.
TEST(EtcdClientTlsTest, VerifiesTheServerAndPresentsACertificate) {
  // `port` keeps its leading ':' (substr from the last ':'), so the cases append it directly to a
  // host.
  oxbow::testing::TlsEtcdServer tls("node");
  ASSERT_TRUE(tls.ok()) << tls.error();
  const EtcdServer& server = tls.server();
  const oxbow::testing::TestCertificates& certificates = tls.certificates();
  std::string problem;
  const std::string port =
      server.endpoint().substr(server.endpoint().rfind(':'));
  struct Case {
    const char* name;
    std::string endpoint;
    std::string caFile;
    bool clientCertificate;
    const char* failure;  // nullptr: it works
  } cases[] = {
      {"verified", server.endpoint(), certificates.caFile, true, nullptr},
      {"another CA", server.endpoint(), certificates.otherCaFile, true,
       "certificate verify failed"},
      // 127.1 is 127.0.0.1 to the resolver with no hosts file or DNS, and a
      // name the certificate does not hold.
      {"another name", "https://127.1" + port, certificates.caFile, true,
       "certificate verify failed"},
      {"no client certificate", server.endpoint(), certificates.caFile, false,
       "bad certificate"},
      {"plain HTTP", "http://127.0.0.1" + port, certificates.caFile, true,
       "127.0.0.1"},
  };
  // create succeeds in every case, since no connection is made yet; each failure shows only at the
  // first put.
  for (const Case& c : cases) {
    EtcdOptions options;
    options.endpoints = {c.endpoint};
    options.caFile = c.caFile;
    if (c.clientCertificate) {
      options.certFile = certificates.clientCert;
      options.keyFile = certificates.clientKey;
    }
    options.timeout = seconds(5);
    auto client = EtcdClient::create(options, &problem);
    ASSERT_TRUE(client) << c.name << ": " << problem;
    EtcdError error;
    int64_t revision = 0;
    const bool put = client->put("/tls", c.name, 0, &revision, &error);
    if (c.failure == nullptr) {
      EXPECT_TRUE(put) << c.name << ": " << error.message;
      continue;
    }
    EXPECT_FALSE(put) << c.name;
    EXPECT_NE(std::string::npos, error.message.find(c.failure))
        << c.name << ": " << error.message;
  }
}

// etcd's users: a token from the name and password, taken again when it
// has expired; a wrong password or a key outside the user's rights is an
// authentication fault, which no other endpoint would mend.
TEST(EtcdClientAuthTest, AuthenticatesAndRenewsItsToken) {
  // --auth-token-ttl=1 makes tokens expire after one second, so the 2500 ms sleep below forces the
  // client to authenticate again on its next call.
  oxbow::testing::EtcdServerOptions serverOptions;
  serverOptions.extraArgs = {"--auth-token-ttl=1"};
  EtcdServer server(serverOptions);
  ASSERT_TRUE(server.ok()) << server.error();
  std::string problem;
  ASSERT_TRUE(oxbow::testing::enableAuthentication(&server, "node", "nodepw",
                                                   "/relay/", &problem))
      << problem;
  const auto clientAs = [&](const std::string& user,
                            const std::string& password) {
    EtcdOptions options;
    options.endpoints = {server.endpoint()};
    options.user = user;
    options.password = password;
    return EtcdClient::create(options, &problem);
  };
  auto client = clientAs("node", "nodepw");
  EtcdError error;
  int64_t revision = 0;
  ASSERT_TRUE(client->put("/relay/a", "1", 0, &revision, &error))
      << error.message;
  std::this_thread::sleep_for(milliseconds(2500));  // the token expires
  std::optional<EtcdKeyValue> kv;
  ASSERT_TRUE(client->get("/relay/a", &kv, &revision, &error)) << error.message;
  ASSERT_TRUE(kv);
  EXPECT_EQ("1", kv->value);
  EtcdWatch::Response response;
  EXPECT_TRUE(client->watch("/relay/a", 0, &response, &error)) << error.message;

  // "/other" lies outside "/relay/", the prefix given to the user, so etcd refuses it as an
  // authentication fault, not retriable.
  EXPECT_FALSE(client->put("/other", "1", 0, &revision, &error));
  EXPECT_EQ(EtcdError::Kind::kAuth, error.kind) << error.message;
  EXPECT_FALSE(error.retriable());
  // A wrong password fails at the authentication that precedes the get.
  auto wrong = clientAs("node", "wrong");
  EXPECT_FALSE(wrong->get("/relay/a", &kv, &revision, &error));
  EXPECT_EQ(EtcdError::Kind::kAuth, error.kind) << error.message;
  EXPECT_NE(std::string::npos, error.message.find("authentication failed"))
      << error.message;
}

// A server that accepts one connection, reads the request and then does
// what `act` does with the socket.
class FakeServer {
 public:
  // Binds loopback with port 0 (the zeroed address), so the kernel picks a free port, which
  // getsockname then reads back for the URL.
  explicit FakeServer(std::function<void(int)> act)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The thread waits up to 10 seconds for one connection, reads what has arrived of the request
    // (at most 4096 bytes, unparsed) and only then hands the socket to `act`.
    thread_ = std::thread([this, act] {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      char request[4096];
      if (::recv(fd, request, sizeof(request), 0) > 0) act(fd);
      ::close(fd);
    });
  }
  // Joins before closing the listener, so the thread's poll and accept never meet a closed
  // descriptor.
  ~FakeServer() {
    thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  int listener_;
  std::string url_;
  std::thread thread_;
};

// Every call ends in its time and reads no more than its bound, whatever
// the other side does.
TEST(EtcdClientBoundsTest, ASilentOrEndlessServerCostsOneBoundedCall) {
  // Each case breaks one rule of an answer: silence, a chunked body that never ends, or a non-etcd
  // error page.
  struct Case {
    const char* name;
    std::function<void(int)> act;
    EtcdError::Kind kind;
  } cases[] = {
      {"silent",
       [](int fd) {
         // Waits until the client closes its side after its one-second bound, or 10 seconds pass.
         pollfd closed{fd, POLLIN, 0};
         ::poll(&closed, 1, 10000);  // until the client gives up
       },
       EtcdError::Kind::kTimeout},
      {"endless",
       [](int fd) {
         const std::string head =
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
         // 0x4000 is the chunk size in hex, 16384 bytes; the 1 MiB bound is passed after 64
         // chunks. The loop ends once send fails on the closed connection, and MSG_NOSIGNAL keeps
         // that from raising SIGPIPE.
         const std::string chunk =
             "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
         while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
         }
       },
       EtcdError::Kind::kAnswerTooLarge},
      {"not etcd",
       [](int fd) {
         const std::string answer =
             "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nproxy";
         ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
       },
       EtcdError::Kind::kProtocol},
  };
  for (const Case& c : cases) {
    // `client` is declared after `fake`, so it is destroyed first at the end of each iteration,
    // and FakeServer's destructor then joins its thread.
    FakeServer fake(c.act);
    EtcdOptions options;
    options.endpoints = {fake.url()};
    options.timeout = seconds(1);
    options.maxResponseBytes = 1 << 20;
    std::string problem;
    auto client = EtcdClient::create(options, &problem);
    ASSERT_TRUE(client) << problem;
    EtcdError error;
    std::optional<EtcdKeyValue> kv;
    int64_t revision = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(client->get("/k", &kv, &revision, &error)) << c.name;
    EXPECT_EQ(c.kind, error.kind) << c.name << ": " << error.message;
    // Each case ends within 3 seconds against the 1-second bound, and exactly one request is
    // counted: the failing call was not retried.
    EXPECT_LT(Clock::now() - start, seconds(3)) << c.name;
    EXPECT_EQ(1u, client->requestCount()) << c.name;
  }
}

}  // namespace
}  // namespace relay
}  // namespace oxbow
