/*
 * Turns two relay configurations into a list of changes and a list of reload warnings.
 * diffRelayConfigurations captures each configuration's view. For each kind in a fixed order,
 * itemsOf renders that view's entries as name-to-text pairs and diffItems matches them by name, so
 * changes come out grouped by kind and, within a kind, in name order. Separately, holdingsOf lists
 * the addresses each view binds, and reloadWarnings pairs new holdings with old ones before
 * checking the unpaired ones for clashes. Every helper is a free function over const views, and
 * nothing is kept between calls.
 */
#include "relay/configuration_diff.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/common/strings.h"
#include "platform/http/http_server.h"
#include "platform/relay/connection_manager.h"
#include "platform/relay/forwards.h"
#include "platform/relay/relay_port.h"
#include "relay/relay_configuration_internal.h"
#include "relay/relay_configuration_view.h"

namespace oxbow {
namespace relay {
namespace {

using Kind = ConfigurationChange::Kind;
using Change = ConfigurationChange::Change;
using View = RelayConfigurationInternal::View;
// The things of one kind: name -> value as text (a name may repeat: two
// forwards or interfaces on port 0).
using Items = std::multimap<std::string, std::string>;

// Takes the view from the configuration's captured status; the returned shared_ptr keeps that view
// alive while the two views are compared.
std::shared_ptr<const View> viewOf(const RelayConfiguration& configuration) {
  return RelayConfigurationInternal::captureStatus(configuration).view;
}

// Every address in a name, value or warning goes through the stream operator, so the same address
// always yields the same text and compares equal as a string.
std::string text(const SocketAddress& address) {
  return toStringUsingStreamOperator(address);
}

// How a thru target or forward names its relay port.
std::string portName(const View& view, const RelayPortPtr& port) {
  // Matches by pointer identity, so a port is named only if it is the very object held in
  // relayPorts; any other port is reported as the ephemeral one.
  for (const auto& [name, held] : view.relayPorts) {
    if (held == port) return "'" + name + "'";
  }
  return "the ephemeral port";
}

template <typename Forward>
Items forwardsOf(const View& view, const std::set<Forward>& forwards) {
  Items items;
  for (const Forward& forward : forwards) {
    std::string value = forward->getTargetName() + "@" +
                        text(forward->getTo()) + " via " +
                        portName(view, forward->getRelayPort());
    if constexpr (std::is_same_v<Forward, TcpForwardPtr>) {
      value += ", backlog " + std::to_string(forward->getAcceptBacklog());
    }
    items.emplace(text(forward->getRequestedFrom()), std::move(value));
  }
  return items;
}

// Joins the addresses with ", " inside brackets; an empty path gives "[]".
std::string pathText(const std::vector<SocketAddress>& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    out += (i > 0 ? ", " : "") + text(path[i]);
  }
  return out + "]";
}

// The items of `kind` in `view`.
Items itemsOf(const View& view, Kind kind) {
  Items items;
  switch (kind) {
    case Kind::kSetting:
      if (view.hostName) items.emplace("host_name", *view.hostName);
      if (view.maxHopsForThruConnection) {
        items.emplace("max_hops_for_thru_connection",
                      std::to_string(*view.maxHopsForThruConnection));
      }
      if (view.maxIncomingPathToTarget) {
        items.emplace("max_incoming_path_to_target",
                      std::to_string(*view.maxIncomingPathToTarget));
      }
      break;
    case Kind::kManagementInterface:
      for (const SocketAddress& address : view.managementInterfaces) {
        items.emplace(text(address), text(address));
      }
      break;
    case Kind::kRelayPort:
      for (const auto& [name, port] : view.relayPorts) {
        items.emplace(name, text(port->getRequestedAddress()));
      }
      break;
    case Kind::kTcpForward:
      return forwardsOf(view, view.tcpForwards);
    case Kind::kUdpForward:
      return forwardsOf(view, view.udpForwards);
    case Kind::kTcpTarget:
      for (const auto& [name, address] : view.tcpTargets) {
        items.emplace(name, text(address));
      }
      break;
    case Kind::kUdpTarget:
      for (const auto& [name, target] : view.udpTargets) {
        items.emplace(name, text(target.address) + ", timeout " +
                                toStringUsingStreamOperator(target.timeout));
      }
      break;
    case Kind::kThruTarget:
      for (const auto& [key, target] : view.thruTargets) {
        items.emplace(std::string(key.first ? "udp " : "tcp ") + key.second,
                      "remote '" + target.remoteTarget + "', path " +
                          pathText(target.pathToTarget) + " via " +
                          portName(view, target.relayPort));
      }
      break;
  }
  return items;
}

// The values of `name` in `items`.
std::vector<std::string> valuesOf(const Items& items, const std::string& name) {
  std::vector<std::string> values;
  auto range = items.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    values.push_back(it->second);
  }
  std::sort(values.begin(), values.end());
  return values;
}

// The changes of one kind: by name, the values both have are unchanged;
// of the others, as many as both have are changed, the rest added or
// removed.
void diffItems(Kind kind, const Items& before, const Items& after,
               std::vector<ConfigurationChange>* out) {
  std::set<std::string> names;
  for (const auto& item : before) names.insert(item.first);
  for (const auto& item : after) names.insert(item.first);
  for (const std::string& name : names) {
    const std::vector<std::string> was = valuesOf(before, name);
    const std::vector<std::string> is = valuesOf(after, name);
    std::vector<std::string> gone;
    std::vector<std::string> come;
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(),
                        std::back_inserter(gone));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(),
                        std::back_inserter(come));
    const size_t paired = std::min(gone.size(), come.size());
    for (size_t i = 0; i < paired; ++i) {
      out->push_back({kind, Change::kChanged, name, gone[i], come[i]});
    }
    for (size_t i = paired; i < gone.size(); ++i) {
      out->push_back({kind, Change::kRemoved, name, gone[i], ""});
    }
    for (size_t i = paired; i < come.size(); ++i) {
      out->push_back({kind, Change::kAdded, name, "", come[i]});
    }
  }
}

