// The configuration file reader's entry points: one YAML document into a
// new RelayConfiguration, a check of every fault, or a reload of a running
// one.
//
// The document is parsed completely into the reader's own tree
// (yaml_document.h) before any section is applied (section_readers.h).
// Syntax errors and the exceptions a read lets out end here, noted in the
// report through the Reading (yaml_reading.h).

#include <yaml-cpp/exceptions.h>

#include <exception>
#include <sstream>
#include <string>

#include "platform/common/logging.h"
#include "platform/relay/connection_manager.h"
#include "relay/document/yaml_document.h"
#include "relay/reader/section_readers.h"
#include "relay/reader/yaml_reading.h"
#include "relay/relay_configuration.h"
#include "relay/relay_configuration_internal.h"
#include "relay/yaml_config.h"

namespace oxbow {
namespace relay {

namespace {

using Fault = ReadReport::Fault;

// The internal document reader: true when the one document on `in` was
// applied in full.  Syntax errors end here; other exceptions leave it.
bool readDocument(Reading& reading, std::istream& in, ReadReport* report) {
  YamlDocumentReader reader(in);
  try {
    YamlDocument document;
    if (!reader.readDocument(&document)) {
      RELAY_YAML_LOG("Empty configuration.");
      return reading.failAt(YAML::Mark::null_mark(), Fault::kDocument);
    }
    if (report) noteOverriddenKeys(document, report);
    if (!applyDocument(reading, document.root())) return false;
    reading.beginKey();  // what the sections logged is theirs
    if (reader.skipDocument()) {
      RELAY_YAML_LOG("Multiple documents in configuration!");
      return reading.failAt(reader.placeOf(reader.documentStart()),
                            Fault::kDocument);
    }
    return true;
  } catch (const YAML::ParserException& e) {
    RELAY_YAML_LOG_STREAM() << "Error parsing relay config file: " << e.what();
    return reading.failSyntax(reader, e);
  }
}

// Runs the internal reader on `configuration`; false when the document was
// rejected.  A fault the reader does not catch itself (a failed allocation)
// is logged here and rejects the document too.
bool readInto(const RelayConfigurationPtr& configuration, std::istream& in,
              ReadReport* report, bool everyFault) {
  Reading reading(configuration, report, everyFault);
  bool read;
  try {
    read = readDocument(reading, in, report);
  } catch (const std::exception& e) {
    read = reading.failException(e);
  }
  reading.finish();
  return read;
}

// Clears *report, if any, for a new read.
void startReport(ReadReport* report) {
  if (report) *report = ReadReport();
}

// Puts the manager's host name and limits back to `before` where a
// rejected read changed them: a rejected document leaves the engine as it
// was.
void restoreSettings(ConnectionManager& manager,
                     const ConnectionManager::StatusPairs& before) {
  const ConnectionManager::StatusPairs now = manager.getStatusPairs();
  ConnectionManager::Changes changes;
  if (now.hostName != before.hostName) changes.hostName = before.hostName;
  if (now.maxHopsForThruConnection != before.maxHopsForThruConnection) {
    changes.maxHopsForThruConnection = before.maxHopsForThruConnection;
  }
  if (now.maxIncomingPathToTarget != before.maxIncomingPathToTarget) {
    changes.maxIncomingPathToTarget = before.maxIncomingPathToTarget;
  }
  if (changes.hostName || changes.maxHopsForThruConnection ||
      changes.maxIncomingPathToTarget) {
    manager.applyChanges(changes, nullptr);
  }
}

// A fresh read of `in` on `connectionManager`: the configuration, or empty
// after the manager's settings were put back as they were.
RelayConfigurationConstPtr readFresh(
    const ConnectionManagerPtr& connectionManager, std::istream& in,
    ReadReport* report, bool everyFault) {
  startReport(report);
  RelayConfigurationPtr configuration =
      std::make_shared<RelayConfiguration>(connectionManager);
  const ConnectionManager::StatusPairs before =
      connectionManager->getStatusPairs();
  // Status documents served while the file is read show it only once whole.
  // A rejected configuration is dropped, which withdraws its targets.
  RelayConfigurationInternal::deferPublication(*configuration);
  if (!readInto(configuration, in, report, everyFault)) {
    configuration.reset();
    restoreSettings(*connectionManager, before);
    return nullptr;
  }
  RelayConfigurationInternal::publish(*configuration);
  return configuration;
}

}  // namespace

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in) {
  return parseRelayConfiguration(connectionManager, in, nullptr);
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text) {
  return parseRelayConfiguration(connectionManager, text, nullptr);
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, std::istream& in,
    ReadReport* report) {
  return readFresh(connectionManager, in, report, false);
}

RelayConfigurationConstPtr parseRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text,
    ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return parseRelayConfiguration(connectionManager, in, report);
}

RelayConfigurationConstPtr checkRelayConfiguration(
    const ConnectionManagerPtr& connectionManager, const std::string& text,
    ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return readFresh(connectionManager, in, report, true);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, std::istream& in,
    ReloadSummary* summary) {
  return reloadRelayConfiguration(live, in, summary, nullptr);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary) {
  return reloadRelayConfiguration(live, text, summary, nullptr);
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, std::istream& in,
    ReloadSummary* summary, ReadReport* report) {
  startReport(report);
  if (!live) {
    RELAY_YAML_LOG("There is no running configuration to reload.");
    if (report) report->fault = Fault::kInternal;
    return nullptr;
  }
  RelayConfigurationPtr next = RelayConfiguration::beginReplacement(live);
  if (!next) {
    RELAY_YAML_LOG(
        "Refusing to reload a configuration that a reload has already "
        "replaced; reload the configuration that replaced it.");
    if (report) report->fault = Fault::kInternal;
    return nullptr;
  }
  // A rejected document drops `next`: it registered nothing, and what it
  // made new (ports, forwards, interfaces not yet serving) goes with it.
  if (!readInto(next, in, report, false)) return nullptr;
  if (!next->commitReplacement(summary)) {
    // The switch found a name taken meanwhile: no place in the file.
    if (report) report->fault = Fault::kRefused;
    return nullptr;
  }
  return next;
}

RelayConfigurationConstPtr reloadRelayConfiguration(
    const RelayConfigurationConstPtr& live, const std::string& text,
    ReloadSummary* summary, ReadReport* report) {
  std::stringstream in(text, std::ios::in | std::ios::out);
  return reloadRelayConfiguration(live, in, summary, report);
}

bool reloadRelayConfigurationInPlace(RelayConfigurationConstPtr* live,
                                     const std::string& text,
                                     ReloadSummary* summary,
                                     ReadReport* report) {
  RelayConfigurationConstPtr next =
      reloadRelayConfiguration(*live, text, summary, report);
  if (!next) return false;
  *live = std::move(next);
  return true;
}

}  // namespace relay
}  // namespace oxbow
