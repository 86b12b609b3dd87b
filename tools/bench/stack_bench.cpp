// Hot paths of the stack's kernel: zone allocation, packet copy-in and the
// Internet checksum. Compare runs before and after a change:
//   stack_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"

namespace {

using namespace Kstn::System::Net;

// Sets up the kernel and then the mbuf layer, in that order; every benchmark here that makes mbufs
// calls it first, while the plain buffer checksum needs neither.
void up() {
    kernel_init();
    mbuf_init();
}

// Times one packet-header mbuf taken and handed straight back to mbuf_zone per iteration.
void BM_ZoneAllocFree(benchmark::State& state) {
    up();
    for (auto _ : state) {
        mbuf* m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
        benchmark::DoNotOptimize(m);
        zone_free(&mbuf_zone, m);
    }
}
BENCHMARK(BM_ZoneAllocFree);

void BM_MbufFromBuffer(benchmark::State& state) {
    up();
    // range(0) is the packet size from the Arg list: 64, 1500 or 3000 bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        mbuf* m = mbuf_from_buffer(bytes.data(), static_cast<int>(bytes.size()), 0, nullptr);
        benchmark::DoNotOptimize(m);
        mbuf_free_chain(m);
    }
    // Lets the library report bytes per second: for example, 1000 iterations of 1500 bytes count
    // as 1,500,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MbufFromBuffer)->Arg(64)->Arg(1500)->Arg(3000);

void BM_ChecksumBuffer(benchmark::State& state) {
    std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
    // i * 31 truncated to a byte gives varied data, e.g. i = 9 gives 279, stored as 23.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    for (auto _ : state) {
        uint32_t sum = internet_checksum_buffer(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChecksumBuffer)->Arg(1500);

void BM_ChecksumChain(benchmark::State& state) {
    up();
    std::vector<uint8_t> bytes(1500);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    // The chain is built once, outside the timed loop, so only the checksum is measured.
    mbuf* m = mbuf_from_buffer(bytes.data(), 1500, 0, nullptr);
    for (auto _ : state) {
        uint16_t sum = internet_checksum_mbuf(m, 1500, 0);
        benchmark::DoNotOptimize(sum);
    }
    mbuf_free_chain(m);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1500);
}
BENCHMARK(BM_ChecksumChain);

}  // namespace

// The benchmark library's own --help; a flag it does not know is a usage
// error (status 2), as for every program here.
int main(int argc, char** argv) {
  // -h is the library's --help too.
  static char help[] = "--help";
  // A copy of argv whose entries can be swapped; the static help buffer outlives the copy.
  std::vector<char*> args(argv, argv + argc);
  for (char*& a : args)
    if (std::string(a) == "-h") a = help;
  // Keeps argv[argc] null, as in the argv the program was given.
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so anything left after the program name is unknown.
  if (argc > 1) {
    std::fprintf(stderr, "stack_bench: unknown argument %s\nusage: stack_bench [--benchmark_filter=REGEX] "
                         "[--benchmark_...]; --help lists them\n", argv[1]);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
