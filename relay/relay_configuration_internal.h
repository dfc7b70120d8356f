// RelayConfigurationInternal: what the library's own parts need of a
// RelayConfiguration beyond what a node's program calls.
//
// Internal to the library, never installed.  The reader defers publication
// while it reads a file and asks a replacement who holds an address; the
// status writer, the management interface and the diff take status
// captures; a Replacement notes and retires the configuration it replaces.
// Static functions only: the class is the one friend of RelayConfiguration.
// Thread-safety: as the operation each one stands beside (captures from any
// thread; the rest from the thread that changes the configuration).

#ifndef RELAY_RELAY_CONFIGURATION_INTERNAL_H_
#define RELAY_RELAY_CONFIGURATION_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/common/export.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

namespace YAML {
class Emitter;
}

namespace oxbow {
namespace relay {

// Exported for the library's own tests; the header is not installed.
class OXBOW_EXPORT RelayConfigurationInternal {
 public:
  using View = RelayConfiguration::View;
  using Interfaces = RelayConfiguration::Interfaces;

  // What one status document is written from, taken in one step: the
  // configuration's view and the engine's own values.
  struct StatusCapture {
    std::shared_ptr<const View> view;
    ConnectionManagerPtr connectionManager;
    ConnectionManager::StatusPairs engine;
    uint64_t generation = 0;
  };
  // One attempt to capture; false (try again later) while the engine is
  // switching a reload.  Never waits for a lock held during a document.
  static bool tryCaptureStatus(const RelayConfiguration& configuration,
                               StatusCapture* capture);
  // The capture routine: `attempt(&capture)` until it succeeds, yielding in
  // between (a reload's switch is brief and never waits for a status
  // document).  The second form attempts tryCaptureStatus(configuration).
  template <typename Attempt>
  static StatusCapture captureStatus(Attempt attempt) {
    StatusCapture capture;
    while (!attempt(&capture)) std::this_thread::yield();
    return capture;
  }
  static StatusCapture captureStatus(const RelayConfiguration& configuration) {
    return captureStatus([&](StatusCapture* capture) {
      return tryCaptureStatus(configuration, capture);
    });
  }
  // Writes the document of a capture, as emitStatus / yamlStatus do
  // (relay/status/relay_status.cc).
  static void emitStatus(const StatusCapture& capture, YAML::Emitter* out);
  static bool yamlStatus(const StatusCapture& capture, std::string* out);

  // Until publish(), status documents show the configuration as it was
  // before; publish() shows it whole.
  static void deferPublication(RelayConfiguration& configuration);
  static void publish(RelayConfiguration& configuration);

  // True once a replacement has retired `configuration`.
  static bool isRetired(const RelayConfiguration& configuration);

  // While `configuration` is staged: the socket of the live configuration,
  // not taken over so far, that a new one on `address` clashes with (TCP: a
  // relay port, a TCP forward or a management interface; UDP: a UDP
  // forward), and the address it was asked for; false when there is none.
  static bool findUnclaimedHolder(const RelayConfiguration& configuration,
                                  const SocketAddress& address, bool isUdp,
                                  ReloadSummary::Item* holder,
                                  SocketAddress* requested);

  // For a Replacement.  The view and management interfaces of `live`,
  // taken together; false when `live` is retired.
  static bool snapshot(const RelayConfiguration& live,
                       std::shared_ptr<const View>* view,
                       Interfaces* interfaces);
  // The view the operations have made so far.
  static std::shared_ptr<const View> working(
      const RelayConfiguration& configuration);
  // Retires `live` (see RelayConfiguration::retire).
  static void retire(RelayConfiguration& live, const Interfaces& kept,
                     Interfaces* released);
  // At the switch: `next` owns its targets and is published.
  static void takeOver(RelayConfiguration& next);
};

using StatusCapture = RelayConfigurationInternal::StatusCapture;

}  // namespace relay
}  // namespace oxbow

#endif  // RELAY_RELAY_CONFIGURATION_INTERNAL_H_
