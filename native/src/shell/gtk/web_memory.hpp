#pragma once
// How the page is drawn and cached. WebKit's accelerated compositing runs on GL; where GL is only
// Mesa's software rasteriser (no GPU render node, or software forced) it costs the web process
// about 90 MB (LLVM and its buffers) and draws no faster, so it is turned off there only. There
// GDK's own GL is off too: at display open it would make GL contexts only to rank visuals.
#include <functional>
#include <string>

namespace quillory {

struct GlEnvironment {
  std::function<const char*(const char*)> getenv;
  std::string dev_dri = "/dev/dri";  // where GPU render nodes appear
  std::string nvidia_control = "/dev/nvidiactl";
};

GlEnvironment system_gl_environment();

// True when GL can only run in software here.
bool gl_is_software(const GlEnvironment& env = system_gl_environment());

}  // namespace quillory
