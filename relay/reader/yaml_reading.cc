/*
 * Records, for one read of a configuration document, each fault the readers meet: where it stands
 * in the text, the log lines logged for it and a hint. Every fail... method that notes anything
 * goes through admit, which counts the fault and decides whether it is noted, then through note,
 * which appends a Problem with its position and the lines collected since marks_.key. finish, run
 * after the read, fills in missing hints, copies the first noted problem to the report's top
 * fields and sorts the problems by place. holds records the addresses that failClash later names.
 * root_, set by setRoot, supplies the relay port names and the document that explainHeldAddress
 * checks. Without a report the fail... methods return false, most of them after counting the
 * fault.
 */
#include "relay/reader/yaml_reading.h"

#include <algorithm>

#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "relay/document/yaml_text.h"
#include "relay/reader/yaml_hints.h"
#include "relay/relay_configuration_internal.h"

namespace oxbow {
namespace relay {

using Fault = ReadReport::Fault;

TextPosition positionOf(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return {mark.line + 1, mark.column + 1};
}

// Scans the map's entries in order and takes the first key whose scalar text equals `key`. Keys
// that are not scalars are skipped. A node that is not a map, or a map without the key, returns
// false and leaves *value as it was.
bool findValue(const YamlNode& map, const char* key, YamlNode* value) {
  if (map.type() != NodeType::Map) return false;
  std::string text;
  for (size_t i = 0; i < map.size(); ++i) {
    if (map.key(i).getScalar(&text) && text == key) {
      *value = map.value(i);
      return true;
    }
  }
  return false;
}

// everyFault_ is forced off without a report, so a read without one always stops at its first
// fault. The collector exists only with a report, so lineCount stays 0 otherwise.
Reading::Reading(const RelayConfigurationPtr& configuration, ReadReport* report,
                 bool everyFault)
    : configuration_(configuration),
      report_(report),
      everyFault_(everyFault && report != nullptr) {
  if (report_) collector_ = std::make_unique<ThreadLogCollector>();
}

Reading::~Reading() = default;

// Every call counts, even one that notes nothing, so faulted() sees it. Without everyFault_, only
// the call that raises faults_ to 1 is noted. Past kMaxProblems, faults only raise moreProblems:
// 60 faults with a limit of 50 give 50 problems and 10 more.
bool Reading::admit() {
  ++faults_;
  if (!report_) return false;
  if (!everyFault_) return faults_ == 1;
  if (report_->problems.size() < ReadReport::kMaxProblems) return true;
  ++report_->moreProblems;
  return false;
}

// Called only after admit returned true, so report_ and collector_ are both set. min keeps a mark
// that lies past the collected records from starting the loop out of range.
ReadReport::Problem& Reading::note(Fault fault, const TextPosition& at,
                                   const std::string& key) {
  report_->problems.emplace_back();
  ReadReport::Problem& problem = report_->problems.back();
  problem.fault = fault;
  problem.position = at;
  problem.key = key;
  const std::vector<LogRecord>& records = collector_->records();
  // The warnings and worse: what says why (a collector sees every level).
  for (size_t i = std::min(marks_.key, records.size()); i < records.size();
       ++i) {
    if (records[i].level >= 2) problem.lines.push_back(records[i]);
  }
  return problem;
}

// Problems without a reader's hint get one from hintFor. The top fields are copied before the
// sort, so they describe the fault noted first (the one a stop-at-first read would report), not
// the earliest in the file.
void Reading::finish() {
  if (!report_ || report_->problems.empty()) return;
  for (ReadReport::Problem& problem : report_->problems) {
    if (problem.hint.empty()) problem.hint = hintFor(problem);
  }
  // The first noted rejected the document.
  const ReadReport::Problem& first = report_->problems.front();
  report_->fault = first.fault;
  report_->position = first.position;
  report_->definedAt = first.definedAt;
  report_->key = first.key;
  report_->candidates = first.candidates;
  report_->hint = first.hint;
  report_->note = first.note;
  report_->lines = first.lines;
  // stable_sort keeps problems at the same line and column in the order they were noted.
  std::stable_sort(
      report_->problems.begin(), report_->problems.end(),
      [](const ReadReport::Problem& a, const ReadReport::Problem& b) {
        return a.position.line != b.position.line
                   ? a.position.line < b.position.line
                   : a.position.column < b.position.column;
      });
}

// definedAt is set only when node.definition succeeds, that is when the node was reached through
// an alias; otherwise it keeps its default.
ReadReport::Problem& Reading::note(Fault fault, const YamlNode& node,
                                   const std::string& key) {
  ReadReport::Problem& problem = note(fault, positionOf(node.mark()), key);
  YAML::Mark defined;
  if (node.definition(&defined)) problem.definedAt = positionOf(defined);
  return problem;
}

// Always returns false, so a reader can end with `return reading.fail(...)`. The hint is stored
// only when the fault is admitted.
bool Reading::fail(const YamlNode& node, Fault fault, const std::string& key,
                   const std::string& hint) {
  if (!admit()) return false;
  note(fault, node, key).hint = hint;
  return false;
}

// Clears the hint first, so an exception from a later read never carries a stale one. A hint is
// computed only for a map or list node, and only when reporting.
void Reading::textRequired(const YamlNode& node) {
  pendingHint_.clear();
  if (report_ &&
      (node.type() == NodeType::Map || node.type() == NodeType::Sequence)) {
    pendingHint_ = unquotedIpv6Hint(node);
  }
}

bool Reading::failAt(const YAML::Mark& mark, Fault fault,
                     const std::string& key, const std::string& hint) {
  if (!admit()) return false;
  note(fault, positionOf(mark), key).hint = hint;
  return false;
}

namespace {

// Takes its argument by value and returns the sorted copy, so the caller's list stays as it is.
std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

}  // namespace

// Candidates are stored sorted. This is why a udp forward's unknown key lists 'from', 'to', 'via'
// in that order.
bool Reading::failUnknownKey(const YamlNode& keyNode, const std::string& key,
                             std::initializer_list<const char*> valid) {
  if (!admit()) return false;
  note(Fault::kUnknownKey, keyNode, key).candidates =
      sorted(std::vector<std::string>(valid.begin(), valid.end()));
  return false;
}

// Same as the list form, with the valid names taken from the first `count` rows of `table`.
bool Reading::failUnknownKey(const YamlNode& keyNode, const std::string& key,
                             const FieldTypeDescription* table, size_t count) {
  if (!admit()) return false;
  std::vector<std::string> valid;
  for (size_t i = 0; i < count; ++i) valid.push_back(table[i].name);
  note(Fault::kUnknownKey, keyNode, key).candidates = sorted(std::move(valid));
  return false;
}

// Candidates are the scalar keys of root's relay_ports section. `ports` starts as `value` only
// because a YamlNode needs an initial value. Without a root or a relay_ports section, candidates
// stay empty, and the hint then says the file defines no relay port.
bool Reading::failUnknownRelayPort(const YamlNode& value,
                                   const std::string& name) {
  if (!admit()) return false;
  ReadReport::Problem& problem = note(Fault::kUnknownRelayPort, value, name);
  YamlNode ports = value;
  if (root_ && findValue(*root_, "relay_ports", &ports)) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports.key(i).getScalar(&text)) problem.candidates.push_back(text);
    }
  }
  return false;
}

