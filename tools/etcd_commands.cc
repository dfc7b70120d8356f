/*
 * Runs the tool's commands that work against etcd. publish writes a checked file to a key. fleet
 * reads the key and the node records under its prefix to tell how many nodes run the key's current
 * revision. serve --etcd runs a node whose configuration comes from the key. Each builds its
 * client options through clientOptions, which checks the key, the endpoint list and the user and
 * password pair. Serving shares one EtcdServeReport, under its mutex, between the source's thread
 * and main, which waits for signals with sigtimedwait.
 */
#include "tools/etcd_commands.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "fleet/etcd_client.h"
#include "fleet/etcd_source.h"
#include "fleet/node_record.h"
#include "platform/common/mutex.h"
#include "platform/common/strings.h"
#include "platform/relay/connection_manager.h"
#include "tools/digest.h"
#include "tools/file_input.h"
#include "tools/reload_lines.h"
#include "tools/serve.h"
#include "tools/serve_status.h"

namespace oxbow::relay::tool {
namespace {

using Clock = std::chrono::steady_clock;

// The endpoints of a comma-separated list, spaces around them dropped.
std::vector<std::string> splitEndpoints(const std::string& list) {
  // Always gives at least one item: "" gives one empty item, and "a,,b" an empty middle one, which
  // clientOptions refuses; " x , y" gives "x" and "y".
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // The min turns npos into the end, so the last item runs to the end of the list.
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    out.push_back(
        first == std::string::npos ? "" : item.substr(first, last - first + 1));
    if (comma == list.size()) return out;
    start = comma + 1;
  }
}

// What other nodes wrote, for a terminal: control characters (a line end,
// an escape sequence) shown as '?'.
std::string printable(const std::string& text) {
  // Only ASCII control bytes and DEL become '?'; bytes from 0x80 up are kept, so multi-byte UTF-8
  // still shows.
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// The first line of the password file, without its end; false with *error
// when it cannot be read or the line is empty.  A file that others may
// read is used, with a warning.
bool readPassword(const std::string& path, std::string* password,
                  std::string* error) {
  // A password file is read with a 4096-byte cap and settle set to zero.
  FileReadOptions small;
  small.maxBytes = 4096;
  small.settle = std::chrono::milliseconds(0);
  if (!readInput(path, small, nullptr, password, error)) {
    *error = "cannot read " + nameOf(path) + ": " + *error;
    return false;
  }
  // Only the first line counts: the text is cut at the first CR or LF, so "pw\r\nrest" gives "pw".
  const size_t end = password->find_first_of("\r\n");
  if (end != std::string::npos) password->resize(end);
  if (password->empty()) {
    *error = nameOf(path) + " holds no password on its first line";
    return false;
  }
  struct stat info;
  // Group or other permission bits only draw a warning, and the password is still used; standard
  // input is not checked.
  if (path != "-" && ::stat(path.c_str(), &info) == 0 &&
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::cerr << "relay-config: warning: " << nameOf(path)
              << " may be read by other users than its owner (chmod 600 it)"
              << std::endl;
  }
  return true;
}

// The client's options from the tool's; false with *error when they do
// not make sense.
bool clientOptions(const EtcdToolOptions& in, EtcdOptions* out,
                   std::string* error) {
  // The key goes into every line the tool and its nodes print.
  if (std::any_of(in.key.begin(), in.key.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      })) {
    *error = "--key '" + printableText(in.key) +
             "' holds control characters; a key is printable text";
    return false;
  }
  out->endpoints = splitEndpoints(in.endpoints);
  // An empty item, from a blank list or a doubled or trailing comma, is refused.
  if (std::count(out->endpoints.begin(), out->endpoints.end(), "") > 0) {
    *error = "--etcd takes a comma-separated list of URLs, none empty";
    return false;
  }
  out->caFile = in.caFile;
  out->certFile = in.certFile;
  out->keyFile = in.keyFile;
  out->user = in.user;
  // Both or neither: a user without a password file, or a password file without a user, is
  // refused.
  if (in.user.empty() != in.passwordFile.empty()) {
    *error = "--user and --password-file go together";
    return false;
  }
  if (in.passwordFile.empty()) return true;
  return readPassword(in.passwordFile, &out->password, error);
}

// A client, or empty after the tool's line.
std::unique_ptr<EtcdClient> clientFor(const EtcdToolOptions& options) {
  EtcdOptions etcd;
  std::string error;
  std::unique_ptr<EtcdClient> client;
  if (clientOptions(options, &etcd, &error)) {
    // create may fail too and set error; either failure ends in the single line below.
    client = EtcdClient::create(etcd, &error);
  }
  if (!client) std::cerr << "relay-config: " << error << std::endl;
  return client;
}

// Tries `call` on one endpoint after the other until one answers or a
// fault is not the endpoint's.
template <typename Call>
bool onAnyEndpoint(const EtcdToolOptions& options, EtcdError* error,
                   Call call) {
  // The number of listed endpoints bounds the tries, and a failure that is not retriable ends them
  // at once; the call is the same each time and names no endpoint.
  const size_t endpoints = splitEndpoints(options.endpoints).size();
  for (size_t i = 0; i < endpoints; ++i) {
    if (call(error)) return true;
    if (!error->retriable()) return false;
  }
  return false;
}

std::string quoted(const std::string& key) {
  return "'" + oxbow::printableText(key) + "'";
}

// --- fleet ---------------------------------------------------------------

// The key and what the nodes registered under it say.
struct FleetView {
  // Empty when the key does not exist.
  std::optional<EtcdKeyValue> key;
  std::vector<NodeRecord> nodes;     // in name order
  std::vector<std::string> records;  // their JSON, as registered

