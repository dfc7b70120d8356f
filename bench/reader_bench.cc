// The configuration reader against yaml-cpp's own node tree, on one large
// generated document in two styles: 100,000 tcp_targets and 50,000
// udp_targets, whose entries are block maps over two lines ("block") or flow
// maps on one line ("flow").
//
//   reader_bench                 Google Benchmark: the reader and YAML::Load
//                                plus a walk, both styles, and the bare
//                                event parsers; a map of 64,000 repeated
//                                keys against one of 64,000 distinct keys;
//                                then a summary: the reader's time and peak
//                                memory as ratios to YAML::Load's, per
//                                style, and repeated keys against distinct
//   reader_bench --once=reader|yaml-load|engine [--style=block|flow]
//                [--print-peak]  one read, for /usr/bin/time -v (max RSS),
//                                or printing its own peak RSS in kB; the
//                                summary runs these as new processes
//
// The reader's figure includes the engine's registry work: registering
// every target on a dry-run connection manager and withdrawing them again
// when the configuration goes.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/logging.h"
#include "platform/common/socket_address.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"
#include "relay/yaml_config.h"

namespace {

using oxbow::relay::ConnectionManager;
using oxbow::relay::ConnectionManagerPtr;
using oxbow::relay::RelayConfigurationConstPtr;

constexpr int kTcpTargets = 100000;
constexpr int kUdpTargets = 50000;

enum Style { kBlock = 0, kFlow = 1 };
const char* const kStyleNames[] = {"block", "flow"};

std::string makeDocument(Style style) {
  std::string out;
  out.reserve(8 << 20);
  char line[160];
  out += "tcp_targets:\n";
  for (int i = 0; i < kTcpTargets; ++i) {
    std::snprintf(line, sizeof(line), "  tcp%06d: 10.0.%d.%d:%d\n", i,
                  (i >> 8) & 0xff, i & 0xff, 1024 + i % 60000);
    out += line;
  }
  out += "udp_targets:\n";
  const char* format =
      style == kBlock
          ? "  udp%06d:\n    target: 10.1.%d.%d:%d\n    timeout: %ds\n"
          : "  udp%06d: {target: 10.1.%d.%d:%d, timeout: %ds}\n";
  for (int i = 0; i < kUdpTargets; ++i) {
    std::snprintf(line, sizeof(line), format, i, (i >> 8) & 0xff, i & 0xff,
                  1024 + i % 60000, 1 + i % 600);
    out += line;
  }
  return out;
}

// Made on first use, so that a --once run holds only its own.
const std::string& document(Style style) {
  static std::string documents[2];
  if (documents[style].empty()) documents[style] = makeDocument(style);
  return documents[style];
}

// Parses the document and drops the configuration (withdrawing its
// targets); true when it was accepted with every target.  With a report,
// as relay-config check reads.
bool runReader(Style style, oxbow::relay::ReadReport* report = nullptr) {
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  RelayConfigurationConstPtr config =
      report ? oxbow::relay::parseRelayConfiguration(manager, document(style),
                                                     report)
             : oxbow::relay::parseRelayConfiguration(manager, document(style));
  bool ok = config && manager->tcpTargetCount() == kTcpTargets &&
            manager->udpTargetCount() == kUdpTargets;
  config.reset();
  return ok && manager->tcpTargetCount() == 0;
}

// The same targets registered through the configuration's own operations,
// without any YAML: the engine's share of the reader's memory.
bool runEngineOnly(Style style) {
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  auto config = std::make_shared<oxbow::relay::RelayConfiguration>(manager);
  char name[32];
  char address[64];
  for (int i = 0; i < kTcpTargets; ++i) {
    std::snprintf(name, sizeof(name), "tcp%06d", i);
    std::snprintf(address, sizeof(address), "10.0.%d.%d:%d", (i >> 8) & 0xff,
                  i & 0xff, 1024 + i % 60000);
    config->addTcpTarget(name, oxbow::SocketAddress::ip(
                                   address, oxbow::SocketAddress::kLogError));
  }
  for (int i = 0; i < kUdpTargets; ++i) {
    std::snprintf(name, sizeof(name), "udp%06d", i);
    std::snprintf(address, sizeof(address), "10.1.%d.%d:%d", (i >> 8) & 0xff,
                  i & 0xff, 1024 + i % 60000);
    config->addUdpTarget(
        name,
        oxbow::SocketAddress::ip(address, oxbow::SocketAddress::kLogError),
        oxbow::Duration::seconds(1 + i % 600));
  }
  // The document is made as for the reader, which holds it too.
  return !document(style).empty() && manager->tcpTargetCount() == kTcpTargets &&
         manager->udpTargetCount() == kUdpTargets;
}

// Loads the document with yaml-cpp and visits every node (no recursion:
// an explicit stack), reading every scalar; returns the bytes of text seen.
size_t runYamlLoad(Style style) {
  YAML::Node root = YAML::Load(document(style));
  size_t bytes = 0;
  std::vector<YAML::Node> stack{root};
  while (!stack.empty()) {
    YAML::Node node = std::move(stack.back());
    stack.pop_back();
    if (node.IsScalar()) {
      bytes += node.Scalar().size();
    } else if (node.IsSequence()) {
      for (YAML::const_iterator it = node.begin(); it != node.end(); ++it) {
        stack.push_back(*it);
      }
    } else if (node.IsMap()) {
      for (YAML::const_iterator it = node.begin(); it != node.end(); ++it) {
        stack.push_back(it->first);
        stack.push_back(it->second);
      }
    }
  }
  return bytes;
}

// The floors: each event parser alone, every event thrown away.
class DiscardEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

void BM_YamlCppEventsOnly(benchmark::State& state) {
  const std::string& text = document(static_cast<Style>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DiscardEvents discard;
    parser.HandleNextDocument(discard);
  }
  state.SetLabel(kStyleNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_YamlCppEventsOnly)->Arg(kBlock)->Unit(benchmark::kMillisecond);

void BM_LibyamlEventsOnly(benchmark::State& state) {
  const std::string& text = document(static_cast<Style>(state.range(0)));
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(
        &parser, reinterpret_cast<const unsigned char*>(text.data()),
        text.size());
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  state.SetLabel(kStyleNames[state.range(0)]);
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_LibyamlEventsOnly)->Arg(kBlock)->Unit(benchmark::kMillisecond);

void BM_ParseRelayConfiguration(benchmark::State& state) {
  const Style style = static_cast<Style>(state.range(0));
  for (auto _ : state) {
    if (!runReader(style)) state.SkipWithError("document rejected");
  }
  state.SetLabel(kStyleNames[style]);
  state.SetBytesProcessed(state.iterations() * document(style).size());
}
BENCHMARK(BM_ParseRelayConfiguration)
    ->Arg(kBlock)
    ->Arg(kFlow)
    ->Unit(benchmark::kMillisecond);

// The same with a report asked for: no fault and no repeated key, so it
// must cost nothing more.
void BM_ParseRelayConfigurationWithReport(benchmark::State& state) {
  const Style style = static_cast<Style>(state.range(0));
  oxbow::relay::ReadReport report;
  for (auto _ : state) {
    if (!runReader(style, &report)) state.SkipWithError("document rejected");
  }
  state.SetLabel(kStyleNames[style]);
  state.SetBytesProcessed(state.iterations() * document(style).size());
}
BENCHMARK(BM_ParseRelayConfigurationWithReport)
    ->Arg(kBlock)
    ->Arg(kFlow)
    ->Unit(benchmark::kMillisecond);

// A tcp_targets map of 64,000 entries, all under one key ("repeated": the
// last value counts, 63,999 overrides) or each under its own ("distinct"),
// read with a report, as check reads it; and the repeats as one flow map on
// one line, every value but the last one empty ("one line": {db, db, ...,
// db: 10.0.0.1:80}).  Repeats must cost no more than the reader's own work
// per entry.
constexpr int kKeyEntries = 64000;
enum Keys { kDistinct = 0, kRepeated = 1, kRepeatedOnOneLine = 2 };
const char* const kKeysNames[] = {"distinct", "repeated", "one line"};

const std::string& keysDocument(Keys keys) {
  static std::string documents[3];
  std::string& out = documents[keys];
  if (out.empty() && keys == kRepeatedOnOneLine) {
    out = "tcp_targets: {";
    for (int i = 1; i < kKeyEntries; ++i) out += "db, ";
    out += "db: 10.0.0.1:80}\n";
  } else if (out.empty()) {
    out = "tcp_targets:\n";
    char line[64];
    for (int i = 0; i < kKeyEntries; ++i) {
      std::snprintf(line, sizeof(line), "  db%05d: 10.0.0.1:80\n",
                    keys == kRepeated ? 0 : i);
      out += line;
    }
  }
  return out;
}

void BM_RepeatedKeys(benchmark::State& state) {
  const Keys keys = static_cast<Keys>(state.range(0));
  const size_t targets = keys == kDistinct ? kKeyEntries : 1;
  oxbow::relay::ReadReport report;
  for (auto _ : state) {
    ConnectionManagerPtr manager = ConnectionManager::createDryRun();
    RelayConfigurationConstPtr config = oxbow::relay::parseRelayConfiguration(
        manager, keysDocument(keys), &report);
    if (!config || manager->tcpTargetCount() != targets) {
      state.SkipWithError("document rejected");
    }
  }
  state.SetLabel(kKeysNames[keys]);
  state.SetBytesProcessed(state.iterations() * keysDocument(keys).size());
}
BENCHMARK(BM_RepeatedKeys)
    ->Arg(kDistinct)
    ->Arg(kRepeated)
    ->Arg(kRepeatedOnOneLine)
    ->Unit(benchmark::kMillisecond);

void BM_YamlLoadAndWalk(benchmark::State& state) {
  const Style style = static_cast<Style>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(runYamlLoad(style));
  state.SetLabel(kStyleNames[style]);
  state.SetBytesProcessed(state.iterations() * document(style).size());
}
BENCHMARK(BM_YamlLoadAndWalk)
    ->Arg(kBlock)
    ->Arg(kFlow)
    ->Unit(benchmark::kMillisecond);

// The console report, keeping each benchmark's time for the summary: the
// median when repetitions give one, else the mean of the runs.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double ms = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = ms;
      } else {
        sums_[name].first += ms;
        sums_[name].second += 1;
      }
    }
  }

  // Milliseconds for `name`; 0 when it did not run.
  double time(const std::string& name) const {
    auto median = medians_.find(name);
    if (median != medians_.end()) return median->second;
    auto sum = sums_.find(name);
    return sum == sums_.end() ? 0 : sum->second.first / sum->second.second;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::pair<double, int>> sums_;
};

// This process's peak resident memory in kB (VmHWM), 0 if unknown.
long peakKb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof(line), status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

// Peak resident memory, in kB, of this program run again as
// "--once=<what> --style=<style>" (a fresh process: the peak of a forked
// child would include this one's); 0 when it failed.
long peakKbOfOnce(const char* what, Style style) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 0;
  self[length] = '\0';
  const std::string command = std::string("'") + self + "' --once=" + what +
                              " --style=" + kStyleNames[style] +
                              " --print-peak";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return 0;
  long kb = 0;
  if (std::fscanf(child, "%ld", &kb) != 1) kb = 0;
  return pclose(child) == 0 ? kb : 0;
}

void printSummary(const SummaryReporter& reporter) {
  std::printf(
      "\nThe reader against YAML::Load plus a walk: time (this run) and peak "
      "RSS (one process each;\n\"engine\": the same targets registered "
      "without YAML)\n");
  std::printf("%-6s %9s %9s %6s %10s %10s %6s %10s %6s\n", "style", "reader ms",
              "load ms", "ratio", "reader MB", "load MB", "ratio", "engine MB",
              "ratio");
  for (Style style : {kBlock, kFlow}) {
    const std::string arg = "/" + std::to_string(style);
    const double reader = reporter.time("BM_ParseRelayConfiguration" + arg);
    const double load = reporter.time("BM_YamlLoadAndWalk" + arg);
    const double readerMb = peakKbOfOnce("reader", style) / 1024.0;
    const double loadMb = peakKbOfOnce("yaml-load", style) / 1024.0;
    const double engineMb = peakKbOfOnce("engine", style) / 1024.0;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("%-6s %9.1f %9.1f %6.3f %10.1f %10.1f %6.3f %10.1f %6.3f\n",
                kStyleNames[style], reader, load, ratio(reader, load), readerMb,
                loadMb, ratio(readerMb, loadMb), engineMb,
                ratio(engineMb, loadMb));
  }
  const double distinct = reporter.time("BM_RepeatedKeys/0");
  const double repeated = reporter.time("BM_RepeatedKeys/1");
  const double oneLine = reporter.time("BM_RepeatedKeys/2");
  if (distinct > 0 && repeated > 0) {
    std::printf(
        "\n64,000 keys in one map, with a report: repeated %.1f ms, distinct "
        "%.1f ms, ratio %.3f\n",
        repeated, distinct, repeated / distinct);
  }
  if (distinct > 0 && oneLine > 0) {
    std::printf(
        "64,000 keys in one flow map on one line, all but the last value "
        "empty: %.1f ms, ratio to distinct %.3f\n",
        oneLine, oneLine / distinct);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* once = nullptr;
  Style style = kBlock;
  bool printPeak = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--once=", 7) == 0) once = argv[i] + 7;
    if (std::strcmp(argv[i], "--style=flow") == 0) style = kFlow;
    if (std::strcmp(argv[i], "--print-peak") == 0) printPeak = true;
  }
  if (once != nullptr) {
    bool ok;
    if (std::strcmp(once, "reader") == 0) {
      ok = runReader(style);
    } else if (std::strcmp(once, "yaml-load") == 0) {
      ok = runYamlLoad(style) > 0;
    } else if (std::strcmp(once, "engine") == 0) {
      ok = runEngineOnly(style);
    } else {
      std::fprintf(stderr, "unknown --once=%s\n", once);
      return 2;
    }
    if (printPeak) std::printf("%ld\n", peakKb());
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
