// EtcdServer: etcd and etcdctl run as child processes.

#include "fleet/testing/etcd_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
  const std::string ext = dir + "/" + base + ".ext";
  std::ofstream(ext) << extensions;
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

bool selfSignedCa(const std::string& dir, const std::string& base,
                  std::string* error) {
  return runOpenssl(
      {"req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/" + base + ".key", "-out", dir + "/" + base + ".crt", "-days",
       "2", "-subj", "/CN=relay test " + base},
      error);
}

}  // namespace

bool makeTestCertificates(const std::string& directory,
                          const std::string& client, TestCertificates* out,
                          std::string* error) {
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
  std::vector<std::string> argv = {
      "etcd",
      "--name=test",
      "--data-dir=" + directory_.path() + "/data",
      "--listen-client-urls=" + endpoint_,
      "--advertise-client-urls=" + endpoint_,
      "--listen-peer-urls=" + peer_,
      "--initial-advertise-peer-urls=" + peer_,
      "--initial-cluster=test=" + peer_,
      "--logger=zap",
      "--log-outputs=stderr",
  };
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
  if (waitUntil([this] { return !child_->running() || answers(); },
                std::chrono::seconds(30)) &&
      child_->running()) {
    return true;
  }
  error_ = "etcd did not come up: " + readWholeFile(log);
  child_.reset();
  return false;
}

bool EtcdServer::answers() const {
  return etcdctl({"endpoint", "health"}) == 0;
}

bool EtcdServer::stop() {
  if (!child_) return true;
  child_->signal(SIGCONT);
  const int status = child_->stop();
  child_.reset();
  return status != -1;
}

bool EtcdServer::start() { return child_ || launch(); }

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