  // A missing key or an empty value counts as revision 0, which means there is no current
  // revision.
  int64_t currentRevision() const {
    return key && !key->value.empty() ? key->modRevision : 0;
  }
  // A node runs the current revision only in state "applied" with the key's modRevision as its
  // applied revision; with revision 0 no node does.
  bool runsCurrent(const NodeRecord& node) const {
    return node.state == "applied" && currentRevision() != 0 &&
           node.appliedRevision == currentRevision();
  }
  size_t current() const {
    return std::count_if(
        nodes.begin(), nodes.end(),
        [this](const NodeRecord& n) { return runsCurrent(n); });
  }
  // An empty fleet never counts as converged, so a wait keeps polling until some node registers.
  bool converged() const { return !nodes.empty() && current() == nodes.size(); }
};

bool readFleet(EtcdClient* client, const EtcdToolOptions& options,
               FleetView* view, EtcdError* error) {
  // The key is read with endpoint retries, then the prefix is read once; the revision
  // out-parameter is shared and not used afterwards.
  int64_t revision = 0;
  std::vector<EtcdKeyValue> kvs;
  if (!onAnyEndpoint(options, error,
                     [&](EtcdError* e) {
                       return client->get(options.key, &view->key, &revision,
                                          e);
                     }) ||
      !client->getPrefix(nodeRecordPrefix(options.key), &kvs, &revision,
                         error)) {
    return false;
  }
  view->nodes.clear();
  view->records.clear();
  // Length of the prefix stripped from a record's key to name an unreadable node.
  const size_t prefix = nodeRecordPrefix(options.key).size();
  for (const EtcdKeyValue& kv : kvs) {
    NodeRecord record;
    // A record that does not parse still shows, named by its key after the prefix and in state
    // "unreadable"; records keeps its raw text for the JSON form.
    if (!parseNodeRecord(kv.value, &record)) {
      record = NodeRecord();
      record.node = kv.key.substr(prefix);
      record.state = "unreadable";
    }
    view->nodes.push_back(std::move(record));
    view->records.push_back(kv.value);
  }
  return true;
}

std::string revisionText(int64_t revision) {
  // Revision 0 means none and prints as "-".
  return revision == 0 ? "-" : std::to_string(revision);
}

// What a node's record says besides its revision: a rejection newer than
// what it runs, a warning.
std::string remarkOf(const NodeRecord& node) {
  std::string out;
  // Only a rejection of a revision newer than the applied one is shown, e.g. rejected 12 while 10
  // runs gives "12 FAULT 3:5 MESSAGE"; a line of 0 leaves out the place.
  if (node.rejection && node.rejection->revision > node.appliedRevision) {
    const NodeRecord::Rejection& r = *node.rejection;
    out = std::to_string(r.revision) + " " + r.fault;
    if (r.line > 0) {
      out += " " + std::to_string(r.line) + ":" + std::to_string(r.column);
    }
    out += " " + r.message;
  }
  if (!node.warning.empty()) {
    // A warning is joined to a rejection with "; "; with neither the column shows "-".
    out += (out.empty() ? "" : "; ") + std::string("warning: ") + node.warning;
  }
  return out.empty() ? "-" : out;
}

void printFleetText(const EtcdToolOptions& options, const FleetView& view) {
  // The name column is as wide as the longest name, at least 4 for "NODE" and at most 64; a longer
  // name pushes the rest of its row right.
  size_t width = 4;
  for (const NodeRecord& node : view.nodes) {
    width = std::max(width, std::min<size_t>(node.node.size(), 64));
  }
  // The table is built in a string stream and written in one piece.
  std::ostringstream out;
  const auto row = [&](const std::string& node, const std::string& state,
                       const std::string& applied, const std::string& current,
                       const std::string& remark) {
    // Left-aligned columns: name plus two spaces, then 14 for the state, 9 each for the revisions,
    // then the remark unpadded.
    out << std::left << std::setw(static_cast<int>(width) + 2) << node
        << std::setw(14) << state << std::setw(9) << applied << std::setw(9)
        << current << remark << "\n";
  };
  row("NODE", "STATE", "APPLIED", "CURRENT", "LAST REJECTION");
  const std::string current = revisionText(view.currentRevision());
  for (const NodeRecord& node : view.nodes) {
    row(printable(node.node), printable(node.state),
        revisionText(node.appliedRevision), current, printable(remarkOf(node)));
  }
  // No current value comes first, then no node registered, then the count of nodes on the current
  // revision.
  if (view.currentRevision() == 0) {
    out << "relay-config: " << quoted(options.key) << " holds no value\n";
  } else if (view.nodes.empty()) {
    out << "relay-config: no node is registered under "
        << quoted(nodeRecordPrefix(options.key)) << "\n";
  } else {
    out << "relay-config: " << view.current() << " of " << view.nodes.size()
        << (view.nodes.size() == 1 ? " node runs" : " nodes run")
        << " revision " << current << " of " << quoted(options.key) << "\n";
  }
  std::cout << out.str() << std::flush;
}

void printFleetJson(const EtcdToolOptions& options, const FleetView& view) {
  using Json = nlohmann::ordered_json;
  Json out;
  out["key"] = options.key;
  out["revision"] =
      view.currentRevision() == 0 ? Json() : Json(view.currentRevision());
  out["converged"] = view.converged();
  Json nodes = Json::array();
  for (size_t i = 0; i < view.nodes.size(); ++i) {
    // Parsing without exceptions gives a discarded value on bad JSON; a record that parses but is
    // not an object is replaced too, so runs_current can be added as a key.
    Json node = Json::parse(view.records[i], nullptr, false);
    if (node.is_discarded() || !node.is_object()) {
      node = {{"node", view.nodes[i].node}, {"state", "unreadable"}};
    }
    node["runs_current"] = view.runsCurrent(view.nodes[i]);
    nodes.push_back(std::move(node));
  }
  out["nodes"] = std::move(nodes);
  // Records written by other nodes may hold bytes that are not UTF-8; the dump replaces them
  // instead of failing.
  std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace)
            << std::endl;
}

// --- serve --etcd -----------------------------------------------------------

using Event = EtcdConfigurationSource::Event;

// "KEY@REVISION", as a rejection's lines name the value.
std::string valueName(const std::string& key, int64_t revision) {
  return key + "@" + std::to_string(revision);
}

// "relay-config: serving WHAT (sha256 D)", then where it serves.
std::string servingText(const std::string& what, const Event& event) {
  // The digest of the text served lets a line be matched to a published value.
  std::string out = "relay-config: serving " + what + " (sha256 " +
                    shortDigest(event.text) + ")\n";
  // One URL line for each new management interface in the event's summary.
  for (const SocketAddress& address : event.summary.newManagementInterfaces) {
    out += "http://" + address.toString() + "/\n";
  }
  return out;
}

// A refused value (or cache) at its place, as check shows a file's.
std::string rejectedText(const std::string& name, const Event& event) {
  // No config and no status: problemsText then shows the event's report and records under the
  // value's name, as check shows a file.
  ReadResult result;
  result.file = name;
  result.text = event.text;
  result.report = event.report;
  result.records = event.records;
  return problemsText(result);
}

// "A added, C changed, R removed, U unchanged", as the status line says.
std::string changesText(const ReloadSummary& s) {
  return std::to_string(s.added) + " added, " + std::to_string(s.changed) +
         " changed, " + std::to_string(s.removed) + " removed, " +
         std::to_string(s.unchanged) + " unchanged";
}