// value starts as the entry and becomes the key's value when the map has the key, so an empty
// `target: ''` is placed at the '' and not at the entry. Looking it up is skipped without a
// report, because the place is then unused.
bool Reading::failMissingKey(const YamlNode& entry, const YamlNode& map,
                             const char* key) {
  YamlNode value = entry;
  if (report_) findValue(map, key, &value);
  return fail(value, Fault::kMissingKey, key);
}

// The line is logged before the fault is noted, so note collects it among the fault's lines. The
// pending hint is taken out in every case, so it is used at most once.
bool Reading::failException(const std::exception& e) {
  RELAY_YAML_LOG(
      "Caught exception while parsing yaml configuration. Please report.\n%s",
      e.what());
  std::string hint;
  hint.swap(pendingHint_);
  // InvalidScalar means a node that was required as text was not text: a wrong type, carrying any
  // IPv6 hint. Other yaml-cpp exceptions are internal faults without a hint. Anything else has no
  // mark and is noted with no place.
  if (const auto* yaml = dynamic_cast<const YAML::Exception*>(&e)) {
    const bool text = dynamic_cast<const YAML::InvalidScalar*>(&e) != nullptr;
    return failAt(yaml->mark, text ? Fault::kWrongType : Fault::kInternal, "",
                  text ? hint : "");
  }
  return failAt(YAML::Mark::null_mark(), Fault::kInternal);
}

