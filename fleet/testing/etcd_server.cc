// EtcdServer: etcd and etcdctl run as child processes.

#include "fleet/testing/etcd_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace oxbow {
namespace testing {
namespace {

// A loopback port that was free a moment ago; 0 when none was found.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// args[0] must exist: it names the openssl subcommand in the error, and *output holds openssl's
// standard output and error.
bool runOpenssl(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (runProgram(argv, &output) == 0) return true;
  *error = "openssl " + args[0] + " failed: " + output;
  return false;
}

// A key and a certificate signed by the CA in `dir`, for `name` with the
// extensions in `extensions`.
bool signedCertificate(const std::string& dir, const std::string& base,
                       const std::string& name, const std::string& extensions,
                       std::string* error) {
  // The extension file is written before both openssl steps; the CA files in `dir` must already
  // exist, because the second step signs with them.
  const std::string ext = dir + "/" + base + ".ext";
  std::ofstream(ext) << extensions;
  // Two steps: req makes a new P-256 key and a request; x509 signs it with ca.key. An empty `name`
  // gives a subject with no common name.
  return runOpenssl(
             {"req", "-new", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/" + base + ".key", "-out", dir + "/" + base + ".csr",
              "-subj", name.empty() ? "/O=relay test" : "/CN=" + name},
             error) &&
         runOpenssl(
             {"x509", "-req", "-in", dir + "/" + base + ".csr", "-CA",
              dir + "/ca.crt", "-CAkey", dir + "/ca.key", "-CAcreateserial",
              "-days", "2", "-out", dir + "/" + base + ".crt", "-extfile", ext},
             error);
}

// For base "ca" this writes ca.key and ca.crt, the names that signedCertificate reads.
bool selfSignedCa(const std::string& dir, const std::string& base,
                  std::string* error) {
  return runOpenssl(
      {"req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/" + base + ".key", "-out", dir + "/" + base + ".crt", "-days",
       "2", "-subj", "/CN=relay test " + base},
      error);
}

// etcd's command line for one member.
std::vector<std::string> etcdArguments(const std::string& name,
                                       const std::string& dataDir,
                                       const std::string& client,
                                       const std::string& peer,
                                       const std::string& initialCluster) {
  // The client URL is both listened on and advertised, as is the peer URL; `initialCluster` is
  // "name=peerURL" pairs joined by commas.
  return {
      "etcd",
      "--name=" + name,
      "--data-dir=" + dataDir,
      "--listen-client-urls=" + client,
      "--advertise-client-urls=" + client,
      "--listen-peer-urls=" + peer,
      "--initial-advertise-peer-urls=" + peer,
      "--initial-cluster=" + initialCluster,
      "--logger=zap",
      "--log-outputs=stderr",
  };
}

std::string loopbackUrl(const char* scheme, int port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// The fields of one line of etcdctl's "simple" output.
std::vector<std::string> simpleFields(const std::string& line) {
  // Splits on commas and strips only leading spaces: "a, b,c" gives {"a","b","c"}. Because the
  // loop runs while start <= size, an empty line gives one empty field and a trailing comma gives
  // an empty last field; a trailing newline stays in the last field.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t comma = line.find(',', start);
    if (comma == std::string::npos) comma = line.size();
    std::string field = line.substr(start, comma - start);
    const size_t first = field.find_first_not_of(' ');
    out.push_back(first == std::string::npos ? "" : field.substr(first));
    start = comma + 1;
  }
  return out;
}

}  // namespace

EtcdCluster::EtcdCluster(size_t size) {
  std::vector<int> ports;
  // Each member needs two distinct ports. A port already collected is skipped, since it was
  // released and may be handed out again; for size 3 this collects six ports.
  while (ports.size() < 2 * size) {
    const int port = freePort();
    if (port == 0) {
      error_ = "no free loopback port";
      return;
    }
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
      ports.push_back(port);
    }
  }
  for (size_t i = 0; i < size; ++i) {
    Member member;
    member.name = "member-" + std::to_string(i);
    member.client = loopbackUrl("http", ports[2 * i]);
    member.peer = loopbackUrl("http", ports[2 * i + 1]);
    initialCluster_ += (i == 0 ? "" : ",") + member.name + "=" + member.peer;
    members_.push_back(std::move(member));
  }
  // Together: a member waits for a quorum of its peers.
  for (size_t i = 0; i < size; ++i) {
    // A failed spawn leaves ChildProcess's message in error_ and ok_ false.
    if (!spawn(i)) return;
  }
  ok_ = waitUntil(
      [this] {
        for (size_t i = 0; i < members_.size(); ++i) {
          if (!answers(i)) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  if (!ok_)
    error_ = "the cluster did not come up (logs in " + directory_.path() + ")";
}

// Members that were stopped have a null child and are skipped; for the others, the wait reaps the
// killed process, for up to 10 seconds.
EtcdCluster::~EtcdCluster() {
  for (Member& member : members_) {
    if (!member.child) continue;
    member.child->signal(SIGCONT);
    member.child->signal(SIGKILL);
    member.child->wait(std::chrono::seconds(10));
  }
}

// The member's standard output and error share one log file, and its data directory is named after
// the member, so a respawn finds its old data.
bool EtcdCluster::spawn(size_t i) {
  Member& member = members_[i];
  const std::string log = directory_.path() + "/" + member.name + ".log";
  member.child = ChildProcess::start(
      etcdArguments(member.name, directory_.path() + "/" + member.name,
                    member.client, member.peer, initialCluster_),
      log, log, &error_);
  return member.child != nullptr;
}

bool EtcdCluster::start(size_t i) {
  // A member that is already running counts as started without a health check.
  return members_[i].child || (spawn(i) && waitUntil([&] { return answers(i); },
                                                     std::chrono::seconds(30)));
}

bool EtcdCluster::answers(size_t i) const {
  return etcdctl(i, {"endpoint", "health"}) == 0;
}

bool EtcdCluster::stop(size_t i) {
  // ChildProcess::stop sends SIGTERM, then SIGKILL after its grace. Dropping the child is what
  // lets start(i) spawn again; the member's URLs and data directory stay.
  if (!members_[i].child) return true;
  const int status = members_[i].child->stop();
  members_[i].child.reset();
  return status != -1;
}

int EtcdCluster::leader(std::chrono::milliseconds timeout) {
  int found = -1;
  // Each pass skips stopped members and members whose status call fails, and returns the first
  // member that reports itself leader; when none does before `timeout`, found stays -1.
  waitUntil(
      [&] {
        for (size_t i = 0; i < members_.size(); ++i) {
          std::string output;
          if (!members_[i].child ||
              etcdctl(i, {"endpoint", "status", "-w", "simple"}, &output) !=
                  0) {
            continue;
          }
          // ENDPOINT, ID, VERSION, DB SIZE, IS LEADER, ...
          const std::vector<std::string> fields = simpleFields(output);
          // Field 4 is the IS LEADER column of the simple status line.
          if (fields.size() > 4 && fields[4] == "true") {
            found = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::string EtcdCluster::memberId(size_t i) const {
  // Any running member that answers may list the cluster; the name in column 2 finds the row and
  // column 0 is the id. Returns "" when no member answers or the name is absent.
  for (size_t via = 0; via < members_.size(); ++via) {
    std::string output;
    if (!members_[via].child ||
        etcdctl(via, {"member", "list", "-w", "simple"}, &output) != 0) {
      continue;
    }
    size_t start = 0;
    while (start < output.size()) {
      const size_t end = std::min(output.find('\n', start), output.size());
      // ID, STATUS, NAME, PEER ADDRS, CLIENT ADDRS, IS LEARNER
      const std::vector<std::string> fields =
          simpleFields(output.substr(start, end - start));
      if (fields.size() > 2 && fields[2] == members_[i].name) return fields[0];
      start = end + 1;
    }
  }
  return "";
}

// Both the current leader and the target's id must be known. The transfer is run against the
// current leader, then confirmed by polling leader() again, for up to 15 seconds.
bool EtcdCluster::moveLeader(size_t i) {
  const int from = leader();
  const std::string id = memberId(i);
  if (from < 0 || id.empty()) return false;
  if (static_cast<size_t>(from) == i) return true;
  return etcdctl(static_cast<size_t>(from), {"move-leader", id}) == 0 &&
         leader() == static_cast<int>(i);
}

int EtcdCluster::etcdctl(size_t i, const std::vector<std::string>& args,
                         std::string* output) const {
  // etcdctl gives up dialling after 2 s and a command after 5 s; runProgram kills it after 20 s at
  // most.
  std::vector<std::string> argv = {"etcdctl",
                                   "--endpoints=" + members_[i].client,
                                   "--dial-timeout=2s", "--command-timeout=5s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, output, std::chrono::seconds(20));
}

bool makeTestCertificates(const std::string& directory,
                          const std::string& client, TestCertificates* out,
                          std::string* error) {
  // The CAs come first, because both signed certificates need ca.crt and ca.key. other-ca signs
  // nothing. The server certificate also allows clientAuth, so it can serve as a client's. On a
  // failure *out is left untouched.
  if (!selfSignedCa(directory, "ca", error) ||
      !selfSignedCa(directory, "other-ca", error) ||
      !signedCertificate(directory, "server", "127.0.0.1",
                         "subjectAltName=IP:127.0.0.1\n"
                         "extendedKeyUsage=serverAuth,clientAuth\n",
                         error) ||
      !signedCertificate(directory, "client", client,
                         "extendedKeyUsage=clientAuth\n", error)) {
    return false;
  }
  out->caFile = directory + "/ca.crt";
  out->otherCaFile = directory + "/other-ca.crt";
  out->serverCert = directory + "/server.crt";
  out->serverKey = directory + "/server.key";
  out->clientCert = directory + "/client.crt";
  out->clientKey = directory + "/client.key";
  return true;
}

// server_ stays null when the certificates fail, so ok() is false and error() returns error_.
// certificates_ is declared before server_, so it outlives the pointer that options.tls hands to
// the server.
TlsEtcdServer::TlsEtcdServer(const std::string& client) {
  if (!makeTestCertificates(directory_.path(), client, &certificates_,
                            &error_)) {
    return;
  }
  EtcdServerOptions options;
  options.tls = &certificates_;
  server_ = std::make_unique<EtcdServer>(options);
}

bool enableAuthentication(EtcdServer* server, const std::string& user,
                          const std::string& password,
                          const std::string& prefix, std::string* error) {
  // A root user holding the root role is set up before auth enable, and enable comes last, because
  // after it etcdctl without credentials is refused. Steps stop at the first failure, and earlier
  // steps are not undone.
  const std::vector<std::vector<std::string>> steps = {
      {"user", "add", "root:rootpw"},
      {"user", "grant-role", "root", "root"},
      {"user", "add", user + ":" + password},
      {"role", "add", "relay"},
      {"role", "grant-permission", "relay", "--prefix=true", "readwrite",
       prefix},
      {"user", "grant-role", user, "relay"},
      {"auth", "enable"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (server->etcdctl(step, error) != 0) return false;
  }
  server->setCredentials("root", "rootpw");
  return true;
}

EtcdServer::EtcdServer(const EtcdServerOptions& options) : options_(options) {
  // Up to five tries, each on two fresh ports; a try whose ports are missing or equal is skipped.
  // When every try fails, child_ is null and error_ holds the last launch failure.
  for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
    const int client = freePort();
    const int peer = freePort();
    if (client == 0 || peer == 0 || client == peer) continue;
    endpoint_ = std::string(options_.tls ? "https" : "http") +
                "://127.0.0.1:" + std::to_string(client);
    peer_ = "http://127.0.0.1:" + std::to_string(peer);
    launch();
  }
}

EtcdServer::~EtcdServer() {
  if (child_) {
    child_->signal(SIGCONT);
    child_->signal(SIGKILL);
    child_->wait(std::chrono::seconds(10));
  }
}

bool EtcdServer::launch() {
  std::vector<std::string> argv = etcdArguments(
      "test", directory_.path() + "/data", endpoint_, peer_, "test=" + peer_);
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  if (options_.tls) {
    argv.push_back("--cert-file=" + options_.tls->serverCert);
    argv.push_back("--key-file=" + options_.tls->serverKey);
    argv.push_back("--trusted-ca-file=" + options_.tls->caFile);
    argv.push_back("--client-cert-auth");
  }
  const std::string log = directory_.path() + "/etcd.log";
  child_ = ChildProcess::start(argv, log, log, &error_);
  if (!child_) return false;
  // Stops waiting early if etcd exits, for example when it lost a port. The running() check then
  // tells an exit apart from a healthy answer.
  if (waitUntil([this] { return !child_->running() || answers(); },
                std::chrono::seconds(30)) &&
      child_->running()) {
    return true;
  }
  // The log goes into the error. Resetting child_ kills and reaps the process through
  // ChildProcess's destructor.
  error_ = "etcd did not come up: " + readWholeFile(log);
  child_.reset();
  return false;
}

bool EtcdServer::answers() const {
  return etcdctl({"endpoint", "health"}) == 0;
}

bool EtcdServer::stop() {
  if (!child_) return true;
  // SIGCONT first: a paused etcd would not act on the SIGTERM that stop() sends until it is
  // continued.
  child_->signal(SIGCONT);
  const int status = child_->stop();
  child_.reset();
  return status != -1;
}

bool EtcdServer::start() { return child_ || launch(); }

// The same ports are reused, so launch can fail if another process took them while etcd was down.
// Removal errors are ignored.
bool EtcdServer::restartEmpty() {
  if (!stop()) return false;
  std::error_code ignored;
  std::filesystem::remove_all(directory_.path() + "/data", ignored);
  return launch();
}

void EtcdServer::pause() {
  if (child_) child_->signal(SIGSTOP);
}

void EtcdServer::resume() {
  if (child_) child_->signal(SIGCONT);
}

void EtcdServer::setCredentials(const std::string& user,
                                const std::string& password) {
  user_ = user + ":" + password;
}

int EtcdServer::etcdctl(const std::vector<std::string>& args,
                        std::string* output) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + endpoint_,
                                   "--dial-timeout=2s", "--command-timeout=5s"};
  // With TLS, etcdctl presents the client certificate and trusts the test CA. user_ holds
  // "user:password" once setCredentials was called.
  if (options_.tls) {
    argv.push_back("--cacert=" + options_.tls->caFile);
    argv.push_back("--cert=" + options_.tls->clientCert);
    argv.push_back("--key=" + options_.tls->clientKey);
  }
  if (!user_.empty()) argv.push_back("--user=" + user_);
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, output, std::chrono::seconds(20));
}

}  // namespace testing
}  // namespace oxbow