// Says what the source did, as serve FILE says it: applied values on
// standard output, the rest on standard error, and to the service manager.
// Called on the source's thread, and on main's during start and stop.
class EtcdServeReport {
 public:
  explicit EtcdServeReport(const std::string& key)
      : key_(key), status_(quoted(key)) {}

  // Each event becomes text for standard output or standard error; both are written at the end
  // with the lock still held, so lines of events from two threads never interleave.
  void operator()(const Event& event) {
    MutexLock lock(&mutex_);
    const std::string value = valueName(key_, event.revision);
    std::string out;
    std::string err;
    switch (event.kind) {
      case Event::Kind::kApplying:
        status_.reloading();
        break;
      case Event::Kind::kApplied:
        // The first applied value only prints the serving lines; later ones are reloads, which
        // also update the service manager's status if the configuration can still be locked.
        if (running_) {
          reloaded(value, event, &out, &err);
          if (RelayConfigurationConstPtr config = event.config.lock()) {
            status_.reloaded(*config, changesText(event.summary));
          }
        } else {
          out = servingText(value, event);
        }
        break;
      case Event::Kind::kFromCache:
        // For a configuration from the cache, event.message names the cache file.
        out = servingText(value + " from the cache " + nameOf(event.message),
                          event);
        break;
      case Event::Kind::kRejected:
      case Event::Kind::kCacheRejected:
        err = rejected(value, event);
        break;
      case Event::Kind::kCurrent:
        out = "relay-config: " + value + " already runs\n";
        break;
      case Event::Kind::kNoValue:
      case Event::Kind::kWarning:
        err = "relay-config: warning: " + oxbow::printableText(event.message) +
              "\n";
        break;
      case Event::Kind::kResync:
        err = "relay-config: " + oxbow::printableText(event.message) +
              "; reading " + quoted(key_) + " again\n";
        break;
      case Event::Kind::kDisconnected:
        err = "relay-config: etcd is unreachable: " +
              oxbow::printableText(event.message) +
              (running_ ? "; the running configuration is kept" : "") + "\n";
        break;
      case Event::Kind::kReconnected:
        err = "relay-config: etcd answers again at " +
              oxbow::printableText(event.message) + "\n";
        break;
    }
    // running_ becomes true on the first value applied or taken from the cache; if it has no
    // management interface, a note says once that it runs until SIGINT or SIGTERM.
    if ((event.kind == Event::Kind::kApplied ||
         event.kind == Event::Kind::kFromCache) &&
        !running_) {
      running_ = true;
      if (event.after.managementInterfaces == 0) {
        err +=
            "relay-config: the configuration has no management "
            "interface; running until SIGINT or SIGTERM\n";
      }
    }
    if (!out.empty()) std::cout << out << std::flush;
    if (!err.empty()) std::cerr << err << std::flush;
  }

  // True once a value or the cache was rejected.
  bool sawRejection() {
    MutexLock lock(&mutex_);
    return rejected_;
  }
  // The node is up (its interfaces serve); it stops.
  void started(const RelayConfiguration& config) {
    MutexLock lock(&mutex_);
    status_.started(config);
  }
  void stopping() {
    MutexLock lock(&mutex_);
    status_.stopping();
  }
  // Pings the service manager's watchdog when due; when the next is due.
  std::chrono::steady_clock::time_point watchdog() {
    MutexLock lock(&mutex_);
    // Pings only when due and returns the next due time; runServeEtcd treats time_point::max() as
    // no watchdog and then waits up to an hour.
    if (std::chrono::steady_clock::now() >= status_.watchdogDue()) {
      status_.watchdog();
    }
    return status_.watchdogDue();
  }

 private:
  // A reload's lines, as serve FILE says them.
  static void reloaded(const std::string& value, const Event& event,
                       std::string* out, std::string* err) {
    // Fills an AppliedReload as serve FILE does: the value's KEY@REVISION name stands for the
    // file, and event.took goes in as milliseconds.
    AppliedReload reload;
    reload.name = value;
    reload.digest = shortDigest(event.text);
    reload.milliseconds =
        std::chrono::duration<double, std::milli>(event.took).count();
    reload.summary = event.summary;
    reload.before = event.before;
    reload.after = event.after;
    *out = reloadLines(reload);
    *err = reloadWarnings(reload);
  }
  // A refusal's lines; the service manager hears why.
  std::string rejected(const std::string& value, const Event& event)
      REQUIRES(mutex_) {
    // Marks the rejection for runServeEtcd's exit status. The reason is a strict refusal of
    // warnings when forWarnings is set, otherwise the name plus " was rejected" (with " from the
    // cache" for a cached value). The service manager hears it only once a configuration runs.
    rejected_ = true;
    const std::string why =
        event.forWarnings
            ? strictFailure(value, warningCount(event.report))
            : value +
                  (event.kind == Event::Kind::kCacheRejected ? " from the cache"
                                                             : "") +
                  " was rejected";
    if (running_) status_.rejected(why);
    return rejectedText(value, event) + "relay-config: " + why +
           (running_ ? "; the running configuration is kept" : "") + "\n";
  }

  const std::string key_;
  Mutex mutex_;
  ServeStatus status_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // a configuration runs
  bool rejected_ GUARDED_BY(mutex_) = false;
};

// Runs `start` (which reads the store, maybe for seconds) while another
// thread waits for SIGINT and SIGTERM and cuts it short; true when one
// came (a SIGHUP stays pending for the loop that follows).
bool stopWhileStarting(const std::function<void(EtcdStartInterrupt*)>& start) {
  // The waiter polls every 50 ms for SIGINT and SIGTERM only, which the caller keeps blocked, and
  // leaves once started is set; a SIGHUP is not in its set and stays pending.
  EtcdStartInterrupt interrupt;
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    const timespec poll = {0, 50 * 1000 * 1000};
    while (!started) {
      const int received = sigtimedwait(&stops, nullptr, &poll);
      if (received == SIGINT || received == SIGTERM) {
        // Tells start to give up; start may still return a running source, which runServeEtcd then
        // stops at once.
        interrupt.interrupt();
        return;
      }
    }
  });
  start(&interrupt);
  // Set after start returns, so the join waits at most one more poll of 50 ms.
  started = true;
  waiter.join();
  return interrupt.interrupted();
}

}  // namespace

