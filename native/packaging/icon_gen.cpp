// Build-time tool: writes the application icon as hicolor PNGs, from the same drawing as the
// window icon.   icon_gen OUT_DIR NAME SIZE...  ->  OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "manifest/context.hpp"

namespace {

bool write_png(const std::filesystem::path& file, int size, const std::vector<std::uint8_t>& rgba) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && !setjmp(png_jmpbuf(png));
  if (ok) {
    png_init_io(png, out);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y)
      png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * size * 4));
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: icon_gen OUT_DIR NAME SIZE...\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  for (int i = 3; i < argc; ++i) {
    int size = std::stoi(argv[i]);
    auto dir = root / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(dir);
    if (!write_png(dir / (std::string(argv[2]) + ".png"), size, quillory::render_app_icon_rgba(size))) {
      std::fprintf(stderr, "icon_gen: cannot write the %d px icon\n", size);
      return 1;
    }
  }
  return 0;
}
