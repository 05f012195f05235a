#include "shell/bundle_marker.hpp"

#include <cstdint>

#include "shell/commands/core_commands.hpp"

namespace quillory {

namespace {

struct BundleMarker {
  char magic[8];
  std::uint32_t length;
  char text[4];
};
static_assert(sizeof(BundleMarker) == 16);

// Volatile: the packaging step changes the bytes after linking, so they must be read at run time.
__attribute__((section(".quillory_bundle"), used, aligned(16))) volatile BundleMarker marker = {
    {'Q', 'B', 'U', 'N', 'D', 'L', 'E', '\0'}, 0, {0, 0, 0, 0}};

}  // namespace

std::optional<std::string> bundle_type() {
  if (marker.length != 3) return std::nullopt;
  std::string text{marker.text[0], marker.text[1], marker.text[2]};
  return bundle_kind(text);
}

}  // namespace quillory
