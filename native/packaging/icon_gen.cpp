// Build-time tool: writes the application icon as hicolor PNGs, from the same drawing as the
// window icon.   icon_gen OUT_DIR NAME SIZE...  ->  OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "manifest/context.hpp"
#include "shell/api/png.hpp"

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
    auto side = static_cast<std::uint32_t>(size);
    auto png = quillory::encode_png_rgba({side, side, quillory::render_app_icon_rgba(size)});
    std::ofstream out(dir / (std::string(argv[2]) + ".png"), std::ios::binary);
    if (png) out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!png || !out.flush()) {
      std::fprintf(stderr, "icon_gen: cannot write the %d px icon\n", size);
      return 1;
    }
  }
  return 0;
}
