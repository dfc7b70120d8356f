// Benchmarks of the status document and of the "/status" page.
//
//   BM_YamlStatus/N          yamlStatus of a dry-run configuration holding
//                            N/2 TCP and N/2 UDP targets
//   BM_PlainEmitter/N        a bare YAML::Emitter writing the same document
//                            from prepared strings: the floor for the above
//   BM_StatusRequests/N      "/status" over one keep-alive connection on
//                            127.0.0.1, N/2 TCP and N/2 UDP targets
//
// Run from a Release build (-DCMAKE_BUILD_TYPE=Release
// -DRELAY_BUILD_BENCHMARKS=ON).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/duration.h"
#include "platform/common/socket_address.h"
#include "platform/http/testing/http_client.h"
#include "platform/relay/connection_manager.h"
#include "relay/relay_configuration.h"

namespace oxbow {
namespace relay {
namespace {

// Pads the index to six digits so names sort in index order, e.g. targetName("tcp", 42) gives
// "tcp-000042"; snprintf truncates rather than overflowing the 32-byte buffer.
std::string targetName(const char* kind, int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s-%06d", kind, i);
  return name;
}

// 10.x.y.z:port, distinct per target.
SocketAddress targetAddress(int i) {
  return SocketAddress::ipV4(0x0a000000u + static_cast<uint32_t>(i),
                             static_cast<uint16_t>(1024 + i % 60000));
}

// A configuration on `manager` with `count` targets, half TCP, half UDP.
RelayConfigurationPtr makeConfiguration(const ConnectionManagerPtr& manager,
                                        int count) {
  // The configuration holds the manager it is given, so the dry-run and live benchmarks share this
  // builder.
  auto configuration = std::make_shared<RelayConfiguration>(manager);
  // Integer halving drops one target from an odd count, e.g. count 5 gives 2 TCP and 2 UDP
  // targets.
  for (int i = 0; i < count / 2; ++i) {
    configuration->addTcpTarget(targetName("tcp", i), targetAddress(i));
    // The UDP target with index i reuses the TCP target's address; only the names differ between
    // the two kinds.
    configuration->addUdpTarget(targetName("udp", i), targetAddress(i),
                                Duration::seconds(30));
  }
  return configuration;
}

// The configuration is built before the loop, so only yamlStatus is timed, and the dry-run manager
// opens no sockets.
void BM_YamlStatus(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto configuration =
      makeConfiguration(ConnectionManager::createDryRun(), count);
  // Declared outside the loop so its buffer is reused and its final size can be reported after the
  // run.
  std::string text;
  for (auto _ : state) {
    configuration->yamlStatus(&text);
    benchmark::DoNotOptimize(text.data());
  }
  // Throughput is reported per target written, so the 4 and 100000 cases compare per target rather
  // than per document.
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_YamlStatus)
    ->Arg(4)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// The same document (engine pairs, seven sections, query time) written from
// strings made beforehand: no lookups, no conversions, no lock.
void BM_PlainEmitter(benchmark::State& state) {
  // Names, addresses and times are all turned into strings before the loop, so the timed part is
  // pure emitting.
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> tcpNames, udpNames, addresses;
  for (int i = 0; i < count / 2; ++i) {
    tcpNames.push_back(targetName("tcp", i));
    udpNames.push_back(targetName("udp", i));
    addresses.push_back(targetAddress(i).toString());
  }
  const std::string timeout = Duration::seconds(30).toString();
  const std::string now = Time::wallNow().toString();
  const std::string nowLong = Time::wallNow().toLongStr();
  std::string text;
  for (auto _ : state) {
    // A new emitter on each iteration keeps its construction in the measured cost.
    YAML::Emitter out;
    out.SetStringFormat(YAML::DoubleQuoted);
    out << YAML::BeginMap;
    for (const char* key :
         {"max_hops_for_thru_connection", "max_incoming_path_to_target",
          "tcp_target_count", "udp_target_count", "thru_target_count"}) {
      out << YAML::Key << key << YAML::Value << count;
    }
    // YAML::Newline adds a blank line after the value, as between the sections of the status
    // document.
    out << YAML::Key << "dry_run" << YAML::Value << true << YAML::Newline;
    out << YAML::Key << "tcp_targets" << YAML::Value << YAML::BeginMap;
    for (size_t i = 0; i < tcpNames.size(); ++i) {
      out << YAML::Key << tcpNames[i] << YAML::Value << addresses[i];
    }
    out << YAML::EndMap << YAML::Newline;
    out << YAML::Key << "tcp_forwards" << YAML::Value << YAML::BeginSeq
        << YAML::EndSeq << YAML::Newline;
    out << YAML::Key << "udp_targets" << YAML::Value << YAML::BeginMap;
    for (size_t i = 0; i < udpNames.size(); ++i) {
      // YAML::Flow writes each UDP target's map on one line, as {target, timeout}.
      out << YAML::Key << udpNames[i] << YAML::Value << YAML::Flow
          << YAML::BeginMap << YAML::Key << "target" << YAML::Value
          << addresses[i] << YAML::Key << "timeout" << YAML::Value << timeout
          << YAML::EndMap;
    }
    out << YAML::EndMap << YAML::Newline;
    for (const char* key : {"udp_forwards", "thru_targets"}) {
      out << YAML::Key << key << YAML::Value << YAML::BeginSeq << YAML::EndSeq
          << YAML::Newline;
    }
    out << YAML::Key << "relay_ports" << YAML::Value << YAML::BeginMap
        << YAML::EndMap << YAML::Newline;
    out << YAML::Key << "management_interfaces" << YAML::Value << YAML::BeginSeq
        << YAML::EndSeq << YAML::Newline;
    // The long form of the time goes into a YAML comment after the short value.
    out << YAML::Key << "query_time" << YAML::Value << now
        << YAML::Comment(nowLong);
    out << YAML::Key << "query_seconds" << YAML::Value << timeout;
    out << YAML::EndMap;
    // The copy into a std::string is kept in the loop because yamlStatus also ends with its result
    // in a string.
    text.assign(out.c_str(), out.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PlainEmitter)
    ->Arg(4)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_StatusRequests(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // A live manager rather than a dry-run one, because this benchmark must serve HTTP.
  auto configuration = makeConfiguration(ConnectionManager::create(), count);
  // Port 0 lets the system choose a free port; if the interface cannot be added, the benchmark is
  // reported as skipped instead of failing.
  if (!configuration->addManagementInterface(
          SocketAddress::ipV4(INADDR_LOOPBACK, 0))) {
    state.SkipWithError("cannot serve on 127.0.0.1");
    return;
  }
  // The port actually bound is read back from the first management interface.
  const uint16_t port =
      configuration->getManagementInterfaceAddresses().at(0).port();
  ::oxbow::testing::HttpClient client(
      SocketAddress::ipV4(INADDR_LOOPBACK, port), std::chrono::seconds(30));
  size_t bytes = 0;
  for (auto _ : state) {
    // The single client is reused, so every request after the first one goes over the same
    // keep-alive connection.
    auto result = client.get("/status");
    // Stops at the first failed or non-200 request, so its time does not count as a fast request.
    if (!result || result->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += result->body.size();
  }
  // One item per request; the byte rate comes from the summed body sizes.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Arg(0) measures the page with no targets; UseRealTime counts wall-clock time, including time
// spent waiting on the socket.
BENCHMARK(BM_StatusRequests)
    ->Arg(0)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace relay
}  // namespace oxbow

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
