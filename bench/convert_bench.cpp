// Throughput of the byte mapping on typical records, in memory (no I/O).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "converter/mapping.h"

namespace {

// The output placed half a page away from the input's offset in its page, as zeb places it, so
// loads never falsely wait on stores to the same offset in another page.
unsigned char* Apart(std::vector<unsigned char>& out, const void* in) {
  const auto delta =
      (reinterpret_cast<std::uintptr_t>(out.data()) - reinterpret_cast<std::uintptr_t>(in)) % 4096;
  return out.data() + (2048 + 4096 - delta) % 4096;
}

std::string Records(std::size_t size) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string data;
  while (data.size() < size) {
    const int fields = 3 + static_cast<int>(next() % 7);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) data += '\t';
      const int length = 2 + static_cast<int>(next() % 13);
      for (int i = 0; i < length; ++i) data += static_cast<char>('A' + next() % 26);
    }
    data += '\r';
  }
  data.resize(size);
  return data;
}

// 64 MiB of records in blocks of the given size: too much data for the branch predictor to
// learn, as in a real run.
void BM_ConvertTypicalRecords(benchmark::State& state) {
  const std::string in = Records(std::size_t{64} << 20);
  const auto block = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> buffer(zeb::ConvertedCapacity(block) + 4096);
  unsigned char* out = Apart(buffer, in.data());
  for (auto _ : state) {
    for (std::size_t at = 0; at < in.size(); at += block) {
      benchmark::DoNotOptimize(
          zeb::ConvertBlock(reinterpret_cast<const unsigned char*>(in.data()) + at, block, out));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ConvertTypicalRecords)->Arg(64 << 10);

void BM_ConvertNoSpecialBytes(benchmark::State& state) {
  const std::string in(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<unsigned char> buffer(zeb::ConvertedCapacity(in.size()) + 4096);
  unsigned char* out = Apart(buffer, in.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zeb::ConvertBlock(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ConvertNoSpecialBytes)->Arg(256 << 10);

}  // namespace

BENCHMARK_MAIN();
