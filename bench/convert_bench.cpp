// Throughput of the byte mapping in memory (no I/O): a row per loop this processor can run, on
// typical records, on CRs only (the output twice as large) and on bytes the mapping leaves alone.
// The loop zeb chooses is named in the context lines at the top.
#include <benchmark/benchmark.h>

#include <algorithm>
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

constexpr std::size_t kBlock = std::size_t{64} << 10;

// `in` converted in blocks of kBlock into one output buffer, which stays in the cache.
void Convert(benchmark::State& state, const zeb::ConversionLoop& loop, const std::string& in) {
  std::vector<unsigned char> buffer(zeb::ConvertedCapacity(kBlock) + 4096);
  unsigned char* out = Apart(buffer, in.data());
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  for (auto _ : state) {
    for (std::size_t at = 0; at < in.size(); at += kBlock) {
      benchmark::DoNotOptimize(loop.convert(bytes + at, std::min(kBlock, in.size() - at), out));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Typical records: 64 MiB, too much for the branch predictor to learn, as in a real run. The
  // other two inputs are the same bytes all along, so a block's worth is enough.
  static const std::string records = Records(std::size_t{64} << 20);
  static const std::string crs(kBlock, '\r');
  static const std::string plain(kBlock, 'x');
  const struct {
    const char* name;
    const std::string* in;
  } inputs[] = {{"typical_records", &records}, {"crs_only", &crs}, {"no_cr_or_tab", &plain}};
  for (const auto& input : inputs) {
    for (const zeb::ConversionLoop& loop : zeb::RunnableLoops()) {
      const std::string name = std::string(input.name) + "/" + std::string(loop.name);
      benchmark::RegisterBenchmark(name.c_str(), Convert, loop, *input.in);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("conversion_path", std::string(zeb::ConversionPath()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
