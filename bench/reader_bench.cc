// The configuration reader against yaml-cpp's own node tree, on one large
// generated document: 100,000 tcp_targets and 50,000 udp_targets (flow maps
// with target and timeout).
//
//   reader_bench                      Google Benchmark: both, timed, and
//                                     yaml-cpp's event parser alone
//   reader_bench --once=reader        one parseRelayConfiguration, for
//   reader_bench --once=yaml-load     one YAML::Load plus walk, for
//                                     /usr/bin/time -v (max RSS)
//
// The reader's figure includes the engine's registry work: registering
// every target on a dry-run connection manager and withdrawing them again
// when the configuration goes.

#include <benchmark/benchmark.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/logging.h"
#include "platform/relay/connection_manager.h"
#include "relay/yaml_config.h"

namespace {

using oxbow::relay::ConnectionManager;
using oxbow::relay::ConnectionManagerPtr;
using oxbow::relay::RelayConfigurationConstPtr;

constexpr int kTcpTargets = 100000;
constexpr int kUdpTargets = 50000;

const std::string& document() {
  static const std::string text = [] {
    std::string out;
    out.reserve(8 << 20);
    char line[128];
    out += "tcp_targets:\n";
    for (int i = 0; i < kTcpTargets; ++i) {
      std::snprintf(line, sizeof(line), "  tcp%06d: 10.0.%d.%d:%d\n", i,
                    (i >> 8) & 0xff, i & 0xff, 1024 + i % 60000);
      out += line;
    }
    out += "udp_targets:\n";
    for (int i = 0; i < kUdpTargets; ++i) {
      std::snprintf(line, sizeof(line),
                    "  udp%06d: {target: 10.1.%d.%d:%d, timeout: %ds}\n", i,
                    (i >> 8) & 0xff, i & 0xff, 1024 + i % 60000, 1 + i % 600);
      out += line;
    }
    return out;
  }();
  return text;
}

// Parses the document and drops the configuration (withdrawing its
// targets); true when it was accepted with every target.
bool runReader() {
  ConnectionManagerPtr manager = ConnectionManager::createDryRun();
  RelayConfigurationConstPtr config =
      oxbow::relay::parseRelayConfiguration(manager, document());
  bool ok = config && manager->tcpTargetCount() == kTcpTargets &&
            manager->udpTargetCount() == kUdpTargets;
  config.reset();
  return ok && manager->tcpTargetCount() == 0;
}

// Loads the document with yaml-cpp and visits every node (no recursion:
// an explicit stack), reading every scalar; returns the bytes of text seen.
size_t runYamlLoad() {
  YAML::Node root = YAML::Load(document());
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

// The floor: yaml-cpp's event parser alone, every event thrown away.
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

void BM_EventParserOnly(benchmark::State& state) {
  document();
  for (auto _ : state) {
    std::istringstream in(document());
    YAML::Parser parser(in);
    DiscardEvents discard;
    parser.HandleNextDocument(discard);
  }
  state.SetBytesProcessed(state.iterations() * document().size());
}
BENCHMARK(BM_EventParserOnly)->Unit(benchmark::kMillisecond);

void BM_ParseRelayConfiguration(benchmark::State& state) {
  document();
  for (auto _ : state) {
    if (!runReader()) state.SkipWithError("document rejected");
  }
  state.SetBytesProcessed(state.iterations() * document().size());
}
BENCHMARK(BM_ParseRelayConfiguration)->Unit(benchmark::kMillisecond);

void BM_YamlLoadAndWalk(benchmark::State& state) {
  document();
  for (auto _ : state) benchmark::DoNotOptimize(runYamlLoad());
  state.SetBytesProcessed(state.iterations() * document().size());
}
BENCHMARK(BM_YamlLoadAndWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--once=reader") == 0) {
      return runReader() ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--once=yaml-load") == 0) {
      return runYamlLoad() > 0 ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