// An address that an entry binds (in a dry run, claims).
struct Holding {
  Kind kind;
  RelayMessage_ConnectionType transport;
  SocketAddress address;
  bool v6Only;
  std::string what;
  bool matched = false;
};

// Only relay ports, forwards and management interfaces bind addresses; targets and settings add
// nothing here. Relay ports and TCP forwards count as TCP and UDP forwards as UDP, all with v6Only
// true; management interfaces count as TCP and are v6Only unless the address is IPv6 and the HTTP
// server does not listen IPv6-only.
std::vector<Holding> holdingsOf(const View& view) {
  const auto tcp = RelayMessage_ConnectionType_TCP;
  std::vector<Holding> holdings;
  for (const auto& [name, port] : view.relayPorts) {
    holdings.push_back({Kind::kRelayPort, tcp, port->getRequestedAddress(),
                        true, "relay port '" + name + "'"});
  }
  for (const TcpForwardPtr& forward : view.tcpForwards) {
    holdings.push_back(
        {Kind::kTcpForward, tcp, forward->getRequestedFrom(), true,
         "tcp forward from " + text(forward->getRequestedFrom())});
  }
  for (const UdpForwardPtr& forward : view.udpForwards) {
    holdings.push_back(
        {Kind::kUdpForward, RelayMessage_ConnectionType_UDP,
         forward->getRequestedFrom(), true,
         "udp forward from " + text(forward->getRequestedFrom())});
  }
  for (const SocketAddress& address : view.managementInterfaces) {
    // The HTTP server's IPv6 sockets take IPv4 too, as the system says.
    holdings.push_back({Kind::kManagementInterface, tcp, address,
                        !address.isV6() || HttpServer::listensIpv6Only(),
                        "management interface " + text(address)});
  }
  return holdings;
}

// What a reload cannot do: it takes over an entry of the same kind on the
// same address and binds every other new one while the old entries still
// hold their addresses, so a new address that clashes with an old one
// that is not taken over is refused.
std::vector<std::string> reloadWarnings(const View& before, const View& after) {
  std::vector<Holding> old = holdingsOf(before);
  std::vector<Holding> fresh = holdingsOf(after);
  for (Holding& n : fresh) {
    for (Holding& o : old) {
      // The break keeps pairing one-to-one, so two new entries on one address cannot both take
      // over a single old entry.
      if (!o.matched && o.kind == n.kind && o.address == n.address) {
        o.matched = n.matched = true;
        break;
      }
    }
  }
  std::vector<std::string> warnings;
  for (const Holding& n : fresh) {
    if (n.matched) continue;
    for (const Holding& o : old) {
      if (o.matched || o.transport != n.transport ||
          !ConnectionManager::addressesClash(n.address, n.v6Only, o.address,
                                             o.v6Only)) {
        continue;
      }
      warnings.push_back(text(n.address) + " goes from " + o.what + " to " +
                         n.what +
                         ", which one reload cannot do: the new entry binds "
                         "while the old one still holds the address; move it "
                         "in two reloads");
    }
  }
  return warnings;
}

}  // namespace

// Both views are captured before comparing. The kinds are listed in the order of Kind, which is
// the order in which changes are appended.
ConfigurationDiff diffRelayConfigurations(const RelayConfiguration& before,
                                          const RelayConfiguration& after) {
  const std::shared_ptr<const View> was = viewOf(before);
  const std::shared_ptr<const View> is = viewOf(after);
  ConfigurationDiff diff;
  for (Kind kind : {Kind::kSetting, Kind::kManagementInterface,
                    Kind::kRelayPort, Kind::kTcpForward, Kind::kUdpForward,
                    Kind::kTcpTarget, Kind::kUdpTarget, Kind::kThruTarget}) {
    diffItems(kind, itemsOf(*was, kind), itemsOf(*is, kind), &diff.changes);
  }
  diff.warnings = reloadWarnings(*was, *is);
  return diff;
}

// A value outside the enumerators falls past the switch and gets "".
const char* kindName(ConfigurationChange::Kind kind) {
  switch (kind) {
    case Kind::kSetting:
      return "setting";
    case Kind::kManagementInterface:
      return "management_interface";
    case Kind::kRelayPort:
      return "relay_port";
    case Kind::kTcpForward:
      return "tcp_forward";
    case Kind::kUdpForward:
      return "udp_forward";
    case Kind::kTcpTarget:
      return "tcp_target";
    case Kind::kUdpTarget:
      return "udp_target";
    case Kind::kThruTarget:
      return "thru_target";
  }
  return "";
}

// As with kindName, a value outside the enumerators gets "".
const char* changeName(ConfigurationChange::Change change) {
  switch (change) {
    case Change::kAdded:
      return "added";
    case Change::kChanged:
      return "changed";
    case Change::kRemoved:
      return "removed";
  }
  return "";
}

}  // namespace relay
}  // namespace oxbow
