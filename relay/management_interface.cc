// ManagementInterface: the three pages of a management HTTP endpoint.

#include "relay/management_interface.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/http_request.h"
#include "platform/http/http_server.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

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

}  // namespace

ManagementInterface::ManagementInterface(
    const RelayConfiguration& configuration)
    : configuration(&configuration) {}

ManagementInterface::~ManagementInterface() {
  // Join the server's threads while this object is still whole: a handler
  // in flight uses it until it returns.
  httpServer.reset();
}

std::shared_ptr<ManagementInterface> ManagementInterface::create(
    const RelayConfiguration& configuration, const SocketAddress& address) {
  auto interface = std::make_shared<ManagementInterface>(configuration);
  if (!interface->initialize(address)) return nullptr;
  return interface;
}

std::shared_ptr<ManagementInterface> ManagementInterface::createIdle(
    const RelayConfiguration& configuration, const SocketAddress& address) {
  auto interface = std::make_shared<ManagementInterface>(configuration);
  if (!interface->bindAndRegister(address)) return nullptr;
  return interface;
}

bool ManagementInterface::initialize(const SocketAddress& address) {
  return bindAndRegister(address) && startServing();
}

bool ManagementInterface::bindAndRegister(const SocketAddress& address) {
  requestedAddress = address;
  const ConnectionManagerPtr& manager = configuration->getConnectionManager();
  if (manager->isDryRun()) {
    // A dry run must not take the address from a running node: it claims
    // it with the manager, and a second use is refused as a bind would be.
    AddressClaimPtr held;
    const int error =
        manager->claimAddress(RelayMessage_ConnectionType_TCP, address,
                              HttpServer::listensIpv6Only(), &held);
    httpServer = HttpServer::createUnbound(address, error);
    claim = httpServer ? std::move(held) : nullptr;
  } else {
    httpServer = HttpServer::create(address, kServerThreads);
  }
  if (!httpServer) return false;
  // The pages are only read: other methods are refused as HTTP asks.
  httpServer->serveReadsOnly();
  using std::placeholders::_1;
  using std::placeholders::_2;
  // One document serves every "/status" request that comes while it is
  // written; the two fixed pages never wait behind one.
  httpServer->registerHandler(
      "/status", std::bind(&ManagementInterface::getStatus, this, _1, _2),
      HttpHandlerMode::kShared);
  httpServer->registerHandler(
      "/", std::bind(&ManagementInterface::rootPage, this, _1, _2),
      HttpHandlerMode::kQuick);
  httpServer->registerHandler(
      ".*", std::bind(&ManagementInterface::notFoundPage, this, _1, _2),
      HttpHandlerMode::kQuick);
  return true;
}

bool ManagementInterface::startServing() {
  // Only now, with every page in place, are requests (also those already
  // waiting) served.
  if (!httpServer->start()) {
    httpServer.reset();
    return false;
  }
  return true;
}

void ManagementInterface::serve(const RelayConfiguration& next) {
  std::lock_guard<std::mutex> lock(mutex);
  configuration = &next;
  // A request from now on gets a document of `next`, never one begun
  // before.
  if (httpServer) httpServer->renewSharedAnswers();
}

const SocketAddress& ManagementInterface::getBoundAddress() const {
  return httpServer->getBoundAddress();
}

void ManagementInterface::getStatus(
    const std::shared_ptr<HttpRequest>& request,
    const std::shared_ptr<HttpResponse>& response) {
  // The capture is taken under the lock, so a reload's switch can never
  // free the configuration while it is read; the document is written after,
  // without any lock.  A capture fails only while the engine switches a
  // reload, which is brief and never waits for a status document.
  RelayConfiguration::StatusCapture capture;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (configuration->tryCaptureStatus(&capture)) break;
    }
    std::this_thread::yield();
  }
  // A failed document is still served: its text is all there is to show,
  // and the failure has been logged.  The server sends it, uncopied, to
  // every request that came while it was written.
  auto status = std::make_shared<std::string>();
  RelayConfiguration::yamlStatus(capture, status.get());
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
