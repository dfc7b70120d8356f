// EtcdServer: a real etcd (Debian's etcd-server) for tests and benchmarks,
// on free loopback ports with a data directory of its own.
//
// Picks two free ports (bound to port 0 and let go), starts one member on
// them and waits until it answers (etcdctl endpoint health); a start that
// loses a port to someone else is tried again on new ports.  stop() and
// start() keep the ports and the data; pause() and resume() send SIGSTOP
// and SIGCONT.  The destructor kills it by its pid and removes its
// directory.  TLS: the client URL is https and clients must present a
// certificate of the CA given.  For tests and benchmarks only.
// Thread-safety: one thread.

#ifndef FLEET_TESTING_ETCD_SERVER_H_
#define FLEET_TESTING_ETCD_SERVER_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fleet/testing/child_process.h"

namespace oxbow {
namespace testing {

// Certificates made with openssl for a test: a CA, a server certificate for
// 127.0.0.1 (also usable as a client's), a client certificate for `client`
// (its common name; none when empty, as etcd's gateway wants while its
// authentication is on), and a CA of their own that signed none of them.
struct TestCertificates {
  std::string caFile;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
  std::string otherCaFile;
};
// Makes them in `directory`; false with *error (openssl's words).
bool makeTestCertificates(const std::string& directory,
                          const std::string& client, TestCertificates* out,
                          std::string* error);

struct EtcdServerOptions {
  const TestCertificates* tls = nullptr;  // https with client certificates
  std::vector<std::string> extraArgs;     // more of etcd's flags
};

class EtcdServer {
 public:
  explicit EtcdServer(const EtcdServerOptions& options = {});
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // True while it runs and answers; error() says why not.
  bool ok() const { return child_ != nullptr; }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  const std::string& endpoint() const { return endpoint_; }
  pid_t pid() const { return child_ ? child_->pid() : 0; }

  bool stop();
  bool start();
  // Stops it, empties its data directory and starts it again: a store
  // whose revisions start again, under a new cluster id.
  bool restartEmpty();
  void pause();
  void resume();

  // Runs etcdctl against it (with the TLS files and the credentials set by
  // setCredentials): its exit status, its output in *output.
  int etcdctl(const std::vector<std::string>& args,
              std::string* output = nullptr) const;
  // From now on etcdctl runs as `user` with `password`.
  void setCredentials(const std::string& user, const std::string& password);

 private:
  bool launch();
  bool answers() const;

  EtcdServerOptions options_;
  TemporaryDirectory directory_;
  std::string endpoint_;
  std::string peer_;
  std::unique_ptr<ChildProcess> child_;
  std::string user_;
  std::string error_;
};

// A cluster of `size` etcd members (three by default) on free loopback
// ports, each with a data directory of its own, started together and
// waited for until every member answers.  stop(i) and start(i) keep a
// member's ports and data; leader() asks the members which one leads.  The
// destructor kills every member by its pid.  For tests only.
// Thread-safety: one thread.
class EtcdCluster {
 public:
  explicit EtcdCluster(size_t size = 3);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // True once every member answered; error() says why not.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  size_t size() const { return members_.size(); }
  // Member i's client URL, "http://127.0.0.1:PORT".
  const std::string& endpoint(size_t i) const { return members_[i].client; }

  // Stops member i (SIGTERM); starts it again and waits until it answers.
  bool stop(size_t i);
  bool start(size_t i);
  // The member that leads, as the running members say (waiting up to
  // `timeout` for one); -1 when none does.
  int leader(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Hands the leadership from the leader to member i (etcdctl move-leader).
  bool moveLeader(size_t i);
  // etcdctl against member i: its exit status, its output in *output.
  int etcdctl(size_t i, const std::vector<std::string>& args,
              std::string* output = nullptr) const;

 private:
  struct Member {
    std::string name;
    std::string client;
    std::string peer;
    std::unique_ptr<ChildProcess> child;
  };
  // Starts member i's process (not waiting for it).
  bool spawn(size_t i);
  bool answers(size_t i) const;
  // Member i's id in hexadecimal, as etcdctl's member list shows it.
  std::string memberId(size_t i) const;

  TemporaryDirectory directory_;
  std::vector<Member> members_;
  std::string initialCluster_;
  bool ok_ = false;
  std::string error_;
};

// An etcd serving HTTPS to clients with certificates, made by openssl in a
// directory of its own (the client certificate's common name `client`).
class TlsEtcdServer {
 public:
  explicit TlsEtcdServer(const std::string& client);
  // True when the certificates were made and etcd answers.
  bool ok() const { return server_ && server_->ok(); }
  std::string error() const { return server_ ? server_->error() : error_; }
  const TestCertificates& certificates() const { return certificates_; }
  EtcdServer& server() { return *server_; }

 private:
  TemporaryDirectory directory_;
  TestCertificates certificates_;
  std::unique_ptr<EtcdServer> server_;
  std::string error_;
};

// Turns on etcd's authentication with `root` (password "rootpw") and a user
// `user` (password `password`) who may read and write keys under `prefix`;
// etcdctl runs as root from then on.  False with *error.
bool enableAuthentication(EtcdServer* server, const std::string& user,
                          const std::string& password,
                          const std::string& prefix, std::string* error);

}  // namespace testing
}  // namespace oxbow

#endif  // FLEET_TESTING_ETCD_SERVER_H_
