// ManagementInterface: the three pages of a management HTTP endpoint.

#include "relay/management_interface.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/http_request.h"
#include "platform/http/http_server.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/relay_configuration_internal.h"

namespace oxbow {
namespace relay {

namespace {

// Worker threads of each management server.
constexpr int kServerThreads = 10;

// `text` with the five characters that carry meaning in HTML (in element
// content and in quoted attribute values) replaced by entities.
std::string escapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// No interface: the server refused `address`, unset or not to be had, as
// *refusal (when given) says.
std::shared_ptr<ManagementInterface> refused(const SocketAddress& address,
                                             Refusal* refusal) {
  Refusal::note(refusal, Refusal::Argument::kAddress,
                address.isSet() ? Refusal::Reason::kUnavailable
                                : Refusal::Reason::kUnset);
  return nullptr;
}

}  // namespace

ManagementInterface::ManagementInterface(
    const RelayConfiguration& configuration)
    : configuration_(&configuration) {}

ManagementInterface::~ManagementInterface() {
  // Join the server's threads while this object is still whole: a handler
  // in flight uses it until it returns.
  httpServer_.reset();
}

std::shared_ptr<ManagementInterface> ManagementInterface::create(
    const RelayConfiguration& configuration, const SocketAddress& address,
    Refusal* refusal) {
  auto interface = std::make_shared<ManagementInterface>(configuration);
  if (!interface->initialize(address)) return refused(address, refusal);
  return interface;
}

std::shared_ptr<ManagementInterface> ManagementInterface::createIdle(
    const RelayConfiguration& configuration, const SocketAddress& address,
    Refusal* refusal) {
  auto interface = std::make_shared<ManagementInterface>(configuration);
  if (!interface->bindAndRegister(address)) return refused(address, refusal);
  return interface;
}

bool ManagementInterface::initialize(const SocketAddress& address) {
  return bindAndRegister(address) && startServing();
}

bool ManagementInterface::bindAndRegister(const SocketAddress& address) {
  requestedAddress_ = address;
  // A dry run must not take the address from a running node: the manager
  // claims it, refusing a second use as a bind would, and the server only
  // checks it.  A live server binds it itself.
  ConnectionManagerPtr manager;
  {
    MutexLock lock(&mutex_);
    manager = configuration_->getConnectionManager();
  }
  std::string error;
  const bool held =
      manager->holdAddress({ConnectionManager::HoldRequest::Socket::kOwnServer,
                            address, 0, HttpServer::listensIpv6Only()},
                           &held_, &error);
  if (held && held_.ownerBinds()) {
    httpServer_ = HttpServer::create(address, kServerThreads);
  } else {
    httpServer_ = HttpServer::createUnbound(address, held ? 0 : EADDRINUSE);
    if (!httpServer_) held_ = HeldAddress();
  }
  if (!httpServer_) return false;
  // The pages are only read: other methods are refused as HTTP asks.
  httpServer_->serveReadsOnly();
  using std::placeholders::_1;
  using std::placeholders::_2;
  // One document serves every "/status" request that comes while it is
  // written; the two fixed pages never wait behind one.
  httpServer_->registerHandler(
      "/status", std::bind(&ManagementInterface::getStatus, this, _1, _2),
      HttpHandlerMode::kShared);
  httpServer_->registerHandler(
      "/", std::bind(&ManagementInterface::rootPage, this, _1, _2),
      HttpHandlerMode::kQuick);
  httpServer_->registerHandler(
      ".*", std::bind(&ManagementInterface::notFoundPage, this, _1, _2),
      HttpHandlerMode::kQuick);
  return true;
}

bool ManagementInterface::startServing() {
  // Only now, with every page in place, are requests (also those already
  // waiting) served.
  if (!httpServer_->start()) {
    httpServer_.reset();
    return false;
  }
  return true;
}

void ManagementInterface::serve(const RelayConfiguration& next) {
  MutexLock lock(&mutex_);
  configuration_ = &next;
  // A request from now on gets a document of `next`, never one begun
  // before.
  if (httpServer_) httpServer_->renewSharedAnswers();
}

const SocketAddress& ManagementInterface::getBoundAddress() const {
  return httpServer_->getBoundAddress();
}

void ManagementInterface::getStatus(
    const std::shared_ptr<HttpRequest>& request,
    const std::shared_ptr<HttpResponse>& response) {
  // The capture is taken under the lock, so a reload's switch can never
  // free the configuration while it is read; the document is written after,
  // without any lock.  A capture fails only while the engine switches a
  // reload, which is brief and never waits for a status document.
  const StatusCapture capture =
      RelayConfigurationInternal::captureStatus([&](StatusCapture* attempt) {
        MutexLock lock(&mutex_);
        return RelayConfigurationInternal::tryCaptureStatus(*configuration_,
                                                            attempt);
      });
  // A failed document is still served: its text is all there is to show,
  // and the failure has been logged.  The server sends it, uncopied, to
  // every request that came while it was written.
  auto status = std::make_shared<std::string>();
  RelayConfigurationInternal::yamlStatus(capture, status.get());
  response->setStatusCode(200);
  response->setSharedBody(std::move(status));
}

void ManagementInterface::rootPage(
    const std::shared_ptr<HttpRequest>& request,
    const std::shared_ptr<HttpResponse>& response) {
  response->setStatusCode(200);
  response->appendBody("<a href=\"/status\">Status</a>");
  response->setTextHtml();
}

void ManagementInterface::notFoundPage(
    const std::shared_ptr<HttpRequest>& request,
    const std::shared_ptr<HttpResponse>& response) {
  // The URL is the client's text: escaped, it can only show, never act.
  response->setStatusCode(200);
  response->appendBody("Unknown page: " + escapeHtml(request->urlSpec()) +
                       "<br><a href=\"/\">Go to main page</a>");
  response->setTextHtml();
}

}  // namespace relay
}  // namespace oxbow