CLI::Option* addEtcdOptions(CLI::App* command, EtcdToolOptions* options,
                            bool required) {
  // Required: both --etcd and --key must be given; otherwise each needs the other, so they come
  // together or not at all.
  CLI::Option* etcd = command->add_option(
      "--etcd", options->endpoints,
      "etcd's client URLs, comma-separated (http://HOST:PORT or "
      "https://HOST:PORT)");
  CLI::Option* key =
      command->add_option("--key", options->key, "the configuration's key");
  if (required) {
    etcd->required();
    key->required();
  } else {
    key->needs(etcd);
    etcd->needs(key);
  }
  CLI::Option* more[] = {
      command->add_option(
          "--cacert", options->caFile,
          "https: the CA certificates (PEM) etcd's must chain to"),
      command->add_option("--cert", options->certFile,
                          "https: this client's certificate (PEM)"),
      command->add_option("--key-file", options->keyFile,
                          "https: this client's private key (PEM)"),
      command->add_option("--user", options->user, "etcd user name"),
      command->add_option("--password-file", options->passwordFile,
                          "a file whose first line is the user's password"),
  };
  // The TLS and login options mean nothing without --etcd, so each needs it.
  for (CLI::Option* option : more) option->needs(etcd);
  return etcd;
}

int runPublish(const EtcdToolOptions& options, const std::string& path,
               const FileReadOptions& read,
               std::optional<int64_t> expectRevision) {
  // The file is checked as check does, not strictly, and its warnings are shown before anything is
  // written; a rejected file never reaches etcd.
  ReadResult result;
  if (!readFile(path, read, &result)) return kUsageError;
  checkText(&result, /*strict=*/false);
  std::cerr << problemsText(result);
  if (!result.config) {
    std::cerr << "relay-config: " << nameOf(path)
              << " was rejected; nothing was written" << std::endl;
    return kRejected;
  }
  // Only the text is published; the parsed configuration is dropped before the store is contacted.
  result.config.reset();
  std::unique_ptr<EtcdClient> client = clientFor(options);
  if (!client) return kUsageError;
  // A read finds an endpoint that answers; the write goes there, once.
  EtcdError error;
  std::optional<EtcdKeyValue> current;
  int64_t revision = 0;
  // The get finds an answering endpoint with retries; the write that follows is sent once, with no
  // retry.
  const bool reached = onAnyEndpoint(options, &error, [&](EtcdError* e) {
    return client->get(options.key, &current, &revision, e);
  });
  bool written = false;
  // With an expected revision the put is a compare-and-swap on the key's mod revision; written but
  // not swapped means the store answered with the key elsewhere, reported with its revision or as
  // absent.
  if (reached && expectRevision) {
    bool swapped = false;
    written =
        client->putIfModRevision(options.key, result.text, *expectRevision,
                                 &swapped, &revision, &current, &error);
    if (written && !swapped) {
      std::cerr << "relay-config: " << quoted(options.key) << " is at "
                << (current ? "revision " + std::to_string(current->modRevision)
                            : std::string("no revision (it does not exist)"))
                << ", not " << *expectRevision << "; nothing was written"
                << std::endl;
      return kRejected;
    }
  } else if (reached) {
    written = client->put(options.key, result.text, 0, &revision, &error);
  }
  // A request too large for the store exits 1, like a rejection; every other store failure exits
  // 2.
  if (!written) {
    std::cerr << "relay-config: " << describeEtcdError(error)
              << "; nothing was written" << std::endl;
    return error.kind == EtcdError::Kind::kRequestTooLarge ? kRejected
                                                           : kUsageError;
  }
  // The new revision goes alone to standard output; the message that names it goes to standard
  // error.
  std::cout << revision << std::endl;
  std::cerr << "relay-config: " << nameOf(path) << " published to "
            << quoted(options.key) << " at revision " << revision << std::endl;
  return kAccepted;
}