// Without a report, nothing is counted and false is returned. A negative pos gives no offset to
// advise on, so the error keeps the parser's own mark.
bool Reading::failSyntax(const YamlDocumentReader& reader,
                         const YAML::ParserException& e) {
  if (!report_) return false;
  YAML::Mark at = e.mark;
  SyntaxAdvice advice;
  if (e.mark.pos >= 0) {
    advice = adviseOnSyntaxError(reader.text(), static_cast<size_t>(e.mark.pos),
                                 e.msg);
  }
  // When the advice names a better place, only its byte offset is kept. reader.placeOf then turns
  // that offset into a line and column, for example the opening '{' at 1:14 rather than where the
  // parser gave up.
  if (advice.offset != std::string_view::npos) {
    at = makeMark(advice.offset, 0, 0);
  }
  return failAt(reader.placeOf(at), Fault::kSyntax, "", advice.hint);
}

// An unset address on an empty node is placed at the entry that holds it. When that entry is text,
// missingColonHint may explain it as a key that swallowed its value. Every other refusal is a
// kRefused fault at the entry.
bool Reading::engineWithAddress(bool ok, const Refusal& refusal,
                                const YamlNode& node, const YamlNode& entry,
                                const char* key) {
  if (ok) return true;
  if (refusal.argument == Refusal::Argument::kAddress &&
      refusal.reason == Refusal::Reason::kUnset) {
    // An empty value is placed at what holds it; a key that holds its value
    // lacks its ':'.
    std::string hint;
    std::string entryText;
    if (report_ && node.type() == NodeType::Null &&
        entry.getScalar(&entryText)) {
      hint = missingColonHint(entryText);
    }
    return fail(node.type() == NodeType::Null ? entry : node, Fault::kBadValue,
                key, hint);
  }
  return fail(entry, Fault::kRefused);
}

// Addresses with port 0 are not recorded, so failClash never names them.
void Reading::holds(RelayMessage_ConnectionType transport,
                    const SocketAddress& address, bool v6Only,
                    const std::string& what, const YamlNode& node) {
  if (report_ && address.port() != 0) {
    holders_.push_back({transport, address, v6Only, what, node});
  }
}

namespace {

// Formats a node's place the way the clash note shows it, for example "2:9".
std::string placeText(const YamlNode& node) {
  const TextPosition at = positionOf(node.mark());
  return std::to_string(at.line) + ":" + std::to_string(at.column);
}

}  // namespace

