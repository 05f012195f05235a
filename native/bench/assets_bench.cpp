// Serving the main script bundle from the embedded table: lookup plus decompression per request,
// next to a plain copy of the same served bytes as the machine's yardstick.
#include <benchmark/benchmark.h>

#include <cstring>

#include "manifest/assets.hpp"

namespace quillory {
namespace {

// Compares the stored, still compressed sizes, the same field brotli_decompress takes as its input
// length. With equal sizes the later entry wins, and without a .js entry the result is an empty
// string.
std::string largest_script_path() {
  const AssetTable& t = embedded_assets();
  std::string best;
  std::size_t size = 0;
  for (const auto& a : t.assets)
    if (a.key.size() > 3 && a.key.substr(a.key.size() - 3) == ".js" && a.size >= size) {
      size = a.size;
      best = std::string(a.key);
    }
  return best;
}

void BM_ServeMainBundle(benchmark::State& state) {
  const AssetTable& t = embedded_assets();
  // Found before the timed loop, so the scan over the table is not part of the per-request cost.
  const std::string path = largest_script_path();
  std::size_t served = 0;
  for (auto _ : state) {
    auto key = asset_resolve(t, path);
    const EmbeddedAsset* a = asset_get(t, *key);
    auto bytes = brotli_decompress(a->data, a->size);
    served = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  // Counts decompressed bytes, so the throughput compares directly with BM_CopyServedBytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * served));
  state.counters["served_bytes"] = static_cast<double>(served);
}
BENCHMARK(BM_ServeMainBundle);

void BM_CopyServedBytes(benchmark::State& state) {
  const AssetTable& t = embedded_assets();
  const EmbeddedAsset* a = asset_get(t, largest_script_path());
  // Decompressed once, outside the timed loop.
  auto bytes = *brotli_decompress(a->data, a->size);
  for (auto _ : state) {
    // A new vector each round, so the time includes its allocation and zero-fill as well as the
    // memcpy.
    std::vector<std::uint8_t> copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CopyServedBytes);

void BM_ResolveOnly(benchmark::State& state) {
  const AssetTable& t = embedded_assets();
  // Times path resolution alone, with no asset_get or decompression.
  for (auto _ : state) benchmark::DoNotOptimize(asset_resolve(t, "/settings/deep/path"));
}
BENCHMARK(BM_ResolveOnly);

}  // namespace
}  // namespace quillory