int runFleet(const EtcdToolOptions& options, double waitSeconds, bool json) {
  std::unique_ptr<EtcdClient> client = clientFor(options);
  if (!client) return kUsageError;
  // A negative wait counts as 0, and 2.5 seconds gives a 2500 ms deadline.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(
                         std::max(0.0, waitSeconds) * 1000));
  FleetView view;
  bool read = false;
  EtcdError error;
  // Reads at least once, then every 500 ms until a successful read shows convergence or the
  // deadline passes; the last read decides, so a failure then is reported even after an earlier
  // read succeeded.
  for (;;) {
    read = readFleet(client.get(), options, &view, &error);
    if ((read && view.converged()) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!read) {
    std::cerr << "relay-config: " << describeEtcdError(error) << std::endl;
    return kUsageError;
  }
  if (json) {
    printFleetJson(options, view);
  } else {
    printFleetText(options, view);
  }
  // Exit 0 when every registered node runs the current revision, 1 otherwise.
  return view.converged() ? kAccepted : kRejected;
}

int runServeEtcd(const EtcdToolOptions& options, const std::string& node,
                 const std::string& cacheFile, bool strict) {
  maskServeSignals(SIG_BLOCK);  // done in main, before any thread started
  raiseOpenFileLimit();
  EtcdSourceOptions source;
  std::string error;
  // The same checks as the other etcd commands, the password file included.
  if (!clientOptions(options, &source.etcd, &error)) {
    std::cerr << "relay-config: " << error << std::endl;
    return kUsageError;
  }
  source.key = options.key;
  source.node = node;
  source.cacheFile = cacheFile;
  // Strict refuses a value that has warnings, as a strict check does.
  source.refuseWarnings = strict;
  // The revocation of the record fits in the stop's second; a store that
  // does not answer then lets the lease run out.
  source.stopTimeout = kStopGrace / 2;
  // Shared so the source's callback holds its own reference to the report.
  auto report = std::make_shared<EtcdServeReport>(options.key);
  std::unique_ptr<EtcdConfigurationSource> running;
  const bool stopped = stopWhileStarting([&](EtcdStartInterrupt* interrupt) {
    running = EtcdConfigurationSource::start(
        ConnectionManager::create(), source,
        [report](const Event& event) { (*report)(event); }, &error, interrupt);
  });
  // A stop during start with nothing running is not a failure: exit 0.
  if (stopped && !running) {
    std::cerr << "relay-config: stopped before a configuration came up"
              << std::endl;
    return kAccepted;
  }
  // Start failed by itself: exit 1 when a value or the cache was rejected, otherwise 2.
  if (!running) {
    std::cerr << "relay-config: " << error << std::endl;
    return report->sawRejection() ? kRejected : kUsageError;
  }
  report->started(*running->configuration());
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Skipped when a stop came during start but the source came up anyway; the node then stops at
  // once.
  while (!stopped) {
    // Wakes for the watchdog when the service manager wants pings.
    const auto due = report->watchdog();
    const auto now = std::chrono::steady_clock::now();
    // Zero when the ping is already late and an hour when no ping is wanted; e.g. due in 1.5 s
    // gives the timeout {1, 500000000}.
    const std::chrono::steady_clock::duration wait =
        due == std::chrono::steady_clock::time_point::max()
            ? std::chrono::hours(1)
            : std::max(due - now, std::chrono::steady_clock::duration(0));
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout = {static_cast<time_t>(nanos / 1000000000),
                              static_cast<long>(nanos % 1000000000)};
    // SIGHUP rereads the key; a timeout or any other return only goes round to ping the watchdog.
    const int received = sigtimedwait(&signals, nullptr, &timeout);
    if (received == SIGHUP) {
      running->refresh();
    } else if (received == SIGINT || received == SIGTERM) {
      break;
    }
  }
  // The service manager hears of the stop before the teardown starts.
  report->stopping();
  // Revokes the node's record, then tears down, within the stop's grace.
  finishBy(
      std::chrono::steady_clock::now() + kStopGrace,
      [&running] { running.reset(); },
      "the record's revocation and the teardown");
  // A stop by signal exits 0.
  return kAccepted;
}

}  // namespace oxbow::relay::tool