// *noted is set before any early return. It is true once a clashing holder is found, even when
// admit declines to note the fault.
bool Reading::failClash(RelayMessage_ConnectionType transport,
                        const SocketAddress& address, bool v6Only,
                        const std::string& what, const YamlNode& node,
                        bool* noted) {
  *noted = false;
  if (!report_) return false;
  const auto other =
      std::find_if(holders_.begin(), holders_.end(), [&](const Holder& holder) {
        // Only holders of the same transport are compared; whether two addresses clash is left to
        // ConnectionManager::addressesClash.
        return holder.transport == transport &&
               ConnectionManager::addressesClash(address, v6Only,
                                                 holder.address, holder.v6Only);
      });
  if (other == holders_.end()) return false;
  *noted = true;
  if (!admit()) return false;
  // The operator edited the entry that comes later in the file.
  const bool refusedIsLater = node.offset() > other->node.offset();
  const YamlNode& at = refusedIsLater ? node : other->node;
  const YamlNode& earlier = refusedIsLater ? other->node : node;
  const SocketAddress& atAddress = refusedIsLater ? address : other->address;
  const SocketAddress& earlierAddress =
      refusedIsLater ? other->address : address;
  std::string text = atAddress.toString() + " is also used by " +
                     (refusedIsLater ? other->what : what);
  if (!(earlierAddress == atAddress)) {
    text += " (on " + earlierAddress.toString() + ")";
  }
  text += " at " + placeText(earlier);
  note(Fault::kRefused, at, "").note = text;
  return false;
}

// Whether the document `root` keeps `holder`, a socket of the running
// configuration asked for on `requested`: its section asks for that
// address again (a relay port's value, a management interface, a forward's
// `from`), which takes the socket over.  An ephemeral relay port (port 0)
// is taken over by the port of the same name first: only that one counts.
namespace {

// The section is picked by kind, and any kind other than the first three maps to udp_forwards.
// Relay ports must be a map and the other sections lists; a section of the other shape keeps
// nothing.
bool documentKeeps(const YamlNode& root, const ReloadSummary::Item& holder,
                   const SocketAddress& requested) {
  using Kind = ReloadSummary::Item::Kind;
  const Kind kind = holder.kind;
  const char* key = kind == Kind::kRelayPort ? "relay_ports"
                    : kind == Kind::kManagementInterface
                        ? "management_interfaces"
                    : kind == Kind::kTcpForward ? "tcp_forwards"
                                                : "udp_forwards";
  YamlNode section = root;
  if (!findValue(root, key, &section)) return false;
  const auto asks = [&requested](const YamlNode& node) {
    std::string text;
    return node.getScalar(&text) &&
           SocketAddress::ip(text, SocketAddress::kSilent) == requested;
  };
  const bool map = section.type() == NodeType::Map;
  if (map != (kind == Kind::kRelayPort)) return false;
  std::string name;
  for (size_t i = 0; i < section.size(); ++i) {
    if (map) {
      // In the relay port map, a value equal to `requested` keeps the socket. When the requested
      // port is 0, the entry's name must also equal the holder's name.
      if (asks(section.value(i)) &&
          (requested.port() != 0 ||
           (section.key(i).getScalar(&name) && name == holder.name))) {
        return true;
      }
      continue;
    }
    // Management interface items are compared directly. Forward items are compared through their
    // `from` value, and an item without one is skipped.
    YamlNode element = section.element(i);
    if (kind != Kind::kManagementInterface &&
        !findValue(element, "from", &element)) {
      continue;
    }
    if (asks(element)) return true;
  }
  return false;
}

}  // namespace

// Does nothing without a root, or when no unclaimed holder of the running configuration is found
// for the address.
void Reading::explainHeldAddress(const SocketAddress& address, bool isUdp) {
  ReloadSummary::Item holder;
  SocketAddress requested;
  if (!root_ || !RelayConfigurationInternal::findUnclaimedHolder(
                    *configuration_, address, isUdp, &holder, &requested)) {
    return;
  }
  // Kept by the new document too: then the file's own entries clash.
  if (documentKeeps(*root_, holder, requested)) return;
  // The line is logged at the reader's level, so a report that is collecting lines can carry it
  // with the fault.
  RELAY_YAML_LOG_STREAM() << address.toString() << " is held by "
                          << describeItem(holder)
                          << ", removed in this reload: move it in two "
                             "reloads.";
}

// Recorded only when every fault is wanted, so in a stop-at-first read portFailed is always false.
void Reading::notePortFailed(const std::string& name) {
  if (everyFault_) failedPorts_.insert(name);
}

}  // namespace relay
}  // namespace oxbow
