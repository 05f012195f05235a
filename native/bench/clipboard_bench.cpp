// The poller's cost per cycle for large content: the change key of a 4K screenshot's pixels and
// of a 1 MiB text, decoding a full-HD PNG as a clipboard image read does, and the page's answer
// for a captured 4K image (thumbnail, data URLs).
#include <benchmark/benchmark.h>

#include <random>

#include "clipboard_poller/fingerprint.hpp"
#include "plugins/clipboard/image_capture.hpp"
#include "shell/api/png.hpp"

namespace quillory {
namespace {

Bytes noise(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(7);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_ImageChangeKey4K(benchmark::State& state) {
  const Bytes rgba = noise(3840ull * 2160 * 4);
  for (auto _ : state) benchmark::DoNotOptimize(image_change_key(rgba));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba.size()));
}
BENCHMARK(BM_ImageChangeKey4K)->Unit(benchmark::kMillisecond);

void BM_TextChangeKey1MiB(benchmark::State& state) {
  const Bytes b = noise(1 << 20);
  const std::string text(b.begin(), b.end());
  for (auto _ : state) benchmark::DoNotOptimize(text_change_key(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextChangeKey1MiB)->Unit(benchmark::kMicrosecond);

void BM_DecodePngFullHd(benchmark::State& state) {
  // A screenshot-like image: flat areas with some detail, so it compresses as real ones do.
  ClipboardImage img{1920, 1080, Bytes(1920ull * 1080 * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    std::size_t px = i / 4, x = px % 1920, y = px / 1920;
    img.rgba[i] = static_cast<std::uint8_t>((x / 64) * 16);
    img.rgba[i + 1] = static_cast<std::uint8_t>((y / 36) * 8);
    img.rgba[i + 2] = static_cast<std::uint8_t>((x ^ y) & 0x1F);
    img.rgba[i + 3] = 255;
  }
  const Bytes png = encode_png_rgba(img).value();
  for (auto _ : state) benchmark::DoNotOptimize(decode_png_rgba(png.data(), png.size()));
}
BENCHMARK(BM_DecodePngFullHd)->Unit(benchmark::kMillisecond);

void BM_CaptureImage4K(benchmark::State& state) {
  ClipboardImageFile file{ClipboardImage{3840, 2160, noise(3840ull * 2160 * 4)}, noise(20u << 20), {}};
  for (auto _ : state) benchmark::DoNotOptimize(capture_image(file));
}
BENCHMARK(BM_CaptureImage4K)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillory
